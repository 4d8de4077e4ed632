#pragma once
// The task proposal sheet: asks for the auxiliary model's care plan for one tree, holds the list
// under review (selection and edits), and commits the selected entries in one batch; after the
// commit a toast offers to undo the whole batch.
#include <QDate>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/components/row_list_model.h"
#include "app/orchard/orchard_context.h"

#include <memory>

#include "services/orchard/task_proposals.h"

namespace tl::orchard {

class TaskProposalSheetModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "generating", "error", "empty" or "list".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {key, title, notes, emoji, dateText ("3月5日 · 明天"), date ("2024-03-05"), repeatEveryDays
    /// (0: none), selected}; changed in place, so that ticking or editing one keeps the list's
    /// scroll. `key` is the entry's place in the generated list (entries never move).
    Q_PROPERTY(tl::RowListModelBase *proposals READ proposalModel CONSTANT)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(bool allSelected READ allSelected NOTIFY changed)
    Q_PROPERTY(bool committing READ committing NOTIFY changed)
public:
    explicit TaskProposalSheetModel(QObject *parent = nullptr);
    explicit TaskProposalSheetModel(OrchardContext *context, QObject *parent = nullptr) : TaskProposalSheetModel(parent) { setContext(context); }

    QString state() const;
    QString errorText() const { return _error.value_or(QString()); }
    QVariantList proposals() const { return _rows->toList(); }
    MapListModel *proposalModel() const { return _rows.get(); }
    int selectedCount() const;
    bool allSelected() const;
    bool committing() const { return _committing; }

    /// Opens the review of one tree: the list so far is dropped and generation starts.
    Q_INVOKABLE void open(const QString &treeId);
    /// Runs the generation again (the retry of the error state).
    Q_INVOKABLE void generate();
    Q_INVOKABLE void toggle(int index);
    Q_INVOKABLE void toggleAll(bool selected);
    /// The row editor's result (`dueDate` "2024-03-05"): a blank title keeps the old one, blank
    /// notes clear them.
    Q_INVOKABLE void applyEdit(int index, const QString &title, const QString &notes, const QString &dueDate);
    /// Commits every selected entry; `committed` closes the sheet, whose toast offers "撤销".
    Q_INVOKABLE void commitAll();
    /// The sheet closed: later results are dropped and nothing of the list is kept.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void changed();
    void committed();

private:
    std::shared_ptr<const TaskProposalController> controller() const;
    void showProposals();

    QString _treeId;
    std::optional<QList<TaskProposal>> _proposals;
    std::optional<QString> _error;
    bool _committing = false;
    /// What the commits of this review wrote (a commit that failed part-way is continued).
    std::shared_ptr<CommitProgress> _progress;
    /// Counts openings and closings, so that a result of an earlier one is dropped.
    quint64 _session = 0;
    std::unique_ptr<MapListModel> _rows;
};

}  // namespace tl::orchard

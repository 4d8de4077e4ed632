#pragma once
// The daily tasks page: the signed-in user's open occurrences by bucket as the daily list
// delivers them, whether the user has any tree (for the empty state), and the entry actions:
// tick off, skip, open the manual task for editing, archive it.
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>

#include "app/components/row_list_model.h"
#include "app/orchard/orchard_context.h"

#include "app/orchard/plant_display_items.h"
#include "services/orchard/care_daily_tasks.h"

namespace tl::orchard {

class DailyTasksModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {bucket, symbol, label, items} for the non-empty buckets, in bucket order; `items` is the
    /// bucket's list model of {key, title, notes, ownerLabel, status ("", "done", "skipped"),
    /// recurring, badge, sourceId}. `key` names the occurrence (its domain, task and day) across
    /// recomputations; the entry actions take it. Both change in place, so that ticking off an
    /// entry keeps the page's scroll and the other tiles.
    Q_PROPERTY(tl::RowListModelBase *sections READ sectionModel CONSTANT)
    /// At least one tree is listed (false while the tree list loads).
    Q_PROPERTY(bool hasTrees READ hasTrees NOTIFY changed)
public:
    explicit DailyTasksModel(QObject *parent = nullptr);
    explicit DailyTasksModel(OrchardContext *context, QObject *parent = nullptr) : DailyTasksModel(parent) { setContext(context); }

    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    /// The sections as the property gives them, each with its entries as a list of maps.
    QVariantList sections() const;
    MapListModel *sectionModel() const { return _sections.get(); }
    bool hasTrees() const { return _hasTrees; }

    /// Open: tick off (an orchard task also logs an inspection); marked: open again.
    /// An entry no longer listed changes nothing.
    Q_INVOKABLE void toggle(const QString &key);
    /// Skipped: open again; otherwise skip (a ticked one becomes skipped).
    Q_INVOKABLE void toggleSkip(const QString &key);
    /// Archives the entry's manual task, also when the occurrence was marked meanwhile; an entry
    /// of another domain changes nothing.
    Q_INVOKABLE void deleteTask(const QString &key);
    /// Emits `editTask` with the entry's manual task; nothing for another kind of entry.
    Q_INVOKABLE void openTask(const QString &key);
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void changed();
    /// {id, title, notes, dueDate ("2024-03-05"), repeatEveryDays (0: none), treeId ("" none)}.
    void editTask(const QVariantMap &task);

private:
    void recompute();
    void recomputeNow();
    /// The listed entry of the key; with `orMarked` also an occurrence marked since the list was
    /// shown (it left the page, its task is still there).
    std::optional<DailyTaskItem> entryOf(const QString &key, bool orMarked = false) const;
    Recompute _recompute;

    QString _state = QStringLiteral("loading");
    QString _errorText;
    /// Each bucket's entries, by bucket name: the same model while the bucket is shown (declared
    /// first so that it outlives the sections that point to it).
    std::map<QString, std::unique_ptr<MapListModel>> _entries;
    std::unique_ptr<MapListModel> _sections;
    bool _hasTrees = false;
    QList<DailyTaskItem> _shown;  // the listed entries
};

/// A manual task as the editor sheet takes it.
QVariantMap manualTaskForEditor(const ManualCareTask &task);

}  // namespace tl::orchard

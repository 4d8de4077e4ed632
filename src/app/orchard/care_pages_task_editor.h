#pragma once
// The manual task editor: creates a care task of the user's own or rewrites the editable fields of
// an existing one (title, notes, due date, repeat, tree), keeping where the task came from.
#include <QDate>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/components/row_list_model.h"
#include "app/orchard/orchard_context.h"

#include "app/orchard/plant_display_items.h"

namespace tl::orchard {

class ManualTaskEditorModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// The tree picker's choices {id, label}: first "none" (id ""), then the user's trees in list
    /// order (none yet while the list loads); changed in place, so that saving or an error leaves
    /// the picker as it is.
    Q_PROPERTY(tl::RowListModelBase *treeChoices READ treeChoiceModel CONSTANT)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    /// Shown under the title field; empty when none.
    Q_PROPERTY(QString errorText READ errorText WRITE setErrorText NOTIFY changed)
public:
    explicit ManualTaskEditorModel(QObject *parent = nullptr);
    explicit ManualTaskEditorModel(OrchardContext *context, QObject *parent = nullptr) : ManualTaskEditorModel(parent) { setContext(context); }

    QVariantList treeChoices() const { return _treeChoices->toList(); }
    MapListModel *treeChoiceModel() const { return _treeChoices.get(); }
    bool saving() const { return _saving; }
    QString errorText() const { return _errorText; }
    void setErrorText(const QString &text);

    /// Creates (empty `taskId`) or updates the task; emits `saved` when written. A blank title
    /// sets "请填写任务标题" and writes nothing; a failed write sets "保存失败: …".
    /// `dueDate` is "2024-03-05"; `repeatEveryDays` 0 and an empty `treeId` mean none.
    Q_INVOKABLE void save(const QString &taskId, const QString &title, const QString &notes, const QString &dueDate, int repeatEveryDays,
                          const QString &treeId);
    /// The sheet closed: a result that arrives later changes nothing.
    Q_INVOKABLE void discard();

Q_SIGNALS:
    void changed();
    void saved();

private:
    void recompute();
    Recompute _recompute;
    std::unique_ptr<MapListModel> _treeChoices;
    bool _saving = false;
    QString _errorText;
    quint64 _attempt = 0;
};

}  // namespace tl::orchard

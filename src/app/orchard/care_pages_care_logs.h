#pragma once
// The care logs tab: the user's newest care logs in date groups, each entry with its tree's
// picture and name (or as of a deleted tree), the action's style, the time, the notes and the
// metrics line.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <memory>

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"
#include "services/orchard/tree_entity.h"

namespace tl::orchard {

class CareLogsModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error", "empty" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {title, logs: [{treeId, treeKnown, tree (the avatar's item), treeLabel, action, icon,
    /// color, time, notes, metrics}]} per day, known by the day's title and changed in place.
    Q_PROPERTY(tl::RowListModelBase *groups READ groupModel CONSTANT)
public:
    explicit CareLogsModel(QObject *parent = nullptr);
    explicit CareLogsModel(OrchardContext *context, QObject *parent = nullptr) : CareLogsModel(parent) { setContext(context); }

    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    /// The groups as they are now.
    QVariantList groups() const { return _groups->toList(); }
    MapListModel *groupModel() const { return _groups.get(); }

    /// Reads the logs again (the retry button and the pull-down).
    Q_INVOKABLE void reload();

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _groups;
    /// The last tree list delivered: used while the list reloads or after its error.
    QList<TreeEntity> _trees;
};

/// The icon (a Material icon name) and colour of a care action.
QString careActionIcon(CareActionType type);
QString careActionColor(CareActionType type);

}  // namespace tl::orchard

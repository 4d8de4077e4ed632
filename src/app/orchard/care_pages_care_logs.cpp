/*
 * Turns the cached recent care logs and the tree list into day groups of plain maps for QML. Both
 * the constructor and `orchardChanged` go through `recompute`, which hands `recomputeNow` to the
 * recompute helper. That pass picks one state, builds the rows, replaces the group model's content
 * and then emits `changed`. `reload` writes no rows itself: it only invalidates the cached logs.
 */
#include "app/orchard/care_pages_care_logs.h"

#include <algorithm>

#include "app/orchard/care_pages_rules.h"
#include "services/orchard/orchard_views.h"

namespace tl::orchard {

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new action here. The return below it covers a value outside the listed ones.
QString careActionIcon(CareActionType type) {
    switch (type) {
    case CareActionType::water: return QStringLiteral("water_drop");
    case CareActionType::fertilize: return QStringLiteral("eco");
    case CareActionType::prune: return QStringLiteral("content_cut");
    case CareActionType::repot: return QStringLiteral("inventory_2");
    case CareActionType::harvest: return QStringLiteral("agriculture");
    case CareActionType::pestTreatment: return QStringLiteral("bug_report");
    case CareActionType::soilAmendment: return QStringLiteral("compost");
    case CareActionType::training: return QStringLiteral("device_hub");
    case CareActionType::inspection: return QStringLiteral("visibility");
    }
    return QStringLiteral("circle");
}

// Pairs with `careActionIcon`: an action type missing from both shows as a "circle" in "#475569".
QString careActionColor(CareActionType type) {
    switch (type) {
    case CareActionType::water: return QStringLiteral("#38BDF8");
    case CareActionType::fertilize: return QStringLiteral("#10B981");
    case CareActionType::prune: return QStringLiteral("#F59E0B");
    case CareActionType::repot: return QStringLiteral("#8B7BD8");
    case CareActionType::harvest: return QStringLiteral("#84CC16");
    case CareActionType::pestTreatment: return QStringLiteral("#EF4444");
    case CareActionType::soilAmendment: return QStringLiteral("#78716C");
    case CareActionType::training: return QStringLiteral("#6366F1");
    case CareActionType::inspection: return QStringLiteral("#9CA3AF");
    }
    return QStringLiteral("#475569");
}

CareLogsModel::CareLogsModel(QObject *parent)
    : OrchardBoundModel(parent), _groups(std::make_unique<MapListModel>(QList<QByteArray>{"title", "logs"}, QStringLiteral("title"))) {
    // The header's context constructor calls `setContext` after this body, so the connection is
    // already in place when the context arrives.
    connect(this, &OrchardBoundModel::orchardChanged, this, &CareLogsModel::recompute);
    recompute();
}

void CareLogsModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void CareLogsModel::reload() {
    if (OrchardViews *orchardViews = orchard()) orchardViews->cache().invalidateAll(views::recentCareLogs);
}

void CareLogsModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    // Without a signed-in orchard the rows go at once, so that no logs of the previous one stay on
    // the page.
    if (!orchardViews) {
        _state = QStringLiteral("loading");
        _groups->clear();
        Q_EMIT changed();
        return;
    }
    // Overwritten only when a list is there. Clearing it otherwise would label each entry as a
    // deleted plant while the trees reload.
    if (const auto trees = orchardViews->cache().current<QList<TreeEntity>>(views::allTrees)) _trees = *trees;
    const KeyedViewCache::View view = orchardViews->cache().peek(views::recentCareLogs);
    // The pointer form of `any_cast` gives null on another type instead of throwing; that case
    // then counts as loading.
    const auto *logs = view.value ? std::any_cast<QList<CareLogEntity>>(&*view.value) : nullptr;
    QList<QVariantMap> groups;
    // An error wins even if the view still holds a value. The text is written only here and keeps
    // its last content in the other states, so it is meaningful only together with "error".
    if (view.error) {
        _state = QStringLiteral("error");
        _errorText = *view.error;
    } else if (!logs) {
        _state = QStringLiteral("loading");
    } else if (logs->isEmpty()) {
        _state = QStringLiteral("empty");
    } else {
        _state = QStringLiteral("ready");
        for (const CareLogGroup &group : groupCareLogs(*logs, QDateTime::currentDateTime())) {
            QVariantList entries;
            for (const CareLogEntity &log : group.logs) {
                const auto tree = std::find_if(_trees.begin(), _trees.end(), [&](const TreeEntity &t) { return t.id == log.treeId; });
                const bool known = tree != _trees.end();
                const QString name = known ? tree->cultivarName.value_or(QString()) : QString();
                // Three labels are possible: a known tree with cultivar name "Fuji" reads "Fuji",
                // a known tree without a name reads "—", and a log whose tree id is not listed
                // gets the deleted label and an empty avatar map.
                entries << QVariantMap{{QStringLiteral("treeId"), log.treeId},
                                       {QStringLiteral("treeKnown"), known},
                                       {QStringLiteral("tree"), known ? treeDisplayItem(*orchardViews, *tree) : QVariantMap()},
                                       {QStringLiteral("treeLabel"), known ? (name.isEmpty() ? QStringLiteral("—") : name) : QStringLiteral("已删除的植物")},
                                       {QStringLiteral("action"), careActionDisplayName(log.actionType)},
                                       {QStringLiteral("icon"), careActionIcon(log.actionType)},
                                       {QStringLiteral("color"), careActionColor(log.actionType)},
                                       {QStringLiteral("time"), log.performedAt.toLocalTime().toString(QStringLiteral("HH:mm"))},
                                       {QStringLiteral("notes"), log.notes.value_or(QString())},
                                       {QStringLiteral("metrics"), formatCareMetrics(log.metrics)}};
            }
            groups << QVariantMap{{QStringLiteral("title"), group.title}, {QStringLiteral("logs"), entries}};
        }
    }
    // All four states end here. Outside "ready" the list is still empty, so earlier rows disappear
    // along with the state change.
    _groups->setRows(std::move(groups));
    Q_EMIT changed();
}

}  // namespace tl::orchard

/*
 * Turns the sync state of the signed-in user's controller into the labels the banner shows. A
 * change of scope selects the controller, the controller's state changes are translated into
 * labels, and show() is where they are stored and announced. Without a controller the list is
 * empty.
 */
#include "app/components/sync_status_source.h"

#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/sync_scope.h"

namespace tl {

QStringList syncPendingLabels(const GlobalSyncState &state) {
    static const std::pair<SyncDomain, const char *> labelled[] = {
        {SyncDomain::friendChat, "好友消息"}, {SyncDomain::durevudChat, "AI 对话"}, {SyncDomain::dictionary, "词条"},
        {SyncDomain::memory, "记忆"},         {SyncDomain::generic, "记录"}};
    QStringList out;
    for (const auto &[domain, label] : labelled) {
        const DomainSyncStatus status = state.statusOf(domain);
        // Waiting and running work count the same; a domain with neither is left out.
        if (status.queued || status.inFlight) out << QString::fromUtf8(label);
    }
    return out;
}

void SyncStatusSource::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) {
        // A scope that has no sync part is treated like no scope at all.
        setController(scope && scope->sync() ? scope->sync()->controller() : nullptr);
    });
}

void SyncStatusSource::setController(GlobalSyncController *controller) {
    // When the controller was destroyed the pointer is already null, so a following call with null
    // ends here; the destroyed handler below has emptied the labels by then.
    if (_controller == controller) return;
    // Otherwise the previous user's controller would go on writing its labels over the new one's.
    if (_controller) disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (!controller) {
        show({});
        return;
    }
    connect(controller, &GlobalSyncController::stateChanged, this,
            [this](const GlobalSyncState &state) { show(syncPendingLabels(state)); });
    connect(controller, &QObject::destroyed, this, [this] { show({}); });
    // The signal reports later changes only, so the present state is read once here.
    show(syncPendingLabels(controller->state()));
}

void SyncStatusSource::show(const QStringList &labels) {
    // Many state changes leave the labels as they are, and the banner is not told of those.
    if (labels == _labels) return;
    _labels = labels;
    Q_EMIT pendingLabelsChanged();
}

}  // namespace tl

#pragma once
// The friend chat's sync domain: a pass pulls both tables, then sends what waits in the queue
// (the drain runs even when the pull failed).
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/sync/application/sync_domain.h"

namespace tl {

class FriendChatSyncService;
struct SyncServiceContainer;

class FriendChatSyncAdapter {
public:
    /// The pass over `service`; skipped when it is gone.
    static QCoro::Task<DomainSyncResult> run(std::weak_ptr<FriendChatSyncService> service);
    /// Makes the friend-chat domain of `services` run over `service` while it lives; other
    /// domains served from outside keep their runs.
    static void attach(SyncServiceContainer &services, std::weak_ptr<FriendChatSyncService> service);
};

}  // namespace tl

/*
 * Runs one sync pass of the friend chat and hooks that pass into the container's external lookup.
 * Each step locks the weak service only when it starts, so a service that goes away in between
 * turns the pull into a "signed out" error and the drain into a no-op.
 */
#include "services/friend_chat/friend_chat_sync_adapter.h"

#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/application/sync_domain_adapters.h"

namespace tl {

QCoro::Task<DomainSyncResult> FriendChatSyncAdapter::run(std::weak_ptr<FriendChatSyncService> weak) {
    if (weak.expired()) co_return DomainSyncResult::skippedResult();
    auto task = pullThenDrain(
        [weak]() -> QCoro::Task<std::pair<bool, std::optional<QString>>> {
            const auto service = weak.lock();
            if (!service) co_return std::make_pair(false, std::optional<QString>(QStringLiteral("signed out")));
            auto pull = service->pull();
            const FriendChatPullResult r = co_await std::move(pull);
            co_return std::make_pair(!r.error.has_value(), r.error);
        },
        [weak]() -> QCoro::Task<void> {
            const auto service = weak.lock();
            if (!service) co_return;
            auto drain = service->drainPending();
            co_await std::move(drain);
        });
    co_return co_await std::move(task);
}

void FriendChatSyncAdapter::attach(SyncServiceContainer &services, std::weak_ptr<FriendChatSyncService> service) {
    // The earlier lookup is kept by value, so repeated attachments chain. The newest one alone
    // answers for friendChat, with none once its service has expired, and other domains fall
    // through to it.
    auto previous = services.external;
    services.external = [previous, service](SyncDomain domain) -> std::optional<DomainRunner> {
        if (domain == SyncDomain::friendChat) {
            if (service.expired()) return std::nullopt;
            return DomainRunner([service] { return FriendChatSyncAdapter::run(service); });
        }
        return previous ? previous(domain) : std::nullopt;
    };
}

}  // namespace tl

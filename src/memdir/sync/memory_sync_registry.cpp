/*
 * Builds one sync service per project on first use and keeps it until the next attach or detach.
 * attach must come first, because without a database no service is handed out. From then on the
 * services container asks the registry for the memory domain's run, while local changes reach the
 * same services through the hooks. Hooks and runs hold the registry weakly, so they do nothing
 * once it is gone.
 */
#include "memdir/sync/memory_sync_registry.h"

#include "memdir/sync/memory_remote_data_source.h"
#include "memdir/sync/memory_sync_service.h"
#include "services/sync/application/sync_domain_adapters.h"
#include "utils/log.h"

namespace tl {

MemorySyncRegistry::MemorySyncRegistry(QString userId, BackendClient *client, StoreLookup storeFor)
    : _userId(std::move(userId)), _client(client), _storeFor(std::move(storeFor)) {}

MemorySyncRegistry::~MemorySyncRegistry() = default;

// The registry must already be owned by a shared_ptr, as weak_from_this() is empty otherwise.
// Services built over an earlier database are dropped, since they keep its pointer.
void MemorySyncRegistry::attach(LocalDatabase *db, const std::shared_ptr<SyncServiceContainer> &services) {
    _db = db;
    _services.clear();
    if (!services) return;
    // Other domains served from outside keep their runs.
    auto previous = services->external;
    std::weak_ptr<MemorySyncRegistry> weak = weak_from_this();
    services->external = [previous, weak](SyncDomain domain) -> std::optional<DomainRunner> {
        if (domain == SyncDomain::memory) {
            // Checked when the runner is asked for, and locked again when it runs, since the
            // registry may be gone by then. The inner lock also keeps the registry alive until the
            // run ends.
            const auto self = weak.lock();
            if (!self || !self->_db) return std::nullopt;
            return DomainRunner([weak]() -> QCoro::Task<DomainSyncResult> {
                const auto registry = weak.lock();
                if (!registry) co_return DomainSyncResult::skippedResult();
                auto run = registry->runDomain();
                co_return co_await std::move(run);
            });
        }
        return previous ? previous(domain) : std::nullopt;
    };
}

// The function installed in the container stays there, but answers none for the memory domain
// while `_db` is null.
void MemorySyncRegistry::detach() {
    _db = nullptr;
    _services.clear();
}

// An empty id and "default-sandbox" share one service. A missing store is not remembered, so the
// next call looks it up again.
std::shared_ptr<MemorySyncService> MemorySyncRegistry::service(const QString &projectId) {
    if (!_db || !_client || _userId.isEmpty()) return nullptr;
    const QString key = projectId.isEmpty() ? QStringLiteral("default-sandbox") : projectId;
    if (const auto it = _services.constFind(key); it != _services.constEnd()) return *it;
    const std::shared_ptr<MemoryRepository> store = _storeFor ? _storeFor(key) : nullptr;
    if (!store) return nullptr;
    auto created = std::make_shared<MemorySyncService>(_userId, _db, std::make_shared<SupabaseMemoryRemoteDataSource>(_client),
                                                       store, _storeFor,
                                                       std::make_shared<SupabaseCommunityMemoryRemoteDataSource>(_client));
    _services.insert(key, created);
    return created;
}

// The project id given here is not used: the hook passes the id of the changed note at each call.
std::shared_ptr<MemorySyncHook> MemorySyncRegistry::hookFor(const QString &) {
    std::weak_ptr<MemorySyncRegistry> weak = weak_from_this();
    return std::make_shared<MemorySyncServiceHook>([weak](const QString &projectId) -> std::shared_ptr<MemorySyncService> {
        const auto self = weak.lock();
        return self ? self->service(projectId) : nullptr;
    });
}

// Migration goes first because it may set the cursor back to 0, which the pull then starts from.
// Only the pull decides the result; the outcome of the community and queue steps is not reported.
// The local shared_ptr keeps the service alive if detach clears the map between two steps.
QCoro::Task<DomainSyncResult> MemorySyncRegistry::runDomain() {
    const std::shared_ptr<MemorySyncService> service = this->service(QStringLiteral("default-sandbox"));
    if (!service) co_return DomainSyncResult::skippedResult();
    auto migrate = service->ensureMigrated();
    co_await std::move(migrate);
    auto pull = service->pull();
    const MemorySyncPullResult pulled = co_await std::move(pull);
    auto community = service->pullCommunity();
    co_await std::move(community);
    auto drain = service->drainPending();
    co_await std::move(drain);
    co_return DomainSyncResult::done(pulled.ok, pulled.ok ? std::nullopt : std::optional<QString>(QStringLiteral("pull failed")));
}

}  // namespace tl

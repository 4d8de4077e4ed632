#pragma once
// The memory sync services of the signed-in user, one per project, built once the user's local
// database exists (sync started) and dropped when sync stops. It gives the memory services their
// sync hook (which finds the project's service at each change) and the memory domain's run for
// the global sync controller.
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/sync/application/sync_domain.h"

namespace tl {

class BackendClient;
class LocalDatabase;
class MemoryRepository;
class MemorySyncHook;
class MemorySyncService;
struct SyncServiceContainer;

class MemorySyncRegistry : public std::enable_shared_from_this<MemorySyncRegistry> {
public:
    using StoreLookup = std::function<std::shared_ptr<MemoryRepository>(const QString &projectId)>;

    MemorySyncRegistry(QString userId, BackendClient *client, StoreLookup storeFor);
    ~MemorySyncRegistry();

    /// Sync started: services are built over `db`, and the memory domain of `services` runs here.
    void attach(LocalDatabase *db, const std::shared_ptr<SyncServiceContainer> &services);
    /// Sync stopped: the services are dropped; changes stay local until the next attach.
    void detach();

    /// The project's service; none while detached, without a client or without a store.
    std::shared_ptr<MemorySyncService> service(const QString &projectId);
    /// A hook for the project's memory service; safe to keep after the registry is gone.
    std::shared_ptr<MemorySyncHook> hookFor(const QString &projectId);
    /// The memory domain's pass: the sandbox project's service migrates, pulls, installs the
    /// community notes and drains its queue; skipped without a service.
    QCoro::Task<DomainSyncResult> runDomain();

private:
    QString _userId;
    BackendClient *_client;
    StoreLookup _storeFor;
    LocalDatabase *_db = nullptr;
    QHash<QString, std::shared_ptr<MemorySyncService>> _services;
};

}  // namespace tl

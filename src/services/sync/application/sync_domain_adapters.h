#pragma once
// One adapter per sync domain: what a pull of that domain means. Each run reads the services of
// the current user through the container at the moment it runs; a service that is not there
// (signed out, no local database) makes the run skipped.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "services/sync/application/sync_domain.h"

namespace tl {

class AgentMemorySyncService;
class DictionarySyncService;
class GenericSyncService;
class ProjectFilesSyncService;
class SessionStore;
class SessionSyncService;

using DomainRunner = std::function<QCoro::Task<DomainSyncResult>()>;

/// The services of the signed-in user, read at run time (each null when absent).
struct SyncServiceContainer {
    std::function<GenericSyncService *()> generic;
    std::function<DictionarySyncService *()> dictionary;
    std::function<SessionSyncService *()> sessionSync;
    std::function<SessionStore *()> sessionStore;
    std::function<ProjectFilesSyncService *()> projectFiles;
    std::function<AgentMemorySyncService *()> agentMemory;
    /// Domains whose services live in other subsystems (friend chat, memory):
    /// their run, or none while the service is absent. A run given for any other domain takes
    /// the place of the built-in one.
    std::function<std::optional<DomainRunner>(SyncDomain)> external;
    /// What owns the services above: a run holds it, so that the services outlive their owner
    /// until the run ends.
    std::weak_ptr<void> owner;
};

class SyncDomainAdapter {
public:
    explicit SyncDomainAdapter(std::shared_ptr<const SyncServiceContainer> container) : _container(std::move(container)) {}
    virtual ~SyncDomainAdapter() = default;
    virtual SyncDomain domain() const = 0;
    virtual QCoro::Task<DomainSyncResult> run() = 0;

    static DomainSyncResult done(bool ok, std::optional<QString> error = std::nullopt) {
        return DomainSyncResult::done(ok, std::move(error));
    }
    static DomainSyncResult skipped() { return DomainSyncResult::skippedResult(); }
    /// Holds the services for the length of a run.
    std::shared_ptr<void> holdServices() const { return _container->owner.lock(); }

protected:
    std::shared_ptr<const SyncServiceContainer> _container;
};

/// Awaits the pull (ok, error), then the drain whatever the pull reported, then done(ok, error).
/// A thrown pull skips the drain and reaches the caller.
QCoro::Task<DomainSyncResult> pullThenDrain(std::function<QCoro::Task<std::pair<bool, std::optional<QString>>>()> pull,
                                            std::function<QCoro::Task<void>()> drain);

/// The seven adapters, keyed by domain.
std::map<SyncDomain, std::shared_ptr<SyncDomainAdapter>> buildSyncDomainAdapters(
    std::shared_ptr<const SyncServiceContainer> container);

}  // namespace tl

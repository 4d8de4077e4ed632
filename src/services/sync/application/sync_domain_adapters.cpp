/*
 * Gives each sync domain an adapter whose run() pulls that domain and, for the generic and file
 * domains, then sends what is queued. A run first locks the container's owner, then asks the
 * container for its service, and ends as skipped when there is none. Services are looked up per
 * run and never stored, so one set of adapters serves across changes of what the container
 * returns. buildSyncDomainAdapters collects the adapters in a map, where a run supplied from
 * outside replaces a built-in one. The text forms of the enums and the initial state are defined
 * here too.
 */
#include "services/sync/application/sync_domain_adapters.h"

#include <QPointer>

#include "services/sync/application/agent_memory_sync_service.h"
#include "services/sync/application/dictionary_sync_service.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/project_files_sync_service.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/session_store/session_store.h"

namespace tl {

// The enum's integer value indexes the table, so the names must stay in the order of SyncDomain:
// memory is 3 and gives "SyncDomain.memory". An enumerator added without a name here would read
// past the end of the array.
QString toString(SyncDomain domain) {
    static const char *const names[] = {"durevudChat", "friendChat", "dictionary", "memory", "agentMemory", "projectFiles", "generic"};
    return QStringLiteral("SyncDomain.") + QLatin1String(names[int(domain)]);
}

// Indexed in the same way: low is 0, normal 1, high 2, so a reordering of SyncPriority must be
// repeated here.
QString toString(SyncPriority priority) {
    static const char *const names[] = {"low", "normal", "high"};
    return QStringLiteral("SyncPriority.") + QLatin1String(names[int(priority)]);
}

// Every domain gets an entry, even before its first run, so code that walks `statuses` meets all
// of allSyncDomains. statusOf() would return the same defaults for a missing key.
GlobalSyncState GlobalSyncState::initial(std::optional<QString> userId) {
    GlobalSyncState s;
    for (SyncDomain d : allSyncDomains) s.statuses.insert(d, DomainSyncStatus{});
    s.userId = std::move(userId);
    return s;
}

// Both functions are taken by value on purpose. A coroutine lambda reads its captures from the
// closure object, and these parameters keep the closures in this coroutine's frame until both
// tasks have ended; with references, a temporary closure could be gone at the first suspension.
QCoro::Task<DomainSyncResult> pullThenDrain(std::function<QCoro::Task<std::pair<bool, std::optional<QString>>>()> pull,
                                            std::function<QCoro::Task<void>()> drain) {
    auto pulling = pull();
    const auto [ok, error] = co_await std::move(pulling);
    auto draining = drain();
    co_await std::move(draining);
    // The pull alone decides the result: (false, "x") gives a failed result with "x" even if the
    // drain went well. An exception from the drain leaves through the co_await above, and the
    // pull's result is then not returned.
    co_return DomainSyncResult::done(ok, ok ? std::nullopt : error);
}

namespace {

class GenericSyncAdapter final : public SyncDomainAdapter {
public:
    using SyncDomainAdapter::SyncDomainAdapter;
    SyncDomain domain() const override { return SyncDomain::generic; }
    QCoro::Task<DomainSyncResult> run() override {
        // Lives in the coroutine frame across every co_await, so the raw service pointer read next
        // stays valid for the run. It is null when the owner is unset or already gone; the getter
        // then decides whether there is anything to run.
        const std::shared_ptr<void> held = holdServices();
        // Two things can be absent: the getter itself, which would throw std::bad_function_call if
        // called empty, and the service it returns. Both lead to a skipped run.
        GenericSyncService *service = _container->generic ? _container->generic() : nullptr;
        if (!service) co_return skipped();
        auto task = pullThenDrain(
            [service]() -> QCoro::Task<std::pair<bool, std::optional<QString>>> {
                auto p = service->pull();
                const GenericPullResult r = co_await std::move(p);
                // The generic pull reports no separate flag; the absence of an error is what
                // counts as success.
                co_return std::make_pair(!r.error.has_value(), r.error);
            },
            [alive = QPointer<GenericSyncService>(service)]() -> QCoro::Task<void> {
                // The service may be gone once its pull has ended (its user signed out meanwhile).
                if (!alive) co_return;
                auto d = alive->drainPending();
                co_await std::move(d);
            });
        co_return co_await std::move(task);
    }
};

// Pull only: this run starts no drain, so pullThenDrain is not used and the pull's error goes
// straight into the result.
class DictionarySyncAdapter final : public SyncDomainAdapter {
public:
    using SyncDomainAdapter::SyncDomainAdapter;
    SyncDomain domain() const override { return SyncDomain::dictionary; }
    QCoro::Task<DomainSyncResult> run() override {
        const std::shared_ptr<void> held = holdServices();
        DictionarySyncService *service = _container->dictionary ? _container->dictionary() : nullptr;
        if (!service) co_return skipped();
        auto p = service->pull();
        const DictionaryPullResult r = co_await std::move(p);
        co_return done(!r.error.has_value(), r.error);
    }
};

class DurevudChatSyncAdapter final : public SyncDomainAdapter {
public:
    using SyncDomainAdapter::SyncDomainAdapter;
    SyncDomain domain() const override { return SyncDomain::durevudChat; }
    QCoro::Task<DomainSyncResult> run() override {
        const std::shared_ptr<void> held = holdServices();
        SessionSyncService *service = _container->sessionSync ? _container->sessionSync() : nullptr;
        if (!service) co_return skipped();
        // The metadata cache is reconciled before the pull starts. The store is optional, and
        // without it the pull runs alone; an exception from the reconciling ends the run before
        // the pull.
        if (SessionStore *store = _container->sessionStore ? _container->sessionStore() : nullptr) {
            auto r = store->reconcileMetadataCache();
            co_await std::move(r);
        }
        auto p = service->pull();
        const SessionPullResult r = co_await std::move(p);
        // Only the flag is passed on, so a failed chat pull gives a result with ok false and no
        // error text.
        co_return done(r.ok);
    }
};

/// The file kinds: pull, then send the queued files whatever the pull reported.
template <class Service, SyncDomain Domain, std::function<Service *()> SyncServiceContainer::*Getter>
class FileSyncAdapter final : public SyncDomainAdapter {
public:
    using SyncDomainAdapter::SyncDomainAdapter;
    SyncDomain domain() const override { return Domain; }
    QCoro::Task<DomainSyncResult> run() override {
        const std::shared_ptr<void> held = holdServices();
        // Getter is a pointer to a member of SyncServiceContainer, fixed by the template
        // arguments, so each instantiation reads its own field. The field is read at every run,
        // not when the adapter is built.
        const auto &getter = (*_container).*Getter;
        Service *service = getter ? getter() : nullptr;
        if (!service) co_return skipped();
        auto task = pullThenDrain(
            [service]() -> QCoro::Task<std::pair<bool, std::optional<QString>>> {
                auto p = service->pull();
                const FileSyncPullResult r = co_await std::move(p);
                // The flag is turned into a fixed text, so that a failed file run carries an error
                // as well.
                co_return std::make_pair(r.ok, r.ok ? std::nullopt : std::optional<QString>(QStringLiteral("pull failed")));
            },
            [service]() -> QCoro::Task<void> {
                auto d = service->drainPending();
                co_await std::move(d);
            });
        co_return co_await std::move(task);
    }
};

using ProjectFilesSyncAdapter =
    FileSyncAdapter<ProjectFilesSyncService, SyncDomain::projectFiles, &SyncServiceContainer::projectFiles>;
using AgentMemorySyncAdapter = FileSyncAdapter<AgentMemorySyncService, SyncDomain::agentMemory, &SyncServiceContainer::agentMemory>;

/// A domain whose service another subsystem owns.
class ExternalSyncAdapter final : public SyncDomainAdapter {
public:
    // The domain is a constructor argument because this one class serves several domains, unlike
    // the adapters above.
    ExternalSyncAdapter(std::shared_ptr<const SyncServiceContainer> container, SyncDomain domain)
        : SyncDomainAdapter(std::move(container)), _domain(domain) {}
    SyncDomain domain() const override { return _domain; }
    QCoro::Task<DomainSyncResult> run() override {
        // The outside service works on the user's database like the built-in ones do: a sign-out
        // while it runs must not free that database under it.
        const std::shared_ptr<void> held = holdServices();
        // The runner stays in this frame while its task runs, since a coroutine lambda inside it
        // keeps its captures in the function object. An absent runner and an empty function both
        // give a skipped run.
        std::optional<DomainRunner> runner = _container->external ? _container->external(_domain) : std::nullopt;
        if (!runner || !*runner) co_return skipped();
        auto task = (*runner)();
        co_return co_await std::move(task);
    }

private:
    SyncDomain _domain;
};

}  // namespace

// Whether a built-in adapter is replaced is decided once, here. A replaced domain asks `external`
// again at each run and is skipped when that gives none; it does not fall back to the built-in
// run. The memory and friendChat adapters are external from the start, so they also find an
// `external` that is set after this call.
std::map<SyncDomain, std::shared_ptr<SyncDomainAdapter>> buildSyncDomainAdapters(
    std::shared_ptr<const SyncServiceContainer> container) {
    std::map<SyncDomain, std::shared_ptr<SyncDomainAdapter>> adapters;
    // Assigning by key lets a later add() replace an earlier one, so the built-in adapters must be
    // added before the outside ones. std::move is only a cast here: the pointer is emptied inside
    // the assignment, after domain() has been read.
    auto add = [&adapters](std::shared_ptr<SyncDomainAdapter> a) { adapters[a->domain()] = std::move(a); };
    add(std::make_shared<ExternalSyncAdapter>(container, SyncDomain::memory));
    add(std::make_shared<AgentMemorySyncAdapter>(container));
    add(std::make_shared<ProjectFilesSyncAdapter>(container));
    add(std::make_shared<ExternalSyncAdapter>(container, SyncDomain::friendChat));
    add(std::make_shared<GenericSyncAdapter>(container));
    add(std::make_shared<DictionarySyncAdapter>(container));
    add(std::make_shared<DurevudChatSyncAdapter>(container));
    // A run given from outside takes the place of the built-in one (a composition that serves
    // a domain differently, and scripted runs in tests).
    if (container->external)
        for (SyncDomain d : {SyncDomain::generic, SyncDomain::dictionary, SyncDomain::durevudChat, SyncDomain::projectFiles,
                             SyncDomain::agentMemory})
            if (container->external(d)) add(std::make_shared<ExternalSyncAdapter>(container, d));
    return adapters;
}

}  // namespace tl

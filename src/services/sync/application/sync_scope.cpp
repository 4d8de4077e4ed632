/*
 * Builds the database and sync services of one user, connects them to the controller and the
 * realtime source, and steers them through start, pause, resume and disposal. The services sit in
 * a shared Parts object that detached flushes and running pulls hold, so they can outlive the
 * scope; the container refers to it only weakly. Signals from the client drive the scope after
 * start(): a lost session pauses it, the same user's return runs start() again, and a reconnect
 * sends what waited. Disposal is final, and `_disposed` and `_paused` guard the entry points.
 */
#include "services/sync/application/sync_scope.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "services/supabase/backend_client.h"
#include "services/sync/application/agent_memory_sync_service.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/dictionary_sync_service.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/project_files_sync_service.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/data/session_remote_data_source.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/local_database.h"
#include "utils/log.h"

namespace tl {

namespace {
const QString kChatWatchKey = QStringLiteral("durevudChat");

// Gives none for a variable that is unset, not a whole number, zero or negative, so the caller
// keeps its default: "1500" gives 1500 ms, while "0", "-5" and "2s" give none.
std::optional<std::chrono::milliseconds> environmentInterval(const char *name) {
    bool ok = false;
    const qint64 ms = qEnvironmentVariable(name).toLongLong(&ok);
    if (!ok || ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

/// Runs the flush to its end, holding what it works on (the scope may go meanwhile).
QCoro::Task<void> flushDetached(std::shared_ptr<void> parts, SessionSyncService *sync, std::shared_ptr<bool> finished) {
    // Callers drop the returned task and the coroutine runs on by itself, so an error has to be
    // caught and logged here. An exception from flushNow() also skips the drain of the queue.
    try {
        co_await sync->flushNow();
        co_await sync->drainPendingQueue();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[SessionSync] flush failed: ") + QString::fromUtf8(e.what()));
    }
    *finished = true;
    // The parameter itself keeps the services alive, because it stays in the coroutine frame until
    // the end; this line only marks it as used.
    Q_UNUSED(parts);
}
}  // namespace

// Must be called before the config is handed to SyncScope, whose constructor passes both intervals
// on. TOLVANE_CHAT_PULL_MS=2000, for instance, makes the periodic chat pull run on a 2 second
// interval.
void SyncScopeConfig::applyEnvironmentIntervals() {
    if (const auto flush = environmentInterval("TOLVANE_CHAT_FLUSH_MS")) chatFlushInterval = *flush;
    if (const auto pull = environmentInterval("TOLVANE_CHAT_PULL_MS")) controllerTimings.periodicChat = *pull;
}

SyncScope::SyncScope(SyncScopeConfig config, QObject *parent) : QObject(parent), _config(std::move(config)) {
    _services = std::make_shared<SyncServiceContainer>();
    _parts = std::make_shared<Parts>();
    // Assigned to a weak pointer: the container is shared with others through services(), and
    // keeping it must not keep the database and services alive. Only a run that locks the owner
    // does that.
    _services->owner = _parts;
    // Without a client or a user id the Parts stay empty and the getters unset, so built-in domain
    // runs are skipped and the accessors return null.
    if (_config.client && !_config.userId.isEmpty()) {
        Parts &p = *_parts;
        p.db = LocalDatabase::forUser(_config.userId);
        // The callbacks are copied for the lambdas below instead of being reached through `this`,
        // because the generic service may outlive the scope. When a callback is not set, episodes
        // count as enabled and the feature list is empty.
        auto features = _config.enabledFeatureIds;
        auto episodes = _config.episodesEnabled;
        p.generic = std::make_unique<GenericSyncService>(
            _config.userId, p.db.get(), _config.client, GenericSyncService::allTables(),
            [episodes] { return episodes ? episodes() : true; },
            [features] { return features ? features() : QStringList(); });
        p.dictionary = std::make_unique<DictionarySyncService>(p.db.get(), _config.client);
        p.projectFiles = std::make_unique<ProjectFilesSyncService>(_config.userId, p.db.get(), _config.client);
        p.projectFiles->setDeviceName(_config.deviceName);
        p.agentMemory = std::make_unique<AgentMemorySyncService>(
            _config.userId, p.db.get(), std::make_shared<SupabaseAgentMemoryRemoteDataSource>(_config.client));
        QPointer<SyncScope> self(this);
        // The getters may be called after the scope is gone, as the container can outlive it, so
        // each call checks the QPointer and `_disposed`. From disposal on no new run obtains a
        // service, while a run already under way keeps the one it holds.
        const auto live = [self]() -> Parts * { return self && !self->_disposed ? self->_parts.get() : nullptr; };
        _services->generic = [live]() -> GenericSyncService * { return live() ? live()->generic.get() : nullptr; };
        _services->dictionary = [live]() -> DictionarySyncService * { return live() ? live()->dictionary.get() : nullptr; };
        _services->projectFiles = [live]() -> ProjectFilesSyncService * { return live() ? live()->projectFiles.get() : nullptr; };
        _services->agentMemory = [live]() -> AgentMemorySyncService * { return live() ? live()->agentMemory.get() : nullptr; };
        // Without a session store there is no sessionSync: chat runs are skipped, and start()
        // returns before it sets the watch or flushes.
        if (_config.sessionStore) {
            p.sessionStore = _config.sessionStore;
            p.sessionSync = std::make_unique<SessionSyncService>(
                p.db.get(), p.sessionStore.get(), std::make_shared<SupabaseSessionRemoteDataSource>(*_config.client),
                _config.userId, _config.localOnlyProject, _config.chatFlushInterval);
            p.sessionSync->setOwner(_parts);
            _services->sessionSync = [live]() -> SessionSyncService * { return live() ? live()->sessionSync.get() : nullptr; };
            _services->sessionStore = [live]() -> SessionStore * { return live() ? live()->sessionStore.get() : nullptr; };
        }
    }
    // Created in every case, with or without a client, because the methods below use `_controller`
    // without a null check.
    _controller = std::make_unique<GlobalSyncController>(_services, _config.controllerTimings);
    if (_config.client) {
        _realtime = makeBackendRealtimeSource(_config.client);
        // The engine gets raw pointers to the realtime source and the controller. Both members are
        // declared before `_engine` in the class, so they are destroyed after it; keep that order.
        _engine = std::make_unique<DataSyncEngine>(_realtime.get(), _controller.get());
        connect(_realtime.get(), &SyncRealtimeSource::reconnected, this, &SyncScope::onBackOnline);
        connect(_config.client, &BackendClient::authStateChanged, this, &SyncScope::onAuthStateChanged);
    }
}

// Defined here because the header only forward-declares the service types, and destroying a
// unique_ptr needs the complete type.
SyncScope::Parts::~Parts() = default;

std::shared_ptr<AgentMemorySyncService> SyncScope::agentMemory() const {
    if (_disposed || !_parts->agentMemory) return nullptr;
    // Points at the service but shares ownership of the whole Parts, so the database the service
    // uses stays alive with it.
    return std::shared_ptr<AgentMemorySyncService>(_parts, _parts->agentMemory.get());
}

SyncScope::~SyncScope() { dispose(); }

void SyncScope::start() {
    // Runs once per sign-in, not once per scope: onAuthStateChanged() calls it again after a pause
    // and must clear `_paused` first, or this line returns.
    if (_disposed || _paused || _config.userId.isEmpty()) return;
    auto signIn = _controller->onSignedIn(_config.userId);
    Q_UNUSED(signIn);
    if (_config.enabledFeatureIds) _controller->onEnabledFeatureIdsChanged(_config.enabledFeatureIds());
    if (!sessionSync()) return;
    // Another device's upload is announced on the user's session rows: pull it now rather than
    // at the next periodic pull.
    if (_engine) {
        // The watch callback can be called late, so it holds a QPointer and checks isDisposed()
        // before it asks for a pull.
        QPointer<GlobalSyncController> controller(_controller.get());
        _engine->watch(kChatWatchKey, {TableWatch{QStringLiteral("cc_chat_sessions"), TableWatchEvent::all,
                                                  std::make_pair(QStringLiteral("user_id"), _config.userId)}},
                       [controller](const QString &) {
                           if (!controller || controller->isDisposed()) return;
                           auto pull = controller->requestDomainPull(SyncDomain::durevudChat, QStringLiteral("realtime"),
                                                                     SyncPriority::normal);
                           Q_UNUSED(pull);
                       });
    }
    // Uploads a previous run could not make (offline, quit before the flush) go now.
    flushDetached(_parts, sessionSync(), std::make_shared<bool>(false));
}

void SyncScope::onAuthStateChanged(const AuthState &state) {
    if (_disposed || _config.userId.isEmpty()) return;
    // A session of another user counts as no session. Only a change acts: for a scope of user A, a
    // session of B pauses it, a second signal with B does nothing, and a session of A resumes it.
    // A repeated signal for A while running starts nothing twice.
    const bool ours = state.session && state.session->user.id == _config.userId;
    if (ours && _paused) {
        logLine(QStringLiteral("[sync] signed in again: the queued work goes and the pulls start"));
        _paused = false;
        start();
        _controller->drainGenericSoon(QStringLiteral("signing in again"));
    } else if (!ours && !_paused) {
        logLine(QStringLiteral("[sync] the session ended: pulls and sends stop; the queued work waits for the next sign-in"));
        _paused = true;
        // Pausing leaves the database open and the services in place, which is what lets start()
        // resume them; dispose() closes the database for good.
        _controller->onSignedOut();
    }
}

void SyncScope::onBackOnline() {
    // A reconnect during a pause sends nothing, since there is no session of this user; start()
    // flushes the chats at the next sign-in.
    if (_disposed || _paused) return;
    logLine(QStringLiteral("[sync] the backend is reachable again: sending what waited"));
    // Domain rows written offline (orchard, cooking, episodes) and friend messages go now, not
    // at the next start.
    _controller->drainGenericSoon(QStringLiteral("reconnecting"));
    auto friends = _controller->requestDomainPull(SyncDomain::friendChat, QStringLiteral("reconnected"), SyncPriority::normal);
    Q_UNUSED(friends);
    if (!sessionSync()) return;
    flushDetached(_parts, sessionSync(), std::make_shared<bool>(false));
    auto pull = _controller->requestDomainPull(SyncDomain::durevudChat, QStringLiteral("reconnected"), SyncPriority::normal);
    Q_UNUSED(pull);
}

QCoro::Task<void> SyncScope::flushChats(std::chrono::milliseconds limit) {
    if (_disposed || !sessionSync()) co_return;
    // Shared with the flush, which may set it after this function has stopped waiting and its
    // frame is gone.
    auto finished = std::make_shared<bool>(false);
    flushDetached(_parts, sessionSync(), finished);
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(limit);
    // Polls every 10 ms, and the event loop runs during each tick, so both the flush and the
    // deadline can advance. With a limit of 25 ms and an unfinished flush the wait ends at the
    // third tick, after about 30 ms. A flush that ended without suspending costs no tick. The loop
    // uses only locals, so the scope may go while it waits.
    while (!*finished && deadline.isActive()) {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(10);
        co_await tick;
    }
    if (!*finished) logLine(QStringLiteral("[SessionSync] the exit flush did not finish in time; the rest stays queued"));
}

void SyncScope::onEnabledFeatureIdsChanged(const QStringList &ids) {
    // Passed on during a pause too; only disposal stops it. start() reads the current ids from the
    // config itself.
    if (!_disposed) _controller->onEnabledFeatureIdsChanged(ids);
}

void SyncScope::dispose() {
    if (_disposed) return;
    // Set before anything is torn down, so that the getters return null and start() and the signal
    // handlers return early if they are reached meanwhile. It also makes the destructor's call
    // harmless after an explicit dispose().
    _disposed = true;
    // The engine goes before the controller because its watch callbacks request pulls from it.
    if (_engine) _engine->dispose();
    _controller->dispose();
    // The timer stops before the database closes, so that no timed flush begins on a closed
    // database. The Parts are not released here; they go with the scope or with the last work that
    // holds them. Both null checks serve a scope built without a user.
    if (sessionSync()) sessionSync()->stopTimer();
    if (database()) database()->close();
}

}  // namespace tl

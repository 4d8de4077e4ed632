#include "bootstrap/signed_in_sync.h"

#include <QPointer>

#include "bootstrap/startup_state.h"
#include "bootstrap/user_sync_composition.h"
#include "memdir/sync/memory_sync_registry.h"
#include "services/domain_data/photo_store.h"
#include "services/domain_data/schedule.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_chat_sync_adapter.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/orchard/orchard_views.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "services/state/state_staleness_tracker.h"
#include "services/supabase/backend_client.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/session_store/local_database_session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "utils/settings/user_settings.h"

namespace tl {

namespace {
// Waits until the sync controller (if any is still running) has the table ready.
QCoro::Task<void> ensureSyncTableReady(QPointer<SignedInSync> sync, QString table) {
    GlobalSyncController *controller = sync && sync->scope() ? sync->scope()->controller() : nullptr;
    if (controller) co_await controller->ensureTableReady(table);
}
}  // namespace

SignedInSync::SignedInSync(SignedInSyncInputs inputs, QObject *parent) : QObject(parent), _in(std::move(inputs)) {
    UserSyncInputs in{_in.client, _in.userId, _in.settingsReader, _in.syncSessions ? _in.sessionStore : nullptr};
    _sync = std::make_unique<SyncScope>(userSyncConfig(std::move(in)));
    // The user's database reports its writes to the conversations' trackers, so that the next
    // turn is told which data the user changed meanwhile.
    if (_sync->database() && _in.hub) {
        _in.hub->install();
        _in.hub->attachForDatabase();
    }
    // The conversation list and the project lookup read the summaries the user's database
    // keeps, instead of every transcript.
    if (_in.sessionStore && !_in.sessionStore->metadataCache() && _sync->database()) {
        _sessionCache = std::make_shared<LocalDatabaseSessionMetadataCache>(_sync->database(), _in.userId);
        _in.sessionStore->setMetadataCache(_sessionCache);
    }
    if (_in.memorySync) _in.memorySync->attach(_sync->database(), _sync->services());
    _friendChatSync = std::make_shared<FriendChatSyncService>(
        _in.userId, _sync->database(), std::make_shared<FriendChatRemoteDataSourceSupabase>(_in.client));
    _friendAttachments = std::make_shared<FriendAttachmentRemoteDataSourceSupabase>(_in.client);
    FriendChatSyncAdapter::attach(*_sync->services(), _friendChatSync);
    startOrchard();
    if (SessionSyncService *sessions = _sync->sessionSync()) {
        // A copy from another device waits while this device answers in that conversation; so
        // does one whose turn waits for the user's answer: the answer belongs right after the
        // question, not after what the other device wrote meanwhile.
        sessions->setTurnRunning(_in.turnHeld);
        // Sessions another device wrote show at once: in the list, and in their open views.
        if (_in.sessionsPulled) connect(sessions, &SessionSyncService::sessionsPulled, this, _in.sessionsPulled);
    }
    _sync->start();
    // A feature switched on later pulls the tables that waited for it and sends the rows it held.
    if (_in.userSettings)
        connect(_in.userSettings->selectors(), &UserSettingsSelectors::enabledFeatureIdsChanged, this, [this] {
            const UserSettingsPtr settings = _in.settingsReader ? _in.settingsReader() : nullptr;
            if (alive() && _sync && settings) _sync->onEnabledFeatureIdsChanged(settings->enabledFeatureIds);
        });
}

SignedInSync::~SignedInSync() {
    if (_friendChatSync) _friendChatSync->stop();
    _friendChatSync.reset();
    _orchard.reset();
    detachSessionCache();
    if (_sync) _sync->dispose();
    _genericSchedules.reset();
    _photos.reset();
}

void SignedInSync::dispose() {
    if (_friendChatSync) _friendChatSync->stop();
    _friendChatSync.reset();
    _friendAttachments.reset();
    _orchard.reset();
    detachSessionCache();
    if (_sync) {
        if (_in.hub) _in.hub->detach();
        _sync->dispose();
        _sync.reset();
    }
}

std::shared_ptr<void> SignedInSync::friendChatLifetime() const {
    if (!_sync || !_friendChatSync) return nullptr;
    struct Lifetime {
        std::shared_ptr<void> database;  // first: the services below use it until they go
        std::shared_ptr<FriendChatSyncService> sync;
        std::shared_ptr<FriendAttachmentRemoteDataSource> attachments;
    };
    return std::make_shared<Lifetime>(Lifetime{_sync->services(), _friendChatSync, _friendAttachments});
}

void SignedInSync::detachSessionCache() {
    if (_sessionCache && _in.sessionStore && _in.sessionStore->metadataCache() == _sessionCache)
        _in.sessionStore->setMetadataCache(nullptr);
    _sessionCache.reset();
}

std::shared_ptr<ScheduleRepository> SignedInSync::genericSchedules() {
    if (!alive() || !_sync || !_sync->database()) return nullptr;
    if (!_genericSchedules)
        _genericSchedules = std::make_shared<GenericScheduleRepository>(
            _in.client, _sync->database(),
            [guard = QPointer<SignedInSync>(this)](QString table) { return ensureSyncTableReady(guard, std::move(table)); });
    return _genericSchedules;
}

std::shared_ptr<PhotoRepository> SignedInSync::photos() {
    if (!alive() || !_sync || !_sync->database() || !_sync->generic()) return nullptr;
    if (!_photos) _photos = std::make_shared<PhotoRepository>(_sync->database(), _sync->generic(), _in.client);
    return _photos;
}

void SignedInSync::startOrchard() {
    QPointer<SignedInSync> guard(this);
    orchard::OrchardViews::Inputs in;
    in.db = _sync->database();
    in.sync = _sync->generic();
    in.client = _in.client;
    in.engine = _sync->engine();
    const QString userId = _in.userId;
    in.currentUserId = [userId]() -> std::optional<QString> { return userId; };
    in.ensureReady = [guard](QString table) { return ensureSyncTableReady(guard, std::move(table)); };
    in.auxiliaryModel = _in.auxiliaryModel;
    in.sessionCost = _in.sessionCost;
    in.genericSchedules = [guard]() -> std::shared_ptr<ScheduleRepository> { return guard ? guard->genericSchedules() : nullptr; };
    in.pullDictionary = [guard](QString reason) -> QCoro::Task<void> {
        GlobalSyncController *controller = guard && guard->scope() ? guard->scope()->controller() : nullptr;
        if (controller) co_await controller->requestDomainPull(SyncDomain::dictionary, reason);
    };
    // One-off model calls of the domains belong to no conversation: they are charged to the
    // process, not to whichever conversation was prepared last.
    in.processCost = [] { return startup::globalCost().get(); };
    in.photos = [guard]() -> std::shared_ptr<PhotoRepository> { return guard ? guard->photos() : nullptr; };
    _orchard = std::make_unique<orchard::OrchardViews>(std::move(in));
}

}  // namespace tl

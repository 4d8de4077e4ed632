/*
 * Holds the friend chat state of one signed-in user at a time. setScope tears down what belonged
 * to the previous user and builds it again from the new scope, while the profile cache, the read
 * markers and the media links object stay and are given new sources or cleared. Changes of
 * profiles, markers, seen marks, friendships and messages all end in the one signal changed, after
 * which readers ask for the derived values again. Those values, such as unread peers and the
 * latest messages, are computed from the stored rows on each call.
 */
#include "app/friend_chat/friend_chat_context.h"

#include <QGuiApplication>

#include "app/friend_chat/fc_chat_controller.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "app/friend_chat/fc_media_links.h"
#include "app/friend_chat/fc_message_notifications.h"
#include "app/friend_chat/fc_message_streams.h"
#include "app/friend_chat/fc_request_state.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/supabase/backend_client.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/local_database.h"

namespace tl {

// Passes the default sinks as a factory and not as built objects. setScope calls it each time it
// makes a notification bridge, so no sinks are made while nobody is signed in.
FriendChatContext::FriendChatContext(Preferences &preferences, QObject *parent)
    : FriendChatContext(preferences, [](QObject *owner) { return FriendMessageNotificationSinks{assetSoundPlayer(owner), desktopNotifier(owner)}; },
                        parent) {}

FriendChatContext::FriendChatContext(Preferences &preferences, std::function<FriendMessageNotificationSinks(QObject *)> sinks,
                                     QObject *parent)
    : QObject(parent), _preferences(preferences), _sinks(std::move(sinks)),
      _profiles(std::make_unique<FriendProfileCacheController>()), _lastRead(std::make_unique<FriendLastReadNotifier>(preferences)),
      _mediaLinks(std::make_unique<FriendMediaLinks>([this] { return attachments(); })) {
    // These two objects outlive a change of user, so they are connected once here. The objects
    // that setScope replaces are connected there each time.
    connect(_profiles.get(), &FriendProfileCacheController::profilesChanged, this, &FriendChatContext::changed);
    connect(_lastRead.get(), &FriendLastReadNotifier::markersChanged, this, &FriendChatContext::changed);
    // The cast gives null when the application object is not a QGuiApplication, and then the
    // notifications are not paused by the application state.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { setPaused(state != Qt::ApplicationActive); });
    // Builds the signed-out state at once, so that the friendships controller and the seen marks
    // exist before anyone signs in.
    setScope(nullptr);
}

// Runs the full teardown while the members are still alive. The chat controllers need it, because
// the hash holds them as plain pointers that no destructor frees.
FriendChatContext::~FriendChatContext() { setScope(nullptr); }

void FriendChatContext::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) { setScope(scope); });
}

void FriendChatContext::setPaused(bool paused) {
    if (_bridge) _bridge->setPaused(paused);
}

// The order of the teardown matters. The bridge goes first because its sources read the
// friendships and the user id, and the message watch goes before the list that its callback fills.
// Everything is released before the new user id is set, so nothing of the old user is combined
// with the new one.
void FriendChatContext::setScope(SignedInScope *scope) {
    if (_bridge) _bridge->dispose();
    _bridge.reset();
    _messagesWatch.reset();
    _messages.clear();
    // Pointers handed out by chatController end here, so callers must not keep them across a
    // change of user.
    qDeleteAll(_controllers);
    _controllers.clear();
    _composerDrafts.clear();
    if (_friendships) _friendships->dispose();
    _friendships.reset();
    _mediaLinks->clear();
    _scope = scope;
    SyncScope *sync = scope ? scope->sync() : nullptr;
    FriendChatSyncService *service = scope ? scope->friendChatSync() : nullptr;
    _userId = scope ? std::optional<QString>(scope->userId()) : std::nullopt;
    // The preference key contains the user id, so each user needs a new notifier, which loads that
    // user's own marks. Replacing the old one also drops its connection.
    _seen = std::make_unique<FriendRequestsSeenNotifier>(_userId, _preferences);
    connect(_seen.get(), &FriendRequestsSeenNotifier::marksChanged, this, &FriendChatContext::changed);
    BackendClient *client = scope ? scope->config().client : nullptr;
    // Work still under way at sign-out holds these (see friendChatLifetime).
    const std::shared_ptr<void> lifetime = scope ? scope->friendChatLifetime() : nullptr;
    // A client can only come from a scope, so scope is not null inside this branch.
    if (client && sync && sync->database())
        _profiles->setSources([client](Json args) { return client->rpc(QStringLiteral("get_profiles_by_ids"), std::move(args)); },
                              scope->userId(), sync->database(), lifetime);
    else
        _profiles->setSources({}, {}, nullptr);

    // While signed out the services stay empty, and the controller is still created so that
    // callers find one.
    FriendshipsController::Services services;
    if (scope && sync && service)
        services = {scope->userId(), sync->database(), service, sync->controller(), sync->engine(), lifetime};
    _friendships = std::make_unique<FriendshipsController>(services, _profiles.get());

    if (_userId && sync && sync->database()) {
        _bridge = std::make_unique<FriendMessageNotificationBridge>(
            FriendMessageNotificationSources{[this] { return _userId; },
                                             [this] { return _friendships ? _friendships->friendships() : QList<LocalFriendship>(); },
                                             [this] { return _profiles->profiles(); }, [this] { return _lastRead->markers(); }},
            _sinks ? _sinks(this) : FriendMessageNotificationSinks{});
        const auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
        // A user may be signed in while the window is inactive, so the bridge takes the current
        // state here. The signal connected in the constructor reports only later changes.
        _bridge->start(app && app->applicationState() != Qt::ApplicationActive);
        // The first deliveries (the loading state) are the baselines.
        _bridge->onMessages({});
        _bridge->onFriendRequests(pendingFriendRequests());
        connect(_friendships.get(), &FriendshipsController::friendshipsChanged, this, [this] {
            if (_bridge) _bridge->onFriendRequests(pendingFriendRequests());
            Q_EMIT changed();
        });
        // The rows are stored before the bridge and the listeners hear of them, so that whatever
        // they read back, such as latestMessages, already includes the delivery.
        _messagesWatch = sync->database()->watchAllFriendMessages(*_userId, [this](const QList<LocalFriendMessage> &rows) {
            _messages = rows;
            if (_bridge) _bridge->onMessages(rows);
            Q_EMIT changed();
        });
    }
    Q_EMIT changed();
}

QList<LocalFriendship> FriendChatContext::acceptedFriends() const {
    return _friendships ? friendshipsWithStatus(_friendships->friendships(), QStringLiteral("accepted")) : QList<LocalFriendship>();
}

QList<LocalFriendship> FriendChatContext::pendingFriendRequests() const {
    return _friendships ? friendshipsWithStatus(_friendships->friendships(), QStringLiteral("pending_received")) : QList<LocalFriendship>();
}

int FriendChatContext::unseenFriendRequestCount() const {
    // The time is taken on each call, so a request that passes its lifetime leaves the count at
    // the next read. The tl:: is needed because the member of the same name hides the free
    // function.
    return tl::unseenFriendRequestCount(pendingFriendRequests(), _seen ? _seen->marks() : QHash<QString, QDateTime>(),
                                        QDateTime::currentDateTimeUtc());
}

QHash<QString, LocalFriendMessage> FriendChatContext::latestMessages() const { return friendLatestMessageMap(_messages, _userId); }

QSet<QString> FriendChatContext::unreadPeers() const { return friendUnreadPeerSet(_messages, _userId, _lastRead->markers()); }

FriendAttachmentRemoteDataSource *FriendChatContext::attachments() const {
    return _scope ? _scope->friendAttachments() : nullptr;
}

QUrl FriendChatContext::backendUrl() const {
    BackendClient *client = _scope ? _scope->config().client : nullptr;
    return client ? QUrl(client->config().url) : QUrl();
}

// Creates the controller on first use and returns the same one for that friend until the next
// setScope. While signed out it gets an empty user id and null services; signing in discards it,
// so the next call builds one with the real services.
FriendChatController *FriendChatContext::chatController(const QString &friendId) {
    if (auto *existing = _controllers.value(friendId)) return existing;
    SyncScope *sync = _scope ? _scope->sync() : nullptr;
    auto *controller = new FriendChatController(friendId, _userId.value_or(QString()), sync ? sync->database() : nullptr,
                                                _scope ? _scope->friendChatSync() : nullptr, _scope ? _scope->friendAttachments() : nullptr,
                                                _scope ? _scope->friendChatLifetime() : nullptr);
    _controllers.insert(friendId, controller);
    return controller;
}

// The caller owns the watch and must keep it for as long as it wants rows. The result is null
// without a user or a database, and onRows is then not called.
std::unique_ptr<LocalDatabaseWatch> FriendChatContext::watchConversation(const QString &friendId,
                                                                         std::function<void(const QList<LocalFriendMessage> &)> onRows) {
    SyncScope *sync = _scope ? _scope->sync() : nullptr;
    if (!_userId || !sync || !sync->database()) return nullptr;
    return sync->database()->watchFriendMessages(friendId, *_userId, std::move(onRows));
}

}  // namespace tl

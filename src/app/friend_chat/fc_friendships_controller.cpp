/*
 * Keeps the friend list in step with the local database and sends friendship changes through the
 * sync service. A database watch replaces the list and prefetches missing profiles; realtime
 * events and the start of the controller request a pull. Each friendship operation ends in write,
 * which pushes the row and then refreshes that friend's profile in the shared cache. Since the
 * user may sign out during any wait, the coroutines work on copies of the services and hold the
 * lifetime pointer until they finish.
 */
#include "app/friend_chat/fc_friendships_controller.h"

#include <QTimer>

#include "app/guarded_launcher.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"
#include "utils/log.h"

namespace tl {

std::optional<QString> normalisedAlias(const std::optional<QString> &alias) {
    const QString trimmed = alias.value_or(QString()).trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

// ---- FriendProfileCacheController -----------------------------------------------------------

void FriendProfileCacheController::setSources(Fetch fetch, QString userId, LocalDatabase *db, std::shared_ptr<void> lifetime) {
    _fetch = std::move(fetch);
    _userId = std::move(userId);
    _db = db;
    _lifetime = std::move(lifetime);
    // A refresh remembers this number when it starts and gives up its result if the number has
    // moved on, even when the new sources are for the same user.
    ++_sourcesGeneration;
}

QCoro::Task<void> FriendProfileCacheController::refreshByIds(QStringList ids) {
    QStringList wanted;
    // The ids " a", "a" and "" leave a single "a"; the order of first appearance is kept.
    for (const QString &id : ids)
        if (const QString t = id.trimmed(); !t.isEmpty() && !wanted.contains(t)) wanted << t;
    if (wanted.isEmpty() || !_fetch) co_return;
    QPointer<FriendProfileCacheController> self(this);
    const QHash<QString, RemoteUserRow> before = _profiles;
    // User id, database and lifetime are copied before the first wait, so that the writes below
    // still go to the user the refresh was started for, whatever setSources does meanwhile.
    const QString userId = _userId;
    LocalDatabase *db = _db;
    const std::shared_ptr<void> lifetime = _lifetime;  // the database stays until the writes below end
    const quint64 generation = _sourcesGeneration;
    // The answer belongs to the sources it was asked of: after a sign-out (or another user's
    // sign-in) it is dropped.
    const auto current = [&] { return self && self->_sourcesGeneration == generation; };
    try {
        auto fetching = _fetch(Json{{"p_ids", Json(wanted)}});
        const Json answer = co_await std::move(fetching);
        if (!current()) co_return;
        QList<RemoteUserRow> rows;
        // An answer that is not an array gives no rows: nothing is written, and the map keeps its
        // content.
        if (answer.is_array())
            for (const Json &row : answer) rows << RemoteUserRow::fromJson(row);
        // Profiles that the answer lacks keep their earlier entry, because the new map starts from
        // the old one.
        QHash<QString, RemoteUserRow> next = before;
        for (const RemoteUserRow &row : rows) next.insert(row.id, row);
        // The profiles go into the user's friendship rows too (a user without a row changes nothing).
        if (db && !userId.isEmpty()) {
            // Blank text is stored as none, so that a cached name is either usable or absent;
            // prefetchMissingProfiles tests for absence.
            auto clean = [](const std::optional<QString> &v) -> std::optional<QString> {
                const QString t = v.value_or(QString()).trimmed();
                return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
            };
            for (const RemoteUserRow &row : rows) {
                auto write = db->updateFriendProfileCache(userId, row.id,
                                                          FriendProfileCache{clean(row.username), clean(row.displayName),
                                                                             clean(row.gender), clean(row.avatarUrl)});
                co_await std::move(write);
            }
        }
        // The database writes suspend too, so the sources may have changed since the previous
        // check. The rows already written stay, but the map of the new sources must not be
        // overwritten.
        if (!current()) co_return;
        self->_profiles = std::move(next);
        Q_EMIT self->profilesChanged();
    } catch (const std::exception &e) {
        if (!current()) co_return;
        // Listeners hear of the error first and of the map second, so the signal that ends the
        // error state comes last.
        Q_EMIT self->refreshFailed(QString::fromUtf8(e.what()));
        self->_profiles = before;
        Q_EMIT self->profilesChanged();
    }
}

// ---- FriendshipsController ------------------------------------------------------------------

FriendshipsController::FriendshipsController(Services services, FriendProfileCacheController *profiles, QObject *parent)
    : QObject(parent), _services(std::move(services)), _profiles(profiles) {
    // Without a user id, database and sync service there is nothing to watch, and the list stays
    // empty.
    if (!hasServices()) return;
    // The returned handle is kept in _watch, and dispose resets it to end the watch.
    _watch = _services.db->watchFriendships(_services.userId, [this](const QList<LocalFriendship> &rows) {
        if (_disposed) return;
        _friendships = rows;
        Q_EMIT friendshipsChanged();
        prefetchMissingProfiles();
    });
    if (_services.engine) {
        const QString uid = _services.userId;
        // Messages are watched in both directions: those the user receives, and those sent under
        // the user's id, which may come from another device. For friendships every kind of event
        // counts, for messages just inserts.
        _services.engine->watch(watchKey,
                                {TableWatch{QStringLiteral("fc_friendships"), TableWatchEvent::all, std::pair{QStringLiteral("user_id"), uid}},
                                 TableWatch{QStringLiteral("fc_chat_messages"), TableWatchEvent::insert,
                                            std::pair{QStringLiteral("receiver_id"), uid}},
                                 TableWatch{QStringLiteral("fc_chat_messages"), TableWatchEvent::insert,
                                            std::pair{QStringLiteral("sender_id"), uid}}},
                                [this](const QString &) { pullNow(); });
    }
    // Bring the list up to date right after start.
    QTimer::singleShot(0, this, [this] { pullNow(); });
}

FriendshipsController::~FriendshipsController() { dispose(); }

void FriendshipsController::dispose() {
    // May be called directly and again by the destructor; the second call does nothing.
    if (_disposed) return;
    _disposed = true;
    _watch.reset();
    // The engine pointer is null if the engine was deleted first. Otherwise the watch must be
    // removed, because its callback holds a bare pointer to this controller.
    if (_services.engine && hasServices()) {
        // This also runs in the destructor, where an escaping exception would end the program.
        try {
            _services.engine->unwatch(watchKey);
        } catch (...) {
        }
    }
}

void FriendshipsController::pullNow() {
    if (_disposed || !hasServices() || !_services.syncController) return;
    QPointer<GlobalSyncController> controller(_services.syncController);
    // The pointer is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, which is gone once this
    // statement ends and the pull is still waiting.
    launchGuarded(this, [](QPointer<GlobalSyncController> c) -> QCoro::Task<void> {
        if (!c) co_return;
        // A failed pull is logged and goes no further; the list keeps showing the local rows.
        try {
            auto pull = c->requestDomainPull(SyncDomain::friendChat, QStringLiteral("friend_realtime_event"), SyncPriority::high);
            co_await std::move(pull);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[friend_chat] pull failed: ") + QString::fromUtf8(e.what()));
        }
    }(controller));
}

void FriendshipsController::refreshProfiles(QStringList ids) {
    if (!_profiles) return;
    launchGuarded(_profiles, _profiles->refreshByIds(std::move(ids)));
}

// Runs after each change of the list. With a and b prefetched and b and c wanted now, c alone is
// fetched and the remembered set becomes b and c. The set is replaced before the refresh starts,
// because the refresh writes into the same friendship rows and may bring the watch back here; an
// id whose profile still has no name is then not asked for again and again.
void FriendshipsController::prefetchMissingProfiles() {
    // Received requests, and every row whose profile was never cached on this device (a friend
    // added on another device arrives by a pull with nothing but the user id).
    QSet<QString> current;
    for (const LocalFriendship &f : _friendships)
        if (f.status == QLatin1String("pending_received") || (!f.profileUsername && !f.profileDisplayName))
            if (const QString id = f.friendId.trimmed(); !id.isEmpty()) current.insert(id);
    QStringList fresh;
    for (const QString &id : current)
        if (!_prefetched.contains(id)) fresh << id;
    _prefetched = current;  // ids that left are forgotten: a request that comes back is fetched again
    if (!fresh.isEmpty()) refreshProfiles(fresh);
}

// Static and fed by value, so it touches no member of a controller that may be destroyed while the
// push waits; its copy of services holds the lifetime pointer until the push ends. An exception
// from the push passes to the caller, and the profile refresh is then skipped.
QCoro::Task<FriendChatPushResult> FriendshipsController::write(Services services, QPointer<FriendshipsController> self, QString friendId,
                                                               QString status, std::optional<QString> alias, std::optional<Json> remark) {
    auto push = services.sync->pushFriendshipUpsert(friendId, status, normalisedAlias(alias), std::move(remark));
    const FriendChatPushResult result = co_await std::move(push);
    if (self) self->refreshProfiles({friendId});
    co_return result;
}

QCoro::Task<FriendChatPushResult> FriendshipsController::sendFriendRequest(QString friendId, std::optional<QString> alias,
                                                                           std::optional<Json> remark) {
    if (!hasServices()) co_return FriendChatPushResult::queued;
    co_return co_await write(_services, this, friendId, QStringLiteral("pending_sent"), alias, std::move(remark));
}

QCoro::Task<FriendChatPushResult> FriendshipsController::acceptFriendRequest(QString friendId) {
    if (!hasServices()) co_return FriendChatPushResult::queued;
    co_return co_await write(_services, this, friendId, QStringLiteral("accepted"), std::nullopt, std::nullopt);
}

// Deleting sets the status to "blocked"; the friendship row itself is not removed here.
QCoro::Task<FriendChatPushResult> FriendshipsController::deleteFriend(QString friendId, bool clearConversation) {
    if (!hasServices()) co_return FriendChatPushResult::queued;
    // Both copies are taken before the clearing suspends, and after it no member is used.
    const Services services = _services;
    QPointer<FriendshipsController> self(this);
    if (!clearConversation) co_return co_await write(services, self, friendId, QStringLiteral("blocked"), std::nullopt, std::nullopt);
    // The remark stays as it is, with the clearing's time for the user's other devices.
    Json remark = Json::object();
    for (const LocalFriendship &f : _friendships)
        if (f.friendId == friendId) remark = jsonObjectOrEmpty(f.remarkInfo);
    // The time is added to a copy of the current remark, so its other fields go along in the push.
    remark[FriendChatSyncService::conversationClearedKey] = toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()));
    auto clearing = services.db->clearFriendConversation(friendId, services.userId);
    // If the clearing throws, the status is not pushed and the friendship stays as it was.
    co_await std::move(clearing);
    co_return co_await write(services, self, friendId, QStringLiteral("blocked"), std::nullopt, std::move(remark));
}

// The status comes from the list as last delivered by the watch, so a change of remark on a
// "pending_sent" row leaves it "pending_sent". Without a row the error reaches the caller when the
// task is awaited.
QCoro::Task<FriendChatPushResult> FriendshipsController::updateRemark(QString friendId, std::optional<QString> alias, Json remark) {
    if (!hasServices()) co_return FriendChatPushResult::queued;
    const std::optional<LocalFriendship> row = [&]() -> std::optional<LocalFriendship> {
        for (const LocalFriendship &f : _friendships)
            if (f.friendId == friendId) return f;
        return std::nullopt;
    }();
    // Writing "accepted" without a row would claim a friendship the friend never agreed to.
    if (!row) throw StateError(QStringLiteral("还不是好友，无法修改备注"));
    co_return co_await write(_services, this, friendId, row->status, alias, std::move(remark));
}

QCoro::Task<QList<RemoteUserRow>> FriendshipsController::searchUsers(QString query) {
    if (!hasServices()) co_return {};
    // Unused by name, this copy sits in the coroutine's frame and keeps the sync service alive
    // until the search has answered.
    const std::shared_ptr<void> lifetime = _services.lifetime;
    auto search = _services.sync->searchUsers(query);
    co_return co_await std::move(search);
}

}  // namespace tl

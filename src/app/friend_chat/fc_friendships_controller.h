#pragma once
// The signed-in user's friend list, live from the local database, and the four friendship
// operations: send a request, accept one, delete a friend, change a friend's alias and remark.
// Realtime changes of either friend-chat table trigger a pull of the friend-chat domain.
// `FriendProfileCacheController` keeps other users' public profiles in memory (for the whole
// application) and copies them into the local friendship rows.
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/friend_chat/friend_chat_rows.h"
#include "services/sync/local_database_rows.h"

namespace tl {

class DataSyncEngine;
class FriendChatSyncService;
class GlobalSyncController;
class LocalDatabase;
class LocalDatabaseWatch;

class FriendProfileCacheController : public QObject {
    Q_OBJECT
public:
    /// `fetch` calls the backend's "get_profiles_by_ids" with {"p_ids": ids} and answers its JSON.
    using Fetch = std::function<QCoro::Task<Json>(Json args)>;
    explicit FriendProfileCacheController(QObject *parent = nullptr) : QObject(parent) {}

    const QHash<QString, RemoteUserRow> &profiles() const { return _profiles; }
    /// The error of the last refresh while it is shown (cleared right after, the map stays).
    /// Where profiles come from and which local database they are copied into (the signed-in
    /// user's, kept alive by `lifetime` while a refresh writes into it); unset, refreshes do
    /// nothing. A refresh still waiting when the sources change is dropped.
    void setSources(Fetch fetch, QString userId, LocalDatabase *db, std::shared_ptr<void> lifetime = {});
    /// Fetches and stores the profiles of the ids (trimmed, empty and repeated ones dropped);
    /// never fails: a failure keeps the previous map after a short error state.
    QCoro::Task<void> refreshByIds(QStringList ids);

Q_SIGNALS:
    void profilesChanged();
    void refreshFailed(const QString &error);

private:
    Fetch _fetch;
    QString _userId;
    LocalDatabase *_db = nullptr;
    std::shared_ptr<void> _lifetime;
    quint64 _sourcesGeneration = 0;
    QHash<QString, RemoteUserRow> _profiles;
};

class FriendshipsController : public QObject {
    Q_OBJECT
public:
    struct Services {
        QString userId;
        LocalDatabase *db = nullptr;
        FriendChatSyncService *sync = nullptr;
        GlobalSyncController *syncController = nullptr;
        /// Watched for changes until disposal; the signed-in scope may delete it first at exit.
        QPointer<DataSyncEngine> engine{};
        /// Keeps the services above alive while a write on them is under way (the user may sign
        /// out meanwhile); none where their owner outlives every write.
        std::shared_ptr<void> lifetime{};
    };
    static inline const QString watchKey = QStringLiteral("friendChat");

    FriendshipsController(Services services, FriendProfileCacheController *profiles, QObject *parent = nullptr);
    ~FriendshipsController() override;

    /// The user's friendships, newest mtime first.
    const QList<LocalFriendship> &friendships() const { return _friendships; }
    bool hasServices() const { return !_services.userId.isEmpty() && _services.db && _services.sync; }

    QCoro::Task<FriendChatPushResult> sendFriendRequest(QString friendId, std::optional<QString> alias, std::optional<Json> remark);
    QCoro::Task<FriendChatPushResult> acceptFriendRequest(QString friendId);
    /// With `clearConversation` the local messages with the friend go first (the backend's stay).
    QCoro::Task<FriendChatPushResult> deleteFriend(QString friendId, bool clearConversation);
    /// Keeps the row's status. A remark never makes a friendship: without a row it fails.
    QCoro::Task<FriendChatPushResult> updateRemark(QString friendId, std::optional<QString> alias, Json remark);
    QCoro::Task<QList<RemoteUserRow>> searchUsers(QString query);
    void dispose();

Q_SIGNALS:
    void friendshipsChanged();

private:
    /// Pushes the row through `services` (held by the push), then refreshes the friend's profile
    /// while the controller is there.
    static QCoro::Task<FriendChatPushResult> write(Services services, QPointer<FriendshipsController> self, QString friendId,
                                                   QString status, std::optional<QString> alias, std::optional<Json> remark);
    void pullNow();
    void prefetchMissingProfiles();
    void refreshProfiles(QStringList ids);

    Services _services;
    QPointer<FriendProfileCacheController> _profiles;
    QList<LocalFriendship> _friendships;
    std::unique_ptr<LocalDatabaseWatch> _watch;
    QSet<QString> _prefetched;
    bool _disposed = false;
};

/// The alias as written: trimmed, blank or absent becomes none.
std::optional<QString> normalisedAlias(const std::optional<QString> &alias);

}  // namespace tl

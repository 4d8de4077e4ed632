#pragma once
// The friend chat's shared state for the signed-in user, rebuilt whenever the user (and with it
// the local database and the friend-chat sync) changes: the friendships controller, the received
// requests with their seen marks and unseen count, the user's friend messages with the latest
// message and unread conversations, one chat controller and one unsent draft per conversation,
// and the message notifications. The profile cache and the read markers live as long as the application.
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "app/composer/composer_drafts.h"
#include "services/sync/local_database_rows.h"

namespace tl {

class AuthScope;
class FriendAttachmentRemoteDataSource;
class FriendChatController;
class FriendLastReadNotifier;
class FriendMediaLinks;
class FriendMessageNotificationBridge;
class FriendProfileCacheController;
class FriendRequestsSeenNotifier;
class FriendshipsController;
class LocalDatabaseWatch;
class Preferences;
class SignedInScope;
struct FriendMessageNotificationSinks;

class FriendChatContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(int unseenFriendRequestCount READ unseenFriendRequestCount NOTIFY changed)
public:
    /// `sinks`: where notifications go (default: the desktop's notification service and the
    /// asset sounds).
    explicit FriendChatContext(Preferences &preferences, QObject *parent = nullptr);
    FriendChatContext(Preferences &preferences, std::function<FriendMessageNotificationSinks(QObject *owner)> sinks,
                      QObject *parent = nullptr);
    ~FriendChatContext() override;

    void followAuthScope(AuthScope *auth);
    /// Builds everything for this user's scope (none: signed out).
    void setScope(SignedInScope *scope);

    std::optional<QString> userId() const { return _userId; }
    FriendshipsController *friendships() const { return _friendships.get(); }
    FriendProfileCacheController *profiles() const { return _profiles.get(); }
    FriendRequestsSeenNotifier *requestsSeen() const { return _seen.get(); }
    FriendLastReadNotifier *lastRead() const { return _lastRead.get(); }
    FriendMessageNotificationBridge *notifications() const { return _bridge.get(); }
    /// The signed-in user's attachment storage (none while signed out).
    FriendAttachmentRemoteDataSource *attachments() const;
    /// The backend's address, whose storage links the friend chat opens.
    QUrl backendUrl() const;
    /// The links to show for stored media links (run-out ones signed again).
    FriendMediaLinks *mediaLinks() const { return _mediaLinks.get(); }
    /// The composer's unsent text per friend conversation; a change of user forgets them.
    ComposerDrafts &composerDrafts() { return _composerDrafts; }

    QList<LocalFriendship> acceptedFriends() const;
    /// Received requests, expired ones included.
    QList<LocalFriendship> pendingFriendRequests() const;
    int unseenFriendRequestCount() const;
    const QList<LocalFriendMessage> &allMessages() const { return _messages; }
    QHash<QString, LocalFriendMessage> latestMessages() const;
    QSet<QString> unreadPeers() const;
    int unreadFriendConversationCount() const { return int(unreadPeers().size()); }

    /// The conversation's controller, one per friend for this user.
    FriendChatController *chatController(const QString &friendId);
    /// A live list of the conversation (nothing while signed out).
    std::unique_ptr<LocalDatabaseWatch> watchConversation(const QString &friendId,
                                                          std::function<void(const QList<LocalFriendMessage> &)> onRows);

Q_SIGNALS:
    void changed();

private:
    void setPaused(bool paused);

    Preferences &_preferences;
    std::function<FriendMessageNotificationSinks(QObject *owner)> _sinks;
    QMetaObject::Connection _scopeConnection;
    QPointer<SignedInScope> _scope;
    std::optional<QString> _userId;
    std::unique_ptr<FriendProfileCacheController> _profiles;
    std::unique_ptr<FriendLastReadNotifier> _lastRead;
    std::unique_ptr<FriendMediaLinks> _mediaLinks;
    std::unique_ptr<FriendshipsController> _friendships;
    std::unique_ptr<FriendRequestsSeenNotifier> _seen;
    std::unique_ptr<LocalDatabaseWatch> _messagesWatch;
    QList<LocalFriendMessage> _messages;
    QHash<QString, FriendChatController *> _controllers;
    ComposerDrafts _composerDrafts;
    std::unique_ptr<FriendMessageNotificationBridge> _bridge;
};

}  // namespace tl

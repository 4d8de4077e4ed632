#pragma once
// Tells the user about new friend messages and requests while the application runs: a new
// incoming message plays a short sound while the window is in use, or raises a desktop
// notification while it is not (the application "paused"); a new friend request plays its own
// sound either way. The first list of each source only sets the baseline.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "services/friend_chat/friend_chat_rows.h"
#include "services/sync/local_database_rows.h"

namespace tl {

/// What the bridge reads of the friend chat's state.
struct FriendMessageNotificationSources {
    std::function<std::optional<QString>()> userId;
    std::function<QList<LocalFriendship>()> friendships;
    std::function<QHash<QString, RemoteUserRow>()> profiles;
    std::function<QHash<QString, QDateTime>()> lastRead;
};

/// Where the bridge's announcements go: an asset sound ("sounds/friend_msg.wav"), and a desktop
/// notification with its title and body.
struct FriendMessageNotificationSinks {
    std::function<void(const QString &asset)> playSound;
    std::function<void(const QString &title, const QString &body)> notify;
};

class FriendMessageNotificationBridge : public QObject {
    Q_OBJECT
public:
    static inline const QString messageSound = QStringLiteral("sounds/friend_msg.wav");
    static inline const QString requestSound = QStringLiteral("sounds/new_friend.wav");

    FriendMessageNotificationBridge(FriendMessageNotificationSources sources, FriendMessageNotificationSinks sinks,
                                    QObject *parent = nullptr);
    ~FriendMessageNotificationBridge() override;

    /// Begins listening: `paused` is whether the application is paused now.
    void start(bool paused);
    void setPaused(bool paused) { _paused = paused; }
    void dispose();

    /// Each delivery of the user's friend messages (an empty list while they load).
    void onMessages(const QList<LocalFriendMessage> &messages);
    /// Each delivery of the received requests.
    void onFriendRequests(const QList<LocalFriendship> &requests);

    /// The monotonic clock (milliseconds) the gap between two equal sounds is measured on;
    /// unset, the process's own. Tests step it.
    std::function<qint64()> clockMs;

private:
    void playInAppSound(const QString &asset);
    QString resolveSenderName(const QString &senderId) const;

    FriendMessageNotificationSources _sources;
    FriendMessageNotificationSinks _sinks;
    bool _started = false;
    bool _disposed = false;
    bool _paused = false;
    bool _messagesPrimed = false;
    qint64 _highestSeq = 0;
    bool _requestsPrimed = false;
    QHash<QString, QDateTime> _previousRequests;
    QHash<QString, qint64> _lastPlayedMs;  // per asset, monotonic milliseconds
};

/// The preview of a message in a notification.
QString friendMessagePreview(const LocalFriendMessage &message);
/// Messages the user received (user_seq above 0) after their sender's read marker.
int friendUnreadMessageCount(const QHash<QString, QDateTime> &lastRead, const QList<LocalFriendMessage> &messages,
                             const QString &userId);

/// The desktop's notification service (org.freedesktop.Notifications on the session bus, or on
/// the bus connection of that name); each new notification of the application replaces its
/// previous one. Failures are ignored.
std::function<void(const QString &title, const QString &body)> desktopNotifier(QObject *owner, const QString &busConnection = {});
/// Plays the application's asset sounds (QSoundEffect, created on first use).
std::function<void(const QString &asset)> assetSoundPlayer(QObject *owner);

}  // namespace tl

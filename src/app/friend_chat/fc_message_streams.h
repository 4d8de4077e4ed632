#pragma once
// What the friend-chat views derive from the local message rows: the peer of a message, the
// latest message per peer, the peers with unread messages, and the per-peer read markers kept in
// the preference "friend_last_read_at_v1" (one object of peer id to ISO-8601 time, shared by the
// users of this installation).
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

#include "services/sync/local_database_rows.h"

namespace tl {

class Preferences;

/// The receiver when the user sent the message, else the sender.
QString friendMessagePeer(const LocalFriendMessage &message, const QString &userId);
/// Each peer's latest message: its last one in `messages`, which come in the conversation's
/// order (as the local database lists them), so that it is the message the open chat draws
/// last, an unsent one included whatever this device's clock said when it was written.
QHash<QString, LocalFriendMessage> friendLatestMessageMap(const QList<LocalFriendMessage> &messages,
                                                          const std::optional<QString> &userId);
/// Peers that sent the user a message after the peer's read marker (any message, without one).
QSet<QString> friendUnreadPeerSet(const QList<LocalFriendMessage> &messages, const std::optional<QString> &userId,
                                  const QHash<QString, QDateTime> &lastRead);

class FriendLastReadNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString preferenceKey = QStringLiteral("friend_last_read_at_v1");

    /// Loads the stored markers at once (the store is synchronous: `ready` is already true).
    explicit FriendLastReadNotifier(Preferences &preferences, QObject *parent = nullptr);
    const QHash<QString, QDateTime> &markers() const { return _markers; }
    bool ready() const { return _ready; }
    /// The conversation is read up to `upTo`, the backend's time of its newest message shown
    /// (never this device's clock, which may be off the backend's); a marker never goes back.
    /// The whole map is stored.
    void markRead(const QString &peerId, const std::optional<QDateTime> &upTo);

Q_SIGNALS:
    void markersChanged();

private:
    void load();
    Preferences &_preferences;
    QHash<QString, QDateTime> _markers;
    bool _ready = false;
};

/// A JSON object of id to ISO-8601 time; none when the text is not such an object.
std::optional<QHash<QString, QDateTime>> decodeTimeMap(const QString &text);
QString encodeTimeMap(const QHash<QString, QDateTime> &map);

}  // namespace tl

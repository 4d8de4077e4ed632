#pragma once
// Received friend requests: when one has expired, and which the user has already seen. The seen
// marks (friend id to the request's mtime when seen) are kept per user in the preference
// "friend_requests_seen_v1_<user id>" ("anon" when nobody is signed in).
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

#include "services/sync/local_database_rows.h"

namespace tl {

class Preferences;

inline constexpr qint64 kFriendRequestLifetimeSeconds = 1209600;  // 14 days

/// A received request whose mtime lies more than 14 days before `nowUtc` (exactly 14 days is not
/// expired yet). No other status expires.
bool isFriendRequestExpired(const LocalFriendship &friendship, const QDateTime &nowUtc);
/// The rows with the status, in the list's order.
QList<LocalFriendship> friendshipsWithStatus(const QList<LocalFriendship> &friendships, const QString &status);
/// Received requests neither expired nor seen at their current mtime.
int unseenFriendRequestCount(const QList<LocalFriendship> &pending, const QHash<QString, QDateTime> &seen, const QDateTime &nowUtc);

class FriendRequestsSeenNotifier : public QObject {
    Q_OBJECT
public:
    FriendRequestsSeenNotifier(std::optional<QString> userId, Preferences &preferences, QObject *parent = nullptr);
    QString preferenceKey() const;
    const QHash<QString, QDateTime> &marks() const { return _marks; }
    /// Marks every given request seen at its current mtime; stores and announces only a change.
    void markSeen(const QList<LocalFriendship> &friendships);

Q_SIGNALS:
    void marksChanged();

private:
    std::optional<QString> _userId;
    Preferences &_preferences;
    QHash<QString, QDateTime> _marks;
};

}  // namespace tl

/*
 * Decides which received friend requests still count as new. Free functions judge status, age and
 * seen marks, while the notifier loads the marks once at construction and writes them back when
 * they change. A mark is an mtime and not a flag, so a request whose mtime moves past its mark
 * counts as unseen again.
 */
#include "app/friend_chat/fc_request_state.h"

#include "app/friend_chat/fc_message_streams.h"
#include "utils/preferences.h"

namespace tl {

bool isFriendRequestExpired(const LocalFriendship &friendship, const QDateTime &nowUtc) {
    if (friendship.status != QLatin1String("pending_received")) return false;
    // msecsTo gives milliseconds, so the limit is 1209600 * 1000 = 1209600000. An mtime later than
    // nowUtc gives a negative age and is not expired.
    return friendship.mtime.msecsTo(nowUtc) > kFriendRequestLifetimeSeconds * 1000;
}

QList<LocalFriendship> friendshipsWithStatus(const QList<LocalFriendship> &friendships, const QString &status) {
    QList<LocalFriendship> out;
    for (const LocalFriendship &f : friendships)
        if (f.status == status) out << f;
    return out;
}

int unseenFriendRequestCount(const QList<LocalFriendship> &pending, const QHash<QString, QDateTime> &seen, const QDateTime &nowUtc) {
    int count = 0;
    for (const LocalFriendship &f : pending) {
        if (f.status != QLatin1String("pending_received") || isFriendRequestExpired(f, nowUtc)) continue;
        const auto mark = seen.constFind(f.friendId);
        if (mark == seen.constEnd() || f.mtime > *mark) ++count;
    }
    return count;
}

FriendRequestsSeenNotifier::FriendRequestsSeenNotifier(std::optional<QString> userId, Preferences &preferences, QObject *parent)
    : QObject(parent), _userId(std::move(userId)), _preferences(preferences) {
    // Stored text that does not decode leaves the marks empty, so requests count as unseen again.
    if (const auto stored = _preferences.getString(preferenceKey()))
        if (const auto loaded = decodeTimeMap(*stored)) _marks = *loaded;
}

QString FriendRequestsSeenNotifier::preferenceKey() const {
    return QStringLiteral("friend_requests_seen_v1_") + _userId.value_or(QStringLiteral("anon"));
}

void FriendRequestsSeenNotifier::markSeen(const QList<LocalFriendship> &friendships) {
    bool changed = false;
    for (const LocalFriendship &f : friendships) {
        const auto mark = _marks.constFind(f.friendId);
        // Marks only move forward: an equal or older mtime changes nothing.
        if (mark != _marks.constEnd() && !(*mark < f.mtime)) continue;
        _marks.insert(f.friendId, f.mtime);
        changed = true;
    }
    if (!changed) return;
    Q_EMIT marksChanged();
    _preferences.setString(preferenceKey(), encodeTimeMap(_marks));
}

}  // namespace tl

/*
 * Picks the name shown for a friend from the local friendship row and the remote profile. The
 * variants taking a list and a map look up both by friend id and pass them to knownFriendName,
 * which holds the order of preference; the resolve functions add the id as the last resort.
 */
#include "app/friend_chat/fc_display_name.h"

namespace tl {

std::optional<LocalFriendship> findFriendshipById(const QList<LocalFriendship> &friendships, const QString &friendId) {
    for (const LocalFriendship &f : friendships)
        if (f.friendId == friendId) return f;
    return std::nullopt;
}

std::optional<QString> knownFriendName(const std::optional<LocalFriendship> &friendship, const std::optional<RemoteUserRow> &profile) {
    if (friendship) {
        // A blank candidate counts as missing: alias "  " with display name " Ann " gives "Ann".
        for (const std::optional<QString> &candidate : {friendship->alias, friendship->profileDisplayName, friendship->profileUsername}) {
            const QString name = candidate.value_or(QString()).trimmed();
            if (!name.isEmpty()) return name;
        }
    }
    return profile ? profile->givenName() : std::nullopt;
}

std::optional<QString> knownFriendNameFromMaps(const QString &friendId, const QList<LocalFriendship> &friendships,
                                               const QHash<QString, RemoteUserRow> &profiles) {
    const auto it = profiles.constFind(friendId);
    // An id absent from the map must become none here, because the end iterator may not be
    // dereferenced.
    return knownFriendName(findFriendshipById(friendships, friendId),
                           it == profiles.constEnd() ? std::nullopt : std::optional<RemoteUserRow>(*it));
}

QString resolveFriendDisplayName(const QString &friendId, const std::optional<LocalFriendship> &friendship,
                                 const std::optional<RemoteUserRow> &profile) {
    return knownFriendName(friendship, profile).value_or(friendId);
}

QString resolveFriendDisplayNameFromMaps(const QString &friendId, const QList<LocalFriendship> &friendships,
                                         const QHash<QString, RemoteUserRow> &profiles) {
    return knownFriendNameFromMaps(friendId, friendships, profiles).value_or(friendId);
}

}  // namespace tl

#include "app/friend_chat/fc_display_name.h"

namespace tl {

std::optional<LocalFriendship> findFriendshipById(const QList<LocalFriendship> &friendships, const QString &friendId) {
    for (const LocalFriendship &f : friendships)
        if (f.friendId == friendId) return f;
    return std::nullopt;
}

QString resolveFriendDisplayName(const QString &friendId, const std::optional<LocalFriendship> &friendship,
                                 const std::optional<RemoteUserRow> &profile) {
    if (friendship) {
        for (const std::optional<QString> &candidate : {friendship->alias, friendship->profileDisplayName, friendship->profileUsername}) {
            const QString name = candidate.value_or(QString()).trimmed();
            if (!name.isEmpty()) return name;
        }
    }
    if (profile) {
        const QString name = profile->preferredName();
        if (!name.isEmpty()) return name;
    }
    return friendId;
}

QString resolveFriendDisplayNameFromMaps(const QString &friendId, const QList<LocalFriendship> &friendships,
                                         const QHash<QString, RemoteUserRow> &profiles) {
    const auto it = profiles.constFind(friendId);
    return resolveFriendDisplayName(friendId, findFriendshipById(friendships, friendId),
                                    it == profiles.constEnd() ? std::nullopt : std::optional<RemoteUserRow>(*it));
}

}  // namespace tl

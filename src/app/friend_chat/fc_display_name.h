#pragma once
// The one rule by which every friend-chat view names a friend.
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include "services/friend_chat/friend_chat_rows.h"
#include "services/sync/local_database_rows.h"

namespace tl {

/// The first friendship of the list with that friend id.
std::optional<LocalFriendship> findFriendshipById(const QList<LocalFriendship> &friendships, const QString &friendId);
/// The first not empty of: the alias, the cached display name, the cached user name (all
/// trimmed), the remote profile's given name; none when nobody gave the friend a name.
std::optional<QString> knownFriendName(const std::optional<LocalFriendship> &friendship, const std::optional<RemoteUserRow> &profile);
std::optional<QString> knownFriendNameFromMaps(const QString &friendId, const QList<LocalFriendship> &friendships,
                                               const QHash<QString, RemoteUserRow> &profiles);
/// The known name, else the friend id.
QString resolveFriendDisplayName(const QString &friendId, const std::optional<LocalFriendship> &friendship,
                                 const std::optional<RemoteUserRow> &profile);
QString resolveFriendDisplayNameFromMaps(const QString &friendId, const QList<LocalFriendship> &friendships,
                                         const QHash<QString, RemoteUserRow> &profiles);

}  // namespace tl

#pragma once
// The records the friend chat exchanges with the backend: a message row, a friendship row, a
// user's public profile, and the results of pushes and pulls.
#include <QDateTime>
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

/// A row of `fc_chat_messages`. Reading fails (throws) on a missing or wrong required field.
struct RemoteFriendMessageRow {
    QString id;
    QString senderId;
    QString receiverId;
    QString msgType;
    QString content;
    Json payload = Json::object();
    qint64 userSeq = 0;
    QDateTime createdAt;

    static RemoteFriendMessageRow fromJson(const Json &row);
};

/// A row of `fc_friendships`.
struct RemoteFriendshipRow {
    QString userId;
    QString friendId;
    QString status;
    std::optional<QString> alias;
    Json remarkInfo = Json::object();
    qint64 userSeq = 0;
    QDateTime mtime;

    static RemoteFriendshipRow fromJson(const Json &row);
};

/// The public profile of any user, as the profile procedures return it.
struct RemoteUserRow {
    QString id;
    QString username;
    std::optional<QString> displayName;
    std::optional<QString> gender{};
    std::optional<QString> avatarUrl{};

    /// Fails on an entry without a text "id".
    static RemoteUserRow fromJson(const Json &row);
    /// The trimmed display name, else the user name as stored; none when the user gave neither.
    std::optional<QString> givenName() const;
    /// The given name, else the id.
    QString preferredName() const;
    bool operator==(const RemoteUserRow &) const = default;
};

enum class FriendChatPushResult { uploaded, queued };
QString toString(FriendChatPushResult result);

struct FriendChatPullResult {
    std::optional<QString> error;
    int friendships = 0;
    int messages = 0;

    static FriendChatPullResult ok(int friendships, int messages) { return {std::nullopt, friendships, messages}; }
    static FriendChatPullResult failed(QString error) { return {std::move(error), 0, 0}; }
    QString toString() const;
};

struct FriendAttachmentUploadResult {
    QString objectPath;
    QString signedUrl;
};

/// "user_seq" as an integer, a number (truncated) or decimal text; anything else fails with
/// "expected int-ish, got <type>: <value>".
qint64 readIntish(const Json &value);
/// A JSON object from row text; anything else (not JSON, not an object) is an empty object.
Json jsonObjectOrEmpty(const QString &text);

}  // namespace tl

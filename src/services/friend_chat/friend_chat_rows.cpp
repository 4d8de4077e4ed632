/*
 * Parses backend JSON into message, friendship and user rows, and picks the name to show for a
 * user. Each fromJson first insists on an object, then reads its fields through shared helpers
 * that either throw ArgumentError or supply a default. A row is therefore returned complete or not
 * at all.
 */
#include "services/friend_chat/friend_chat_rows.h"

#include "types/timestamp.h"
#include "utils/errors.h"

namespace tl {
namespace {

// Missing, null and non-text values all throw, but an empty string passes.
QString requiredText(const Json &row, const char *key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string()) throw ArgumentError(QStringLiteral("missing or non-text \"%1\"").arg(QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

// Other JSON types are kept as their JSON text rather than refused: 42 becomes "42" and true
// becomes "true".
std::optional<QString> optionalText(const Json &row, const char *key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return fromStd(it->get<std::string>());
    return fromStd(it->dump());
}

QDateTime requiredTime(const Json &row, const char *key) {
    const auto time = Timestamp::parseIso8601(requiredText(row, key));
    if (!time) throw ArgumentError(QStringLiteral("\"%1\" is not a time").arg(QLatin1String(key)));
    return time->toDateTime();
}

// Only a missing or null value turns into an empty object; an array or a text throws, unlike in
// jsonObjectOrEmpty, which answers any unusable input with an empty object.
Json objectOrEmpty(const Json &row, const char *key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return Json::object();
    if (!it->is_object()) throw ArgumentError(QStringLiteral("\"%1\" is not an object").arg(QLatin1String(key)));
    return *it;
}

const char *jsonTypeName(const Json &v) { return v.type_name(); }

}  // namespace

// Integers are read first, because going through double would round values above 2^53. A fraction
// is cut toward zero, so 3.9 gives 3, and the text " 42 " gives 42. The text "4.0" throws, as do
// null and booleans.
qint64 readIntish(const Json &value) {
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number()) return qint64(value.get<double>());
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = fromStd(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    throw ArgumentError(QStringLiteral("expected int-ish, got %1: %2").arg(QLatin1String(jsonTypeName(value)), fromStd(value.dump())));
}

Json jsonObjectOrEmpty(const QString &text) {
    const auto parsed = parseJson(text);
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

RemoteFriendMessageRow RemoteFriendMessageRow::fromJson(const Json &row) {
    if (!row.is_object()) throw ArgumentError(QStringLiteral("a message row is not an object"));
    RemoteFriendMessageRow r;
    r.id = requiredText(row, "id");
    r.senderId = requiredText(row, "sender_id");
    r.receiverId = requiredText(row, "receiver_id");
    r.msgType = requiredText(row, "msg_type");
    r.content = optionalText(row, "content").value_or(QString());
    r.payload = objectOrEmpty(row, "payload");
    // A missing user_seq becomes null here, which readIntish refuses, so a row without a sequence
    // is never accepted with 0.
    r.userSeq = readIntish(row.value("user_seq", Json()));
    r.createdAt = requiredTime(row, "created_at");
    return r;
}

RemoteFriendshipRow RemoteFriendshipRow::fromJson(const Json &row) {
    if (!row.is_object()) throw ArgumentError(QStringLiteral("a friendship row is not an object"));
    RemoteFriendshipRow r;
    r.userId = requiredText(row, "user_id");
    r.friendId = requiredText(row, "friend_id");
    r.status = requiredText(row, "status");
    r.alias = optionalText(row, "alias");
    r.remarkInfo = objectOrEmpty(row, "remark_info");
    r.userSeq = readIntish(row.value("user_seq", Json()));
    r.mtime = requiredTime(row, "mtime");
    return r;
}

RemoteUserRow RemoteUserRow::fromJson(const Json &row) {
    if (!row.is_object()) throw ArgumentError(QStringLiteral("a profile is not an object"));
    RemoteUserRow r;
    r.id = requiredText(row, "id");
    r.username = optionalText(row, "username").value_or(QString());
    r.displayName = optionalText(row, "display_name");
    // "sex" is consulted only when "gender" is missing or null; an empty "gender" is kept as it
    // is.
    r.gender = row.contains("gender") && !row["gender"].is_null() ? optionalText(row, "gender") : optionalText(row, "sex");
    r.avatarUrl = optionalText(row, "avatar_url");
    return r;
}

// Names made only of spaces count as absent: display name "  " with username "ann7" gives "ann7".
std::optional<QString> RemoteUserRow::givenName() const {
    const QString display = displayName.value_or(QString()).trimmed();
    if (!display.isEmpty()) return display;
    if (!username.trimmed().isEmpty()) return username;
    return std::nullopt;
}

// The id is the last resort, and fromJson makes sure the row had one.
QString RemoteUserRow::preferredName() const { return givenName().value_or(id); }

// Every value but uploaded prints as queued, so a new enumerator needs its own branch.
QString toString(FriendChatPushResult result) {
    return QStringLiteral("FriendChatPushResult.") +
           (result == FriendChatPushResult::uploaded ? QStringLiteral("uploaded") : QStringLiteral("queued"));
}

QString FriendChatPullResult::toString() const {
    // An error replaces the counts in the text, even when some rows were counted.
    if (error) return QStringLiteral("FriendChatPullResult(error=") + *error + u')';
    return QStringLiteral("FriendChatPullResult(friendships=%1, messages=%2)").arg(friendships).arg(messages);
}

}  // namespace tl

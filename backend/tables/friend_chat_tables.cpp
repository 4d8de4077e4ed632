// The friend chat: one friendship row per user and other person, and the messages between two
// users. Each user writes only their own friendship rows; the backend keeps the other person's
// row in step (a request shows up there as "pending_received", an accept makes both "accepted"),
// except that a deletion ("blocked") holds until its owner lifts it by asking again.
// A message passes only between two users who both hold the other as "accepted"; it is written
// by its sender, read by its sender and its receiver, and numbered after both users' last
// numbers, so each of them pulls it after their own cursor.
#include <QDateTime>

#include "store/backend_database.h"
#include "tables/schema.h"

namespace tl::backend {
namespace {

const QString kFriendships = QStringLiteral("fc_friendships");
const QString kMessages = QStringLiteral("fc_chat_messages");

// The app sends a text as typed or pasted (a long paste is expanded at sending) and, for an
// image, a voice clip, a sticker or a call signal, a signed link with a payload of a few
// numbers, an object path and short texts.
constexpr size_t kMaxMessageContentBytes = 64 * 1024;
constexpr size_t kMaxMessageTypeBytes = 32;
constexpr size_t kMaxMessagePayloadBytes = 4 * 1024;
// The app caps a greeting at 50 characters; older or other clients get room to spare, but a
// greeting is never a message. The remark around it (memo, photo links) is bounded like one.
constexpr qsizetype kMaxGreetingChars = 200;
constexpr size_t kMaxRemarkBytes = 64 * 1024;
// A request sent again reaches the other person's row (and raises it there as new) at most
// this often.
constexpr qint64 kRequestAgainAfterMs = 60 * 60 * 1000;

/// The status of `userId`'s row about `friendId`, empty when there is none.
QString storedStatus(RowStore &rows, const QString &userId, const QString &friendId) {
    const TableSpec *table = rows.tables().find(kFriendships);
    const auto row = rows.find(*table, Json{{"user_id", toStd(userId)}, {"friend_id", toStd(friendId)}});
    return row ? jsonString(*row, "status") : QString();
}

/// Whether the caller may give its own row this status. A request and a deletion are always
/// the caller's to make; "accepted" answers the friend's request (or keeps a friendship that
/// stands), and "pending_received" is only ever kept, never claimed.
bool mayWriteFriendship(const AccessContext &ctx, const Json &row) {
    const QString user = jsonString(row, "user_id"), friendId = jsonString(row, "friend_id");
    if (!ctx.caller.isSignedIn() || user != ctx.caller.userId) return false;
    const QString status = jsonString(row, "status");
    if (status == QLatin1String("pending_sent") || status == QLatin1String("blocked")) return true;
    if (status == QLatin1String("accepted"))
        return storedStatus(ctx.rows, friendId, user) == QLatin1String("pending_sent") ||
               storedStatus(ctx.rows, user, friendId) == QLatin1String("accepted");
    if (status == QLatin1String("pending_received")) return storedStatus(ctx.rows, user, friendId) == QLatin1String("pending_received");
    return false;
}

/// Whether both users hold the other as a friend: only then do messages pass between them.
bool areFriends(RowStore &rows, const QString &a, const QString &b) {
    const QLatin1String accepted("accepted");
    return storedStatus(rows, a, b) == accepted && storedStatus(rows, b, a) == accepted;
}

std::optional<QString> checkFriendship(const Json &row) {
    static const QStringList statuses{QStringLiteral("pending_sent"), QStringLiteral("pending_received"), QStringLiteral("accepted"),
                                      QStringLiteral("blocked")};
    if (!statuses.contains(jsonString(row, "status")))
        return QStringLiteral("status must be pending_sent, pending_received, accepted or blocked");
    if (jsonString(row, "user_id") == jsonString(row, "friend_id")) return QStringLiteral("a user cannot befriend itself");
    const Json remark = row.value("remark_info", Json::object());
    if (remark.dump().size() > kMaxRemarkBytes) return QStringLiteral("remark_info is longer than %1 bytes").arg(kMaxRemarkBytes);
    if (remark.is_object())
        for (const char *key : {"requestMessage", "verifyMessage"})
            if (jsonString(remark, key).toUcs4().size() > kMaxGreetingChars)
                return QStringLiteral("the greeting (%1) is longer than %2 characters").arg(QString::fromLatin1(key)).arg(kMaxGreetingChars);
    return std::nullopt;
}

/// Whether `row` (the other person's) holds a request that arrived a short while ago.
bool requestedRecently(const Json &row) {
    if (jsonString(row, "status") != QLatin1String("pending_received")) return false;
    // Stored times are all UTC in one form: they compare as texts.
    return jsonString(row, "mtime") > timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() - kRequestAgainAfterMs);
}

/// The receiver's remark with the greeting of the sender's request in it. Only the greeting
/// travels: the rest of the sender's remark (memo, photos) and its alias stay the sender's.
Json withRequestGreeting(Json remark, const Json &request) {
    if (!remark.is_object()) remark = Json::object();
    const Json sent = request.value("remark_info", Json());
    QString greeting;
    for (const char *key : {"requestMessage", "verifyMessage"})
        if (greeting.isEmpty() && sent.is_object()) greeting = jsonString(sent, key).trimmed();
    remark.erase("verifyMessage");
    if (greeting.isEmpty()) remark.erase("requestMessage");
    else remark["requestMessage"] = toStd(greeting);
    return remark;
}

/// The other person's row follows the owner's: a request becomes "pending_received" there with
/// the request's greeting, an accepted request makes it "accepted". A deletion leaves it as it is, and a request never
/// reaches a row that deleted its sender.
void mirrorFriendship(RowStore &rows, const Json &stored, const std::optional<Json> &, std::vector<RowChange> &changes) {
    const TableSpec *table = rows.tables().find(kFriendships);
    const QString user = jsonString(stored, "user_id"), friendId = jsonString(stored, "friend_id");
    const QString status = jsonString(stored, "status");
    const std::optional<Json> other = rows.find(*table, Json{{"user_id", toStd(friendId)}, {"friend_id", toStd(user)}});
    // A request to an id that is no user's (never was, or an account since deleted) reaches no
    // one: a row in that id's name would be nobody's, and no deletion or quota would reach it.
    const TableSpec *profiles = rows.tables().find(QStringLiteral("profiles"));
    if (!other && !(profiles && rows.find(*profiles, Json{{"id", toStd(friendId)}}))) return;
    QString mirrored;
    // A request sent again soon after the last one stays the one the other person has: asking
    // again and again neither raises it anew nor replaces its greeting.
    if (status == QLatin1String("pending_sent") && !(other && jsonString(*other, "status") == QLatin1String("blocked")) &&
        !(other && requestedRecently(*other)))
        mirrored = QStringLiteral("pending_received");
    else if (status == QLatin1String("accepted") && other && jsonString(*other, "status") == QLatin1String("pending_sent"))
        mirrored = QStringLiteral("accepted");
    if (mirrored.isEmpty()) return;
    const Caller service{QString(), QStringLiteral("service_role"), QString()};
    Json row = other ? *other : rows.withDefaults(*table, Json{{"user_id", toStd(friendId)}, {"friend_id", toStd(user)}}, service);
    row["status"] = toStd(mirrored);
    row["mtime"] = toStd(timestampNow());
    if (mirrored == QLatin1String("pending_received")) row["remark_info"] = withRequestGreeting(row.value("remark_info", Json()), stored);
    Json written = rows.write(*table, std::move(row), other, false);
    changes.push_back(RowChange{kFriendships, other ? RowChange::Type::Update : RowChange::Type::Insert, std::move(written),
                                other.value_or(Json())});
}

void registerFriendships(const Schema &schema) {
    TableSpec t;
    t.name = kFriendships;
    t.columns = {
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("friend_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("status"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("alias"), ColumnType::Text},
        {QStringLiteral("remark_info"), ColumnType::Json, ColumnDefault::EmptyObject, false},
        {QStringLiteral("mtime"), ColumnType::Timestamp, ColumnDefault::Now, false},
    };
    t.key = {QStringLiteral("user_id"), QStringLiteral("friend_id")};
    t.ownerColumn = QStringLiteral("user_id");
    t.synced = true;
    t.read = ReadRule::Owner;
    t.write = WriteRule::Custom;
    t.canWrite = mayWriteFriendship;
    t.check = checkFriendship;
    // Requests expire by their mtime: it is the time of the last change, never the client's.
    t.stampWrite = [](const Caller &, Json &row) { row["mtime"] = toStd(timestampNow()); };
    t.afterWrite = mirrorFriendship;
    schema.tables.add(std::move(t));
}

/// A message row's size: the text (or an attachment's link) and the attachment's few details,
/// with room to spare above what the app writes. Attachments themselves live in storage.
std::optional<QString> checkMessageSize(const Json &row) {
    if (toStd(jsonString(row, "content")).size() > kMaxMessageContentBytes)
        return QStringLiteral("content is longer than %1 bytes").arg(kMaxMessageContentBytes);
    if (toStd(jsonString(row, "msg_type")).size() > kMaxMessageTypeBytes)
        return QStringLiteral("msg_type is longer than %1 bytes").arg(kMaxMessageTypeBytes);
    if (row.value("payload", Json::object()).dump().size() > kMaxMessagePayloadBytes)
        return QStringLiteral("payload is longer than %1 bytes").arg(kMaxMessagePayloadBytes);
    return std::nullopt;
}

void registerMessages(const Schema &schema) {
    TableSpec t;
    t.name = kMessages;
    t.columns = {
        {QStringLiteral("id"), ColumnType::Uuid, ColumnDefault::NewUuid, false},
        {QStringLiteral("sender_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("receiver_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("msg_type"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("content"), ColumnType::Text},
        {QStringLiteral("payload"), ColumnType::Json, ColumnDefault::EmptyObject, false},
        {QStringLiteral("mtime"), ColumnType::Timestamp, ColumnDefault::Now, false},
    };
    // Keyed with the sender, as every table users write: no id of another user's messages can
    // collide with (and so reveal or block) the caller's own.
    t.key = {QStringLiteral("sender_id"), QStringLiteral("id")};
    t.ownerColumn = QStringLiteral("sender_id");
    t.synced = true;
    t.sequenceUsers = {QStringLiteral("sender_id"), QStringLiteral("receiver_id")};
    t.read = ReadRule::Custom;
    t.canRead = [](const AccessContext &ctx, const Json &row) {
        return ctx.caller.isSignedIn() &&
               (jsonString(row, "sender_id") == ctx.caller.userId || jsonString(row, "receiver_id") == ctx.caller.userId);
    };
    t.readScope = [](const Caller &caller) -> std::optional<SqlClause> {
        if (!caller.isSignedIn()) return std::nullopt;
        const std::string m = RowStore::sqlName(kMessages);
        return SqlClause{m + ".\"sender_id\" = ? OR " + m + ".\"receiver_id\" = ?", {toStd(caller.userId), toStd(caller.userId)}};
    };
    // Only between friends: a stranger, a deleted friend or someone the receiver deleted can
    // neither send nor turn an old message to a new receiver.
    t.write = WriteRule::Custom;
    t.canWrite = [](const AccessContext &ctx, const Json &row) {
        const QString sender = jsonString(row, "sender_id");
        return ctx.caller.isSignedIn() && sender == ctx.caller.userId && areFriends(ctx.rows, sender, jsonString(row, "receiver_id"));
    };
    t.check = checkMessageSize;
    // A message is always from the one who writes it.
    t.stampWrite = [](const Caller &caller, Json &row) {
        row["sender_id"] = caller.userId.isEmpty() ? Json() : Json(toStd(caller.userId));
        row["mtime"] = toStd(timestampNow());
    };
    schema.tables.add(std::move(t));
}

/// An attachment lies in its sender's folder; the receiver of a message naming it (its payload's
/// "object_path") reads it too, so an expired link can be signed again. A recalled message
/// (removed, or marked deleted) names it no more: the receiver's links to it end with it.
bool receivesAttachment(const AccessContext &ctx, const QString &path) {
    if (!ctx.caller.isSignedIn()) return false;
    if (path.section(u'/', 0, 0) == ctx.caller.userId) return true;
    const TableSpec *messages = ctx.rows.tables().find(kMessages);
    const SqlClause where{"\"receiver_id\" = ? AND \"sender_id\" = ? AND \"deleted_at\" IS NULL AND "
                          "json_extract(\"payload\", '$.object_path') = ?",
                          {toStd(ctx.caller.userId), toStd(path.section(u'/', 0, 0)), toStd(path)}};
    return ctx.rows.count(*messages, where) > 0;
}

}  // namespace

void registerFriendChatTables(const Schema &schema) {
    registerFriendships(schema);
    registerMessages(schema);
    schema.addBucket(BucketSpec{QStringLiteral("friend-attachments"), false, receivesAttachment, {}});
}

}  // namespace tl::backend

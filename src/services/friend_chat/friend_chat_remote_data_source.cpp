/*
 * Turns friend chat calls into backend requests and the JSON answers into typed rows. Writes are
 * upserts on a key, so repeating one lands on the same row, and their result is parsed from the
 * row the backend returns. The two pulls read one page upward from a sequence cursor held by the
 * caller, while the friend id listing pages through to the end by itself. Attachments go another
 * way: upload first, then a signing step that begins with a path check.
 */
#include "services/friend_chat/friend_chat_remote_data_source.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

#include "services/supabase/backend_client.h"
#include "utils/json.h"
#include "utils/errors.h"

namespace tl {

// Reads the "token" query item as a JWT: three parts split by dots, of which the middle one is
// base64url JSON. Its "exp" claim counts seconds since 1970 in UTC, so 1700000000 gives 2023-11-14
// 22:13:20. A link without a token yields one empty part and so nullopt.
std::optional<QDateTime> signedUrlExpiry(const QString &url) {
    const QString token = QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("token"));
    const QStringList parts = token.split(u'.');
    if (parts.size() != 3) return std::nullopt;
    const auto claims = parseJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding));
    // The token comes with the message: one without an expiry must not be read as if it had one.
    if (!claims || !claims->is_object() || !claims->contains("exp") || !(*claims)["exp"].is_number()) return std::nullopt;
    return QDateTime::fromSecsSinceEpoch((*claims)["exp"].get<qint64>(), Qt::UTC);
}

QCoro::Task<RemoteFriendMessageRow> FriendChatRemoteDataSourceSupabase::insertMessage(QString id, QString content, QString msgType,
                                                                                      Json payload, QString receiverId, QString senderId) {
    // Neither user_seq nor created_at is sent, yet fromJson requires both, so the row in the
    // answer has to carry them or the call throws.
    const Json row{{"id", toStd(id)},           {"sender_id", toStd(senderId)}, {"receiver_id", toStd(receiverId)},
                   {"msg_type", toStd(msgType)}, {"content", toStd(content)},   {"payload", std::move(payload)}};
    // On the message's own key: a message sent again is the one already stored, not a second.
    auto request = _client->from(QStringLiteral("fc_chat_messages")).upsert(row, QStringLiteral("sender_id,id")).single();
    const Json written = co_await std::move(request);
    co_return RemoteFriendMessageRow::fromJson(written);
}

QCoro::Task<RemoteFriendshipRow> FriendChatRemoteDataSourceSupabase::upsertFriendship(std::optional<QString> alias, QString friendId,
                                                                                      std::optional<Json> remarkInfo, QString status,
                                                                                      QString userId) {
    // The two optional values differ when absent: alias is sent as null, which clears a stored
    // one, while remark_info is left out of the row, so this write does not mention it.
    Json row{{"user_id", toStd(userId)}, {"friend_id", toStd(friendId)}, {"status", toStd(status)},
             {"alias", alias ? Json(toStd(*alias)) : Json()}};
    if (remarkInfo) row["remark_info"] = *remarkInfo;
    auto request = _client->from(QStringLiteral("fc_friendships")).upsert(row, QStringLiteral("user_id,friend_id")).single();
    const Json written = co_await std::move(request);
    co_return RemoteFriendshipRow::fromJson(written);
}

// Returns one page of at most pageSize rows with user_seq strictly above the cursor, in ascending
// order. With cursor 40 and rows 41 and 45, the next call should pass 45; passing 44 would fetch
// row 45 again. A malformed row makes fromJson throw, so a page arrives whole or not at all.
QCoro::Task<QList<RemoteFriendshipRow>> FriendChatRemoteDataSourceSupabase::pullFriendshipsSince(qint64 cursor, int, QString userId) {
    auto request = _client->from(QStringLiteral("fc_friendships"))
                       .select()
                       .eq(QStringLiteral("user_id"), toStd(userId))
                       .gt(QStringLiteral("user_seq"), cursor)
                       .order(QStringLiteral("user_seq"))
                       .limit(pageSize)
                       .execute();
    const Json rows = co_await std::move(request);
    QList<RemoteFriendshipRow> out;
    for (const Json &row : rows) out << RemoteFriendshipRow::fromJson(row);
    co_return out;
}

// This source can tell which friendships exist, so it returns a set even for a user without any,
// and never nullopt. An empty set therefore means "no friends", not "unknown".
QCoro::Task<std::optional<QSet<QString>>> FriendChatRemoteDataSourceSupabase::friendIdsOf(QString userId) {
    QSet<QString> ids;
    QString after;  // pages go by friend id: an answer holds a bounded number of rows
    for (;;) {
        QueryBuilder query = _client->from(QStringLiteral("fc_friendships"));
        query.select(QStringLiteral("friend_id")).eq(QStringLiteral("user_id"), toStd(userId));
        // The first request has no lower bound; later ones start strictly after the greatest id
        // seen so far.
        if (!after.isEmpty()) query.gt(QStringLiteral("friend_id"), toStd(after));
        auto request = query.order(QStringLiteral("friend_id")).limit(pageSize).execute();
        const Json rows = co_await std::move(request);
        QString last = after;
        for (const Json &row : rows.is_array() ? rows : Json::array()) {
            const QString id = jsonString(row, "friend_id");
            ids.insert(id);
            last = std::max(last, id);
        }
        // A page that brings no greater id ends the loop, as does an answer that is not an array.
        // With 700 friends the pages hold 500, 200 and 0 rows, so a short page still costs one
        // more request.
        if (last == after) break;
        after = last;
    }
    co_return ids;
}

// Sent and received messages share one user_seq cursor: the sender-or-receiver condition is
// combined with the cursor bound, so a single pull covers both directions.
QCoro::Task<QList<RemoteFriendMessageRow>> FriendChatRemoteDataSourceSupabase::pullMessagesSince(qint64 cursor, int, QString userId) {
    auto request = _client->from(QStringLiteral("fc_chat_messages"))
                       .select()
                       .orWhere({{QStringLiteral("sender_id"), QStringLiteral("eq"), toStd(userId)},
                                 {QStringLiteral("receiver_id"), QStringLiteral("eq"), toStd(userId)}})
                       .gt(QStringLiteral("user_seq"), cursor)
                       .order(QStringLiteral("user_seq"))
                       .limit(pageSize)
                       .execute();
    const Json rows = co_await std::move(request);
    QList<RemoteFriendMessageRow> out;
    for (const Json &row : rows) out << RemoteFriendMessageRow::fromJson(row);
    co_return out;
}

QCoro::Task<QList<RemoteUserRow>> FriendChatRemoteDataSourceSupabase::searchUsers(QString query) {
    const QString trimmed = query.trimmed();
    // A blank query returns here without asking the backend.
    if (trimmed.isEmpty()) co_return {};
    auto call = _client->rpc(QStringLiteral("search_users_by_query"), Json{{"p_query", toStd(trimmed)}});
    const Json rows = co_await std::move(call);
    QList<RemoteUserRow> out;
    if (rows.is_array())
        for (const Json &row : rows) out << RemoteUserRow::fromJson(row);
    co_return out;
}

// Not virtual, so the path check runs ahead of whichever signUrl a subclass supplies. Whole
// segments are compared: "u1/a..b.jpg" passes, while "u1/../x" and an empty path throw.
QCoro::Task<QString> FriendAttachmentRemoteDataSource::createSignedUrl(QString objectPath) {
    // The path comes with a friend's message and becomes part of the signing request's address:
    // a "." or ".." segment would turn that request, made with the user's session, to another
    // endpoint of the backend.
    const QStringList segments = objectPath.split(u'/');
    if (objectPath.isEmpty() || std::any_of(segments.begin(), segments.end(), [](const QString &s) { return s == u"." || s == u".."; }))
        throw StateError(QStringLiteral("not an attachment's path: ") + objectPath);
    auto sign = signUrl(objectPath, _linkLifetime);
    co_return co_await std::move(sign);
}

// The upload has to finish before signing, since the link is for the stored object. If signing
// fails, the object is already there, and createSignedUrl alone can fetch its link later.
QCoro::Task<FriendAttachmentUploadResult> FriendAttachmentRemoteDataSourceSupabase::uploadBytesAndSign(QByteArray bytes, QString contentType,
                                                                                                       QString objectPath) {
    auto upload = _client->uploadObject(bucket, objectPath, bytes, contentType, QStringLiteral("3600"), false);
    co_await std::move(upload);
    auto link = createSignedUrl(objectPath);
    const QString url = co_await std::move(link);
    co_return FriendAttachmentUploadResult{objectPath, url};
}

QCoro::Task<QString> FriendAttachmentRemoteDataSourceSupabase::signUrl(QString objectPath, int expiresInSeconds) {
    auto sign = _client->createSignedUrl(bucket, objectPath, expiresInSeconds);
    const QString url = co_await std::move(sign);
    // An empty answer becomes an error, so callers never receive an empty link as if it were
    // usable.
    if (url.isEmpty()) throw StateError(QStringLiteral("no signed link for ") + objectPath);
    co_return url;
}

}  // namespace tl

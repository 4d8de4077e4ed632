// The friend chat's tables and bucket with two (and three) real users: a request reaches the
// other user's row, only the answer to a request makes a friendship, a deletion holds against
// the deleted user's requests, nobody writes another user's rows or sends as someone else,
// messages pass only between friends and keep to their size, a message is numbered after both
// users' cursors, and an attachment is readable by the receiver of the message that names it.
#include <gtest/gtest.h>

#include <QDateTime>

#include <functional>

#include "support/backend_service_fixture.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

struct User {
    QString id;
    QString token;
};

class FriendChatTablesTest : public test::BackendServiceFixture {
protected:
    HttpResponse call(const QByteArray &method, const QString &pathAndQuery, const Json &body, const QString &token,
                      const QByteArray &prefer = "return=representation") {
        HttpRequest r = request(method, pathAndQuery, body.is_null() ? QByteArray() : jsonBytes(body), token);
        if (!body.is_null()) r.headers.insert("content-type", "application/json");
        if (!prefer.isEmpty()) r.headers.insert("prefer", prefer);
        return handle(r);
    }

    User signUp(const char *email) {
        const auto r = call("POST", "/auth/v1/signup", Json{{"email", email}, {"password", "password-1"}}, {}, {});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        const Json j = r.jsonBody();
        return {jsonString(j["user"], "id"), jsonString(j, "access_token")};
    }

    /// The client's friendship write: an upsert of the caller's row.
    HttpResponse upsertFriendship(const User &as, const QString &userId, const QString &friendId, const char *status,
                                  const Json &extra = Json::object()) {
        Json row{{"user_id", toStd(userId)}, {"friend_id", toStd(friendId)}, {"status", status}};
        row.update(extra);
        return call("POST", QStringLiteral("/rest/v1/fc_friendships?on_conflict=user_id,friend_id"), row, as.token,
                    "return=representation,resolution=merge-duplicates");
    }

    Json rowsOf(const User &as, const QString &table, const QString &query = {}) {
        const auto r = call("GET", QStringLiteral("/rest/v1/%1?%2").arg(table, query), Json(), as.token, {});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.jsonBody();
    }

    Json friendship(const User &as, const QString &friendId) {
        const Json rows = rowsOf(as, QStringLiteral("fc_friendships"), QStringLiteral("friend_id=eq.") + friendId);
        return rows.size() == 1 ? rows[0] : Json();
    }

    /// A request of `a` that `b` accepts.
    void befriend(const User &a, const User &b) {
        ASSERT_EQ(upsertFriendship(a, a.id, b.id, "pending_sent").status, 201);
        ASSERT_EQ(upsertFriendship(b, b.id, a.id, "accepted").status, 201);
    }

    HttpResponse sendText(const User &from, const QString &to, const QString &text) {
        return call("POST", QStringLiteral("/rest/v1/fc_chat_messages"),
                    Json{{"receiver_id", toStd(to)}, {"msg_type", "text"}, {"content", toStd(text)}}, from.token);
    }
};

// A request to an id that is no user's makes no row in that id's name: such a row would be
// nobody's, beyond every account deletion and every quota. The sender keeps its own row, and
// may still remove it.
TEST_F(FriendChatTablesTest, ARequestToNoUserMakesNoRowInItsName) {
    const User a = signUp("a@example.com"), gone = signUp("gone@example.com");
    ASSERT_EQ(call("POST", QStringLiteral("/functions/v1/delete-account"), Json::object(), gone.token, {}).status, 200);
    const TableSpec &friendships = *service->tables().find(QStringLiteral("fc_friendships"));
    const struct {
        const char *what;
        QString id;
    } cases[] = {
        {"an id that never was a user's", QStringLiteral("0b5c2a61-0d5e-4e8e-9d31-6f7f1c0e9a55")},
        {"a user who deleted the account", gone.id},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upsertFriendship(a, a.id, c.id, "pending_sent").status, 201);
        EXPECT_EQ(jsonString(friendship(a, c.id), "status"), "pending_sent");
        EXPECT_TRUE(service->rows().scan(friendships, c.id).empty());
        EXPECT_EQ(call("DELETE", QStringLiteral("/rest/v1/fc_friendships?friend_id=eq.") + c.id, Json(), a.token, {}).status, 204);
        EXPECT_TRUE(friendship(a, c.id).is_null());
    }
}

// A deleted account leaves no friend holding it: the friends' rows about it go with it, so a new
// account of the same name is a new person in their lists, not a second entry beside a ghost.
TEST_F(FriendChatTablesTest, ADeletedAccountLeavesNoRowAboutItInItsFriendsLists) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com"), gone = signUp("gone@example.com");
    befriend(a, gone);
    ASSERT_EQ(upsertFriendship(b, b.id, gone.id, "pending_sent").status, 201);
    befriend(a, b);
    ASSERT_EQ(call("POST", QStringLiteral("/functions/v1/delete-account"), Json::object(), gone.token, {}).status, 200);
    EXPECT_TRUE(friendship(a, gone.id).is_null());
    EXPECT_TRUE(friendship(b, gone.id).is_null());
    EXPECT_EQ(jsonString(friendship(a, b.id), "status"), "accepted") << "the other friendships stay";
}

TEST_F(FriendChatTablesTest, ARequestReachesTheReceiverAndOnlyItsAnswerMakesAFriendship) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com"), c = signUp("c@example.com");

    const auto sent = upsertFriendship(a, a.id, b.id, "pending_sent", Json{{"alias", "Bee"}, {"remark_info", {{"requestMessage", " hi "}, {"verifyMessage", " hi "}, {"memo", "met at work"}}}});
    ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
    const Json received = friendship(b, a.id);
    EXPECT_EQ(jsonString(received, "status"), "pending_received");
    // The receiver's row carries the request's greeting, and none of the sender's private alias
    // and remark.
    EXPECT_TRUE(received.value("alias", Json()).is_null());
    EXPECT_EQ(received.value("remark_info", Json()), (Json{{"requestMessage", "hi"}}));
    EXPECT_TRUE(received.value("user_seq", Json()).is_number_integer());
    EXPECT_FALSE(jsonString(received, "mtime").isEmpty());

    // Writes nobody may make: another user's row (either user's), a friendship nobody asked for,
    // a request nobody sent, a status that does not exist, oneself as friend.
    const struct {
        const char *what;
        const User &as;
        QString userId, friendId;
        const char *status;
        int httpStatus;
    } refused[] = {
        {"A accepts on B's row", a, b.id, a.id, "accepted", 403},
        {"C writes A's row", c, a.id, b.id, "blocked", 403},
        {"C accepts A, who never asked", c, c.id, a.id, "accepted", 403},
        {"A accepts B before B answered", a, a.id, b.id, "accepted", 403},
        {"C claims a request from A", c, c.id, a.id, "pending_received", 403},
        {"an unknown status", a, a.id, c.id, "friends", 403},
        {"oneself", a, a.id, a.id, "pending_sent", 400},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(upsertFriendship(r.as, r.userId, r.friendId, r.status).status, r.httpStatus);
    }
    EXPECT_EQ(jsonString(friendship(b, a.id), "status"), "pending_received");
    EXPECT_TRUE(rowsOf(c, QStringLiteral("fc_friendships")).empty());

    // The receiver keeps its received request while changing its own remark.
    EXPECT_EQ(upsertFriendship(b, b.id, a.id, "pending_received", Json{{"alias", "Ay"}}).status, 201);
    const Json accepted = upsertFriendship(b, b.id, a.id, "accepted").jsonBody();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(jsonString(accepted[0], "status"), "accepted");
    EXPECT_EQ(jsonString(friendship(a, b.id), "status"), "accepted");
    EXPECT_EQ(jsonString(friendship(a, b.id), "alias"), "Bee");
    // A friendship that stands may be written again (a new remark keeps the status).
    EXPECT_EQ(upsertFriendship(a, a.id, b.id, "accepted", Json{{"alias", "B2"}}).status, 201);

    // A deletion is the deleter's own: the other row stays; a new request reaches it again.
    EXPECT_EQ(upsertFriendship(a, a.id, b.id, "blocked").status, 201);
    EXPECT_EQ(jsonString(friendship(b, a.id), "status"), "accepted");
    const Json before = friendship(b, a.id);
    EXPECT_EQ(upsertFriendship(a, a.id, b.id, "pending_sent").status, 201);
    const Json again = friendship(b, a.id);
    EXPECT_EQ(jsonString(again, "status"), "pending_received");
    EXPECT_GT(again["user_seq"].get<qint64>(), before["user_seq"].get<qint64>());
    EXPECT_EQ(jsonString(again, "alias"), "Ay");
}

TEST_F(FriendChatTablesTest, AMessageIsTheCallersReadByBothAndNumberedAfterBothCursors) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com"), c = signUp("c@example.com");
    // B's own counter runs ahead of A's: B's pull must still see A's message after B's cursor.
    for (const User *u : {&a, &c}) ASSERT_EQ(upsertFriendship(b, b.id, u->id, "pending_sent").status, 201);
    ASSERT_EQ(upsertFriendship(a, a.id, b.id, "accepted").status, 201);
    const qint64 bCursor = rowsOf(b, QStringLiteral("fc_friendships"), QStringLiteral("order=user_seq.desc&limit=1"))[0]["user_seq"].get<qint64>();

    const auto sent = call("POST", QStringLiteral("/rest/v1/fc_chat_messages"),
                           Json{{"sender_id", toStd(c.id)}, {"receiver_id", toStd(b.id)}, {"msg_type", "text"}, {"content", "hello"}},
                           a.token);
    ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
    const Json message = sent.jsonBody()[0];
    EXPECT_EQ(jsonString(message, "sender_id"), a.id);
    EXPECT_EQ(message.value("payload", Json()), Json::object());
    EXPECT_GT(message["user_seq"].get<qint64>(), bCursor);

    const QString pull = QStringLiteral("or=(sender_id.eq.%1,receiver_id.eq.%1)&user_seq=gt.%2&order=user_seq.asc");
    const Json forB = rowsOf(b, QStringLiteral("fc_chat_messages"), pull.arg(b.id).arg(bCursor));
    ASSERT_EQ(forB.size(), 1u);
    EXPECT_EQ(jsonString(forB[0], "content"), "hello");
    EXPECT_EQ(rowsOf(a, QStringLiteral("fc_chat_messages"), pull.arg(a.id).arg(0)).size(), 1u);
    EXPECT_TRUE(rowsOf(c, QStringLiteral("fc_chat_messages")).empty());

    // The receiver cannot change or remove what it was sent.
    const QString byId = QStringLiteral("/rest/v1/fc_chat_messages?id=eq.") + jsonString(message, "id");
    call("PATCH", byId, Json{{"content", "changed"}}, b.token);
    call("DELETE", byId, Json(), b.token);
    const Json kept = rowsOf(a, QStringLiteral("fc_chat_messages"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(jsonString(kept[0], "content"), "hello");
}

TEST_F(FriendChatTablesTest, TheReceiverOfAMessageReadsTheAttachmentItNames) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com"), c = signUp("c@example.com");
    const QString path = a.id + QStringLiteral("/photo.jpg");
    auto upload = [&](const User &as, const QString &objectPath) {
        HttpRequest r = request("POST", QStringLiteral("/storage/v1/object/friend-attachments/") + objectPath, "jpeg-bytes", as.token);
        r.headers.insert("content-type", "image/jpeg");
        return handle(r).status;
    };
    auto sign = [&](const User &as, const QString &objectPath) {
        return call("POST", QStringLiteral("/storage/v1/object/sign/friend-attachments/") + objectPath, Json{{"expiresIn", 60}}, as.token, {});
    };
    auto send = [&](const User &from, const User &to, const QString &objectPath) {
        const Json m{{"receiver_id", toStd(to.id)}, {"msg_type", "image"}, {"content", "x"}, {"payload", {{"object_path", toStd(objectPath)}}}};
        ASSERT_EQ(call("POST", QStringLiteral("/rest/v1/fc_chat_messages"), m, from.token).status, 201);
    };
    ASSERT_NO_FATAL_FAILURE(befriend(a, b));
    ASSERT_NO_FATAL_FAILURE(befriend(c, b));
    ASSERT_EQ(upload(a, path), 200);
    EXPECT_NE(upload(b, a.id + QStringLiteral("/planted.jpg")), 200);
    EXPECT_EQ(sign(b, path).status, 404);

    send(a, b, path);
    const auto signedLink = sign(b, path);
    ASSERT_EQ(signedLink.status, 200) << signedLink.body.toStdString();
    const auto download = call("GET", QStringLiteral("/storage/v1") + jsonString(signedLink.jsonBody(), "signedURL"), Json(), {}, {});
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "jpeg-bytes");

    // A message naming somebody else's object gives its receiver nothing: C, sending to B,
    // cannot open A's object to B's account, nor B to C's.
    send(c, b, path);
    send(b, c, path);
    EXPECT_EQ(sign(c, path).status, 404);
}

TEST_F(FriendChatTablesTest, AGreetingIsShortAndARequestSentAgainSoonReachesNobodyAnew) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com");
    const struct {
        const char *what;
        Json remark;
        int status;
    } greetings[] = {
        {"the app's 50 characters", Json{{"requestMessage", std::string(50, 'h')}}, 201},
        {"200 characters (emoji count once)", Json{{"requestMessage", std::string(199, 'h') + "\xF0\x9F\x98\x80"}}, 201},
        {"201 characters", Json{{"requestMessage", std::string(201, 'h')}}, 400},
        {"an old client's 500,000 characters", Json{{"verifyMessage", std::string(500000, 'h')}}, 400},
        {"a remark above 64 KiB", Json{{"memo", std::string(70000, 'm')}}, 400},
    };
    for (const auto &g : greetings) {
        SCOPED_TRACE(g.what);
        const auto r = upsertFriendship(a, a.id, b.id, "pending_sent", Json{{"remark_info", g.remark}});
        EXPECT_EQ(r.status, g.status) << r.body.left(300).toStdString();
        if (g.status == 400) { EXPECT_EQ(jsonString(r.jsonBody(), "code"), "23514"); }
    }
    // The first request reached B; asking again and again (deleting in between, too) within the
    // hour leaves B's request as it came, greeting and time.
    const Json first = friendship(b, a.id);
    ASSERT_EQ(jsonString(first, "status"), "pending_received");
    for (const char *status : {"pending_sent", "blocked", "pending_sent"}) {
        SCOPED_TRACE(status);
        ASSERT_EQ(upsertFriendship(a, a.id, b.id, status, Json{{"remark_info", {{"requestMessage", "again!"}}}}).status, 201);
        const Json now = friendship(b, a.id);
        EXPECT_EQ(jsonString(now, "mtime"), jsonString(first, "mtime"));
        EXPECT_EQ(now.value("remark_info", Json()), first.value("remark_info", Json()));
    }
    // An hour later a request reaches B anew.
    Json older = first;
    older["mtime"] = toStd(timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() - 61 * 60 * 1000));
    const TableSpec *friendships = service->tables().find(QStringLiteral("fc_friendships"));
    service->rows().write(*friendships, older, std::optional<Json>(first), false);
    ASSERT_EQ(upsertFriendship(a, a.id, b.id, "pending_sent", Json{{"remark_info", {{"requestMessage", "later"}}}}).status, 201);
    const Json later = friendship(b, a.id);
    EXPECT_GT(jsonString(later, "mtime"), jsonString(first, "mtime"));
    EXPECT_EQ(later.value("remark_info", Json()), (Json{{"requestMessage", "later"}}));
}

TEST_F(FriendChatTablesTest, ARecalledMessageEndsTheLinksItsReceiverSigned) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com");
    ASSERT_NO_FATAL_FAILURE(befriend(a, b));
    auto upload = [&](const QString &objectPath) {
        HttpRequest r = request("POST", QStringLiteral("/storage/v1/object/friend-attachments/") + objectPath, "jpeg-bytes", a.token);
        r.headers.insert("content-type", "image/jpeg");
        return handle(r).status;
    };
    auto linkOf = [&](const User &as, const QString &objectPath) {
        const auto r = call("POST", QStringLiteral("/storage/v1/object/sign/friend-attachments/") + objectPath, Json{{"expiresIn", 3600}},
                            as.token, {});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return QStringLiteral("/storage/v1") + jsonString(r.jsonBody(), "signedURL");
    };
    auto served = [&](const QString &link) { return call("GET", link, Json(), {}, {}).status; };
    // A recall as the app may make it: the message removed, or marked deleted.
    const struct {
        const char *what;
        std::function<int(const QString &messageId)> recall;
    } recalls[] = {
        {"removed", [&](const QString &id) { return call("DELETE", "/rest/v1/fc_chat_messages?id=eq." + id, Json(), a.token, {}).status; }},
        {"marked deleted",
         [&](const QString &id) {
             return call("PATCH", "/rest/v1/fc_chat_messages?id=eq." + id, Json{{"deleted_at", toStd(timestampNow())}}, a.token, {}).status;
         }},
    };
    int n = 0;
    for (const auto &c : recalls) {
        SCOPED_TRACE(c.what);
        const QString path = a.id + QStringLiteral("/photo%1.jpg").arg(++n);
        ASSERT_EQ(upload(path), 200);
        const Json m{{"receiver_id", toStd(b.id)}, {"msg_type", "image"}, {"content", "x"}, {"payload", {{"object_path", toStd(path)}}}};
        const auto sent = call("POST", QStringLiteral("/rest/v1/fc_chat_messages"), m, a.token);
        ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
        const QString receiverLink = linkOf(b, path), senderLink = linkOf(a, path);
        ASSERT_EQ(served(receiverLink), 200);
        const int recalled = c.recall(jsonString(sent.jsonBody()[0], "id"));
        ASSERT_TRUE(recalled == 200 || recalled == 204) << recalled;
        EXPECT_EQ(served(receiverLink), 400);
        EXPECT_EQ(served(senderLink), 200);  // the sender's own object
    }
}

TEST_F(FriendChatTablesTest, ADeletionHoldsAgainstTheDeletedUsersRequestsUntilItsOwnerAsksAgain) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com");
    ASSERT_NO_FATAL_FAILURE(befriend(a, b));
    ASSERT_EQ(upsertFriendship(a, a.id, b.id, "blocked").status, 201);

    // Whatever the deleted user writes on its own row, the deleter's row stays deleted.
    for (const char *status : {"pending_sent", "accepted", "pending_sent"}) {
        SCOPED_TRACE(status);
        upsertFriendship(b, b.id, a.id, status);
        EXPECT_EQ(jsonString(friendship(a, b.id), "status"), "blocked");
        EXPECT_EQ(sendText(b, a.id, QStringLiteral("still there?")).status, 403);
    }
    EXPECT_TRUE(rowsOf(a, QStringLiteral("fc_chat_messages")).empty());

    // The deleter asking again lifts it: the request reaches the other, whose answer makes both
    // friends, and messages pass again.
    ASSERT_EQ(upsertFriendship(a, a.id, b.id, "pending_sent").status, 201);
    EXPECT_EQ(jsonString(friendship(b, a.id), "status"), "pending_received");
    ASSERT_EQ(upsertFriendship(b, b.id, a.id, "accepted").status, 201);
    EXPECT_EQ(jsonString(friendship(a, b.id), "status"), "accepted");
    EXPECT_EQ(sendText(b, a.id, QStringLiteral("back again")).status, 201);
    EXPECT_EQ(rowsOf(a, QStringLiteral("fc_chat_messages")).size(), 1u);
}

TEST_F(FriendChatTablesTest, MessagesPassOnlyBetweenFriendsAndKeepToTheirSize) {
    const User a = signUp("a@example.com"), b = signUp("b@example.com"), c = signUp("c@example.com"),
               d = signUp("d@example.com"), e = signUp("e@example.com");
    ASSERT_NO_FATAL_FAILURE(befriend(a, b));
    ASSERT_NO_FATAL_FAILURE(befriend(a, e));
    ASSERT_EQ(upsertFriendship(a, a.id, c.id, "pending_sent").status, 201);  // asked, not answered
    ASSERT_NO_FATAL_FAILURE(befriend(a, d));
    ASSERT_EQ(upsertFriendship(d, d.id, a.id, "blocked").status, 201);       // d deleted a
    ASSERT_EQ(sendText(a, e.id, QStringLiteral("before")).status, 201);
    ASSERT_EQ(upsertFriendship(a, a.id, e.id, "blocked").status, 201);       // a deleted e
    const QString toB = jsonString(sendText(a, b.id, QStringLiteral("for b")).jsonBody()[0], "id");
    ASSERT_FALSE(toB.isEmpty());

    auto message = [](const QString &to, const QString &content, const Json &payload = Json::object(), const char *type = "text") {
        return Json{{"receiver_id", toStd(to)}, {"msg_type", type}, {"content", toStd(content)}, {"payload", payload}};
    };
    const QString atCap(64 * 1024, u'x');
    const struct {
        const char *what;
        QByteArray method;
        QString path;
        Json body;
        int status;
    } requests[] = {
        {"to a stranger", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(QStringLiteral("00000000-0000-4000-8000-000000000001"), "hi"), 403},
        {"to someone who has not answered", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(c.id, "hi"), 403},
        {"to a friend who deleted the sender", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(d.id, "hi"), 403},
        {"to a friend the sender deleted", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(e.id, "hi"), 403},
        {"a message turned to someone who has not answered", "PATCH", QStringLiteral("/rest/v1/fc_chat_messages?id=eq.") + toB,
         Json{{"receiver_id", toStd(c.id)}}, 403},
        {"a text above 64 KiB", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(b.id, atCap + u'x'), 400},
        {"a text of 1 MiB", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(b.id, QString(1024 * 1024, u'y')), 400},
        {"a payload above 4 KiB", "POST", QStringLiteral("/rest/v1/fc_chat_messages"),
         message(b.id, "x", Json{{"object_path", std::string(4096, 'p')}}, "image"), 400},
        {"a long kind", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(b.id, "x", Json::object(), "textttttttttttttttttttttttttttttt"), 400},
        {"a body above the request limit", "POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(b.id, QString(9 * 1024 * 1024, u'z')), 413},
    };
    int delivered = 1;
    for (const auto &r : requests) {
        SCOPED_TRACE(r.what);
        const auto refused = call(r.method, r.path, r.body, a.token);
        EXPECT_EQ(refused.status, r.status) << refused.body.left(300).toStdString();
        // The next ordinary message still goes through.
        EXPECT_EQ(call("POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(b.id, "next"), a.token).status, 201);
        ++delivered;
    }
    EXPECT_EQ(call("POST", QStringLiteral("/rest/v1/fc_chat_messages"), message(b.id, atCap), a.token).status, 201) << "exactly 64 KiB";
    ++delivered;

    EXPECT_EQ(rowsOf(b, QStringLiteral("fc_chat_messages")).size(), size_t(delivered));
    for (const User *u : {&c, &d}) EXPECT_TRUE(rowsOf(*u, QStringLiteral("fc_chat_messages")).empty());
    const Json old = rowsOf(e, QStringLiteral("fc_chat_messages"));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(jsonString(old[0], "receiver_id"), e.id);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

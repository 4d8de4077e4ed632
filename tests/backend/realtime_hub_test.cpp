#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QWebSocket>

#include <algorithm>

#include "support/backend_service_fixture.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

// Row changes reach realtime subscribers over a real WebSocket, filtered by table, event,
// column value and the subscriber's right to read the row.
class RealtimeHubTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BackendServiceFixture::SetUp());
        test::registerNotes(*service, {{QStringLiteral("n"), ColumnType::Integer}});
        ASSERT_NO_FATAL_FAILURE(listen());
    }

    HttpResponse call(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body, const QString &token) {
        HttpRequest r = request(method, pathAndQuery, body, token);
        r.headers.insert("prefer", "return=representation");
        return handle(r);
    }

    std::pair<QString, QString> signUp(const QString &email) {
        const auto r = call("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {});
        return {jsonString(r.jsonBody()["user"], "id"), jsonString(r.jsonBody(), "access_token")};
    }

    std::unique_ptr<QWebSocket> connectSocket(const QString &apiKey, std::vector<Json> *inbox) {
        return test::openRealtimeSocket(port, apiKey, QStringLiteral("1.0.0"),
                                        [inbox](const QString &text) { inbox->push_back(Json::parse(text.toStdString())); });
    }

    static void push(QWebSocket &s, const QString &topic, const QString &event, const Json &payload, const QString &ref) {
        s.sendTextMessage(QString::fromStdString(
            Json{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", ref}}.dump()));
    }

    static const Json *replyTo(const std::vector<Json> &inbox, const QString &ref) {
        for (const auto &m : inbox)
            if (jsonString(m, "event") == "phx_reply" && jsonString(m, "ref") == ref) return &m;
        return nullptr;
    }

};

TEST_F(RealtimeHubTest, DeliversOnlyMatchingReadableChanges) {
    const auto [aId, aToken] = signUp("a@example.com");
    const auto [bId, bToken] = signUp("b@example.com");
    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));

    push(*socket, "phoenix", "heartbeat", Json::object(), "1");
    const Json binding = {{"event", "*"}, {"schema", "public"}, {"table", "notes"}, {"filter", "n=eq.7"}};
    push(*socket, "realtime:notes", "phx_join",
         {{"config", {{"postgres_changes", Json::array({binding})}}}, {"access_token", aToken}}, "2");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "2") != nullptr; }));
    ASSERT_TRUE(replyTo(inbox, "1"));
    const Json &joined = *replyTo(inbox, "2");
    ASSERT_EQ(joined["payload"]["status"], "ok") << joined.dump();
    const Json echoed = joined["payload"]["response"]["postgres_changes"][0];
    EXPECT_EQ(echoed["table"], "notes");
    EXPECT_EQ(echoed["filter"], "n=eq.7");
    const qint64 bindingId = echoed["id"].get<qint64>();

    call("POST", "/rest/v1/notes", R"({"n":7})", bToken);               // another user's row
    call("POST", "/rest/v1/notes", R"({"n":8})", aToken);               // filtered out
    const QString id = jsonString(call("POST", "/rest/v1/notes", R"({"n":7})", aToken).jsonBody()[0], "id");
    call("PATCH", "/rest/v1/notes?id=eq." + id, R"({"n":7})", aToken);
    call("DELETE", "/rest/v1/notes?id=eq." + id, {}, aToken);

    auto changes = [&inbox] {
        std::vector<Json> out;
        for (const auto &m : inbox)
            if (jsonString(m, "event") == "postgres_changes") out.push_back(m["payload"]);
        return out;
    };
    ASSERT_TRUE(test::spinUntil([&] { return changes().size() >= 3; }));
    test::spin(100);
    const auto got = changes();
    ASSERT_EQ(got.size(), 3u);
    const char *types[] = {"INSERT", "UPDATE", "DELETE"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(got[i]["ids"], Json::array({bindingId}));
        EXPECT_EQ(got[i]["data"]["type"], types[i]);
        EXPECT_EQ(got[i]["data"]["table"], "notes");
        const Json &row = i == 2 ? got[i]["data"]["old_record"] : got[i]["data"]["record"];
        EXPECT_EQ(jsonString(row, "id"), id);
        EXPECT_EQ(jsonString(row, "user_id"), aId);
    }
}

TEST_F(RealtimeHubTest, TokenUpdatesDecideWhatTheSubscriberSees) {
    const auto [aId, aToken] = signUp("a@example.com");
    const QString otherSession = jsonString(
        call("POST", "/auth/v1/token?grant_type=password", jsonBytes(Json{{"email", "a@example.com"}, {"password", "password-1"}}), {})
            .jsonBody(),
        "access_token");
    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    const Json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}};
    push(*socket, "realtime:n", "phx_join", {{"config", {{"postgres_changes", Json::array({binding})}}}}, "1");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "1") != nullptr; }));
    auto inserts = [&inbox] {
        return std::count_if(inbox.begin(), inbox.end(), [](const Json &m) { return jsonString(m, "event") == "postgres_changes"; });
    };

    call("POST", "/rest/v1/notes", R"({"n":1})", otherSession);   // anonymous subscribers read no notes
    push(*socket, "realtime:n", "access_token", {{"access_token", aToken}}, "2");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "2") != nullptr; }));
    EXPECT_EQ((*replyTo(inbox, "2"))["payload"]["status"], "ok");
    call("POST", "/rest/v1/notes", R"({"n":2})", otherSession);
    ASSERT_TRUE(test::spinUntil([&] { return inserts() == 1; }));

    // Signing out ends the subscriber's session: its rows stop flowing.
    call("POST", "/auth/v1/logout?scope=local", {}, aToken);
    call("POST", "/rest/v1/notes", R"({"n":3})", otherSession);
    test::spin(150);
    EXPECT_EQ(inserts(), 1);
}

TEST_F(RealtimeHubTest, RefusesBadKeysTokensAndBindings) {
    const auto [aId, aToken] = signUp("a@example.com");
    std::vector<Json> refusedInbox;
    auto refused = connectSocket(QStringLiteral("guessed"), &refusedInbox);
    EXPECT_TRUE(test::spinUntil([&] { return refused->state() == QAbstractSocket::UnconnectedState; }));

    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    const auto claims = verifyJwt(aToken, service->keys().jwtSecret, QDateTime::currentSecsSinceEpoch());
    Json old = *claims;
    old["exp"] = QDateTime::currentSecsSinceEpoch() - 1;
    const struct {
        const char *ref;
        Json payload;
    } joins[] = {
        {"1", {{"config", {{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "nope"}}})}}}}},
        {"2", {{"config", {{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "notes"}, {"filter", "secret=eq.1"}}})}}}}},
        {"3", {{"config", Json::object()}, {"access_token", signJwt(old, service->keys().jwtSecret)}}},
    };
    for (const auto &j : joins) push(*socket, QStringLiteral("realtime:t") + j.ref, "phx_join", j.payload, j.ref);
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "1") && replyTo(inbox, "2") && replyTo(inbox, "3"); }));
    for (const auto &j : joins) {
        SCOPED_TRACE(j.ref);
        EXPECT_EQ((*replyTo(inbox, j.ref))["payload"]["status"], "error");
    }
}

TEST_F(RealtimeHubTest, RemoteControlChannelIsOnlyForItsOwnUser) {
    const auto [aId, aToken] = signUp("remote-a@example.com");
    const auto [bId, bToken] = signUp("remote-b@example.com");
    const QString topic = "realtime:remote:" + aId;
    struct Peer {
        std::vector<Json> inbox;
        std::unique_ptr<QWebSocket> socket;
    };
    Peer own, intruder, anonymous;
    own.socket = connectSocket(service->keys().publishableKey, &own.inbox);
    intruder.socket = connectSocket(service->keys().publishableKey, &intruder.inbox);
    anonymous.socket = connectSocket(service->keys().publishableKey, &anonymous.inbox);
    for (Peer *p : {&own, &intruder, &anonymous})
        ASSERT_TRUE(test::spinUntil([&] { return p->socket->state() == QAbstractSocket::ConnectedState; }));

    const Json config = {{"config", {{"broadcast", {{"self", false}}}, {"presence", {{"key", "dev"}}}, {"private", true}}}};
    Json withA = config, withB = config;
    withA["access_token"] = aToken;
    withB["access_token"] = bToken;
    push(*own.socket, topic, "phx_join", withA, "1");
    push(*intruder.socket, topic, "phx_join", withB, "1");
    push(*anonymous.socket, topic, "phx_join", config, "1");
    for (Peer *p : {&own, &intruder, &anonymous}) ASSERT_TRUE(test::spinUntil([&] { return replyTo(p->inbox, "1") != nullptr; }));
    EXPECT_EQ((*replyTo(own.inbox, "1"))["payload"]["status"], "ok");
    EXPECT_EQ((*replyTo(intruder.inbox, "1"))["payload"]["status"], "error") << "another user";
    EXPECT_EQ((*replyTo(anonymous.inbox, "1"))["payload"]["status"], "error") << "nobody signed in";

    // Refused joins neither hear the channel nor speak on it.
    push(*intruder.socket, topic, "broadcast", {{"type", "broadcast"}, {"event", "signal"}, {"payload", {{"type", "input"}}}}, "2");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(intruder.inbox, "2") != nullptr; }));
    EXPECT_EQ((*replyTo(intruder.inbox, "2"))["payload"]["status"], "error");

    // B's own channel stays open to B.
    push(*intruder.socket, "realtime:remote:" + bId, "phx_join", withB, "3");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(intruder.inbox, "3") != nullptr; }));
    EXPECT_EQ((*replyTo(intruder.inbox, "3"))["payload"]["status"], "ok");
    push(*intruder.socket, "realtime:remote:" + bId, "broadcast",
         {{"type", "broadcast"}, {"event", "signal"}, {"payload", {{"type", "input"}}}}, "4");
    test::spin(200);
    for (const Json &m : own.inbox) EXPECT_NE(jsonString(m, "event"), "broadcast") << m.dump();
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

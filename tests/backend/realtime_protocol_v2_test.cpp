// Realtime protocol 2.0.0 beside 1.0.0: array-framed messages, binary user broadcasts, and a
// row change delivered in the framing of each subscriber's protocol.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QWebSocket>

#include "support/backend_service_fixture.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

// Drives the realtime service over real WebSockets. Each test opens clients with a chosen protocol
// version, sends hand-built frames and spins until the callbacks have stored the awaited messages.
// A join has to be answered before a test triggers traffic for that topic, or the message could be
// sent before the subscription exists.
class RealtimeProtocolV2Test : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        // A fatal failure inside a called function only returns from that function. The macro
        // makes this one return too, so listen() never runs on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(BackendServiceFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(listen());
    }

    // What one socket has received, in arrival order. The callbacks hold a raw pointer to this
    // object, so it must keep its address while the socket lives, which is why open() hands it out
    // in a unique_ptr.
    struct Client {
        std::unique_ptr<QWebSocket> socket;
        std::vector<Json> texts;
        std::vector<QByteArray> binaries;
        bool closed = false;
    };
    // Returns once the socket is connected or has been closed, so a refused version ends the wait
    // as well and the caller tells the two apart by `closed`.
    std::unique_ptr<Client> open(const QString &vsn) {
        auto c = std::make_unique<Client>();
        Client *raw = c.get();
        raw->socket = test::openRealtimeSocket(port, service->keys().publishableKey, vsn,
                                               [raw](const QString &t) { raw->texts.push_back(Json::parse(t.toStdString())); });
        QObject::connect(raw->socket.get(), &QWebSocket::binaryMessageReceived, raw->socket.get(),
                         [raw](const QByteArray &b) { raw->binaries.push_back(b); });
        QObject::connect(raw->socket.get(), &QWebSocket::disconnected, raw->socket.get(), [raw] { raw->closed = true; });
        EXPECT_TRUE(test::spinUntil([raw] { return raw->socket->state() == QAbstractSocket::ConnectedState || raw->closed; }));
        return c;
    }
    // `joinRef` is Json rather than a string so that a heartbeat, which belongs to no channel, can
    // pass nullptr and send a JSON null in the first slot.
    static void pushArray(Client &c, const Json &joinRef, const QString &ref, const QString &topic, const QString &event,
                          const Json &payload) {
        c.socket->sendTextMessage(QString::fromStdString(Json::array({joinRef, toStd(ref), toStd(topic), toStd(event), payload}).dump()));
    }
    /// The array reply to `ref`, or null.
    static const Json *arrayReply(const Client &c, const QString &ref) {
        // The result points into `texts` and dangles once another message makes the vector grow.
        // Use it before spinning again, or copy it. The first match wins, so a reused ref finds
        // the older reply.
        for (const auto &m : c.texts)
            if (m.is_array() && m.size() == 5 && m[3] == "phx_reply" && m[1] == toStd(ref)) return &m;
        return nullptr;
    }

};

TEST_F(RealtimeProtocolV2Test, ArrayFramedJoinHeartbeatAndChangesBesideTheOldFraming) {
    auto v2 = open("2.0.0");
    auto v1 = open("1.0.0");
    const Json config{{"config", {{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "feature_flags"}}})}}}};
    pushArray(*v2, "1", "1", "realtime:flags", "phx_join", config);
    pushArray(*v2, nullptr, "2", "phoenix", "heartbeat", Json::object());
    v1->socket->sendTextMessage(QString::fromStdString(
        Json{{"topic", "realtime:flags"}, {"event", "phx_join"}, {"payload", config}, {"ref", "1"}, {"join_ref", "1"}}.dump()));
    ASSERT_TRUE(test::spinUntil([&] { return arrayReply(*v2, "1") && arrayReply(*v2, "2") && !v1->texts.empty(); }));
    // Copied, so later arrivals cannot invalidate it.
    const Json join = *arrayReply(*v2, "1");
    EXPECT_EQ(join[0], "1");
    EXPECT_EQ(join[2], "realtime:flags");
    EXPECT_EQ(join[4]["status"], "ok");
    EXPECT_EQ((*arrayReply(*v2, "2"))[2], "phoenix");
    EXPECT_TRUE(v1->texts.front().is_object());

    // One insert has to reach both clients, which joined the same topic with the same config and
    // differ only in framing.
    service->rows().insertAsService(QStringLiteral("feature_flags"), Json{{"key", "k1"}, {"value", 1}});
    // Finds the change payload in either framing: slot 4 of an array, or the "payload" member of
    // an object.
    auto changeIn = [](const Client &c) -> const Json * {
        for (const auto &m : c.texts) {
            if (m.is_array() && m.size() == 5 && m[3] == "postgres_changes") return &m[4];
            if (m.is_object() && m.value("event", "") == "postgres_changes") return &m["payload"];
        }
        return nullptr;
    };
    ASSERT_TRUE(test::spinUntil([&] { return changeIn(*v2) && changeIn(*v1); }));
    EXPECT_EQ((*changeIn(*v2))["data"]["record"]["key"], "k1");
    EXPECT_EQ((*changeIn(*v1))["data"]["record"]["key"], "k1");
}

TEST_F(RealtimeProtocolV2Test, BinaryUserBroadcastsReachOtherMembersOfTheTopic) {
    auto sender = open("2.0.0");
    auto receiver = open("2.0.0");
    for (auto *c : {sender.get(), receiver.get()}) pushArray(*c, "1", "1", "realtime:room", "phx_join", Json{{"config", Json::object()}});
    ASSERT_TRUE(test::spinUntil([&] { return arrayReply(*sender, "1") && arrayReply(*receiver, "1"); }));

    // kind 3, lengths of join_ref, ref, topic, event, metadata, the encoding, then the texts.
    auto frame = [](int encoding, const QByteArray &payload) {
        const QByteArray joinRef = "1", ref = "7", topic = "realtime:room", event = "wave";
        QByteArray f;
        f.append(char(3)).append(char(joinRef.size())).append(char(ref.size())).append(char(topic.size()));
        f.append(char(event.size())).append(char(0)).append(char(encoding));
        return f + joinRef + ref + topic + event + payload;
    };
    // Encoding 1 marks a JSON payload, which reaches the receiver as an ordinary text array and
    // not as a binary frame.
    sender->socket->sendBinaryMessage(frame(1, R"({"hello":"bob"})"));
    ASSERT_TRUE(test::spinUntil([&] {
        return std::any_of(receiver->texts.begin(), receiver->texts.end(), [](const Json &m) { return m.is_array() && m[3] == "broadcast"; });
    }));
    const auto json = std::find_if(receiver->texts.begin(), receiver->texts.end(), [](const Json &m) { return m.is_array() && m[3] == "broadcast"; });
    EXPECT_EQ((*json)[4]["event"], "wave");
    EXPECT_EQ((*json)[4]["payload"]["hello"], "bob");
    // The second frame reuses ref 7, so this acknowledgement is awaited before sending it;
    // afterwards the lookup would still find this one.
    ASSERT_TRUE(test::spinUntil([&] { return arrayReply(*sender, "7"); }));

    // Encoding 0 carries raw bytes. 0xfa is never valid UTF-8, so this payload could not pass
    // through a JSON string unchanged.
    sender->socket->sendBinaryMessage(frame(0, QByteArray("\x01\x02\xfa", 3)));
    ASSERT_TRUE(test::spinUntil([&] { return !receiver->binaries.empty(); }));
    const QByteArray got = receiver->binaries.front();
    // kind 4, lengths of topic, event and metadata, the encoding, then topic, event and payload.
    ASSERT_GE(got.size(), 5);
    EXPECT_EQ(quint8(got[0]), 4);
    // Five header bytes put the topic at 5, the event at 5 + 13 = 18 and the payload at 18 + 4 =
    // 22. These offsets hold only while the metadata is empty.
    EXPECT_EQ(got.mid(5, 13), "realtime:room");
    EXPECT_EQ(got.mid(18, 4), "wave");
    EXPECT_EQ(got.mid(22), QByteArray("\x01\x02\xfa", 3));
    // The sender does not get its own broadcast back.
    EXPECT_TRUE(sender->binaries.empty());
}

TEST_F(RealtimeProtocolV2Test, BinaryBroadcastsStopAtASignedOutReceiver) {
    auto signUp = [&](const char *email) {
        HttpRequest r = request("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {});
        return jsonString(handle(r).jsonBody(), "access_token");
    };
    const QString goneToken = signUp("gone@example.com"), liveToken = signUp("live@example.com");
    auto sender = open("2.0.0");
    auto gone = open("2.0.0");
    auto live = open("2.0.0");
    pushArray(*sender, "1", "1", "realtime:room", "phx_join", Json{{"config", Json::object()}});
    pushArray(*gone, "1", "1", "realtime:room", "phx_join", Json{{"config", Json::object()}, {"access_token", goneToken}});
    pushArray(*live, "1", "1", "realtime:room", "phx_join", Json{{"config", Json::object()}, {"access_token", liveToken}});
    // Both tokens are still good when the joins are answered, so the later sign-out is tested at
    // delivery and not at join.
    ASSERT_TRUE(test::spinUntil([&] { return arrayReply(*sender, "1") && arrayReply(*gone, "1") && arrayReply(*live, "1"); }));

    HttpRequest logout = request("POST", "/auth/v1/logout?scope=local", {}, goneToken);
    ASSERT_EQ(handle(logout).status, 204);
    // kind 3, lengths of join_ref, ref, topic, event, metadata, the encoding 0, then the texts.
    const QByteArray joinRef = "1", ref = "7", topic = "realtime:room", event = "wave", payload("\x01\x02", 2);
    QByteArray frame;
    frame.append(char(3)).append(char(joinRef.size())).append(char(ref.size())).append(char(topic.size()));
    frame.append(char(event.size())).append(char(0)).append(char(0));
    sender->socket->sendBinaryMessage(frame + joinRef + ref + topic + event + payload);
    // The live receiver is the control: its frame proves the broadcast went out, so an empty
    // `gone` means withheld, not merely late or unsent.
    ASSERT_TRUE(test::spinUntil([&] { return arrayReply(*sender, "7") && !live->binaries.empty(); }));
    EXPECT_EQ((*arrayReply(*sender, "7"))[4]["status"], "ok");
    // The answer to a heartbeat comes after whatever the hub sent the signed-out socket before.
    pushArray(*gone, nullptr, "8", "phoenix", "heartbeat", Json::object());
    ASSERT_TRUE(test::spinUntil([&] { return arrayReply(*gone, "8") != nullptr; }));
    EXPECT_TRUE(gone->binaries.empty());
    // The signed-out receiver is told, in its own framing, and its channel closed.
    QStringList events;
    // Filtering by topic leaves out the heartbeat reply, which is on "phoenix". The join reply is
    // still collected, so the check looks for the two events among others, in no set order.
    for (const Json &m : gone->texts)
        if (m.is_array() && m.size() == 5 && m[2] == "realtime:room") events << fromStd(m[3].get<std::string>());
    EXPECT_TRUE(events.contains("system") && events.contains("phx_close")) << events.join(u' ').toStdString();
}

TEST_F(RealtimeProtocolV2Test, UnknownProtocolVersionsAreRefused) {
    auto c = open("3.0.0");
    // Holds whether the server closes during the handshake or just after it, since open() accepts
    // both.
    EXPECT_TRUE(test::spinUntil([&] { return c->closed; }));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

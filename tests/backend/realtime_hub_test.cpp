/*
 * Starts a backend service on a local port and checks, over real sockets, which row changes,
 * broadcasts and presence updates reach which subscriber. A test signs users up and writes rows
 * through call(), opens a socket whose frames are parsed into an inbox vector, sends channel
 * messages with push() and looks up each answer by its ref with replyTo(). Frames arrive while
 * test::spinUntil waits, so nothing is expected in an inbox before such a wait. Where something
 * must not arrive, drain() comes first and the inbox is counted afterwards. Two helpers stand
 * apart: a raw socket that stops reading, to fill the sender's buffers, and a movable clock, to
 * expire tokens.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "scheduler/limits.h"
#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// A realtime client that joins a topic with a user's token and from then on reads nothing:
/// whatever is sent to it waits in the sockets. A blocking socket of the test's thread, with a
/// small window, so that the kernel takes little of it.
class StalledReceiver {
public:
    // Connects, upgrades to a WebSocket and joins, one blocking step after another, on the test's
    // thread; the answers come from the service's other threads, or this would hang until the
    // timeout. A step that fails returns early and leaves joined false, which the caller has to
    // check, since a constructor gives no result.
    StalledReceiver(quint16 port, const QString &apiKey, const QString &token, const std::string &topic) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer has to be set before connect(), because TCP settles its window while
        // connecting; set later, it might not hold the window down, and the kernel would take in
        // more of what the test wants left waiting.
        const int small = 4096;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // After 20 seconds without data recv() fails instead of blocking for good, so a service
        // that does not answer shows up as joined being false and not as a test that hangs.
        const timeval wait{20, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return;
        // The key may be fixed, because the accept value computed from it is not checked here: the
        // wait is only for the blank line that ends the response headers.
        const std::string upgrade = "GET /realtime/v1/websocket?apikey=" + apiKey.toStdString() +
                                    "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!sendAll(upgrade) || !receiveUntil("\r\n\r\n")) return;
        const std::string join = Json{{"topic", topic}, {"event", "phx_join"}, {"payload", {{"access_token", token.toStdString()}}},
                                      {"ref", "1"}, {"join_ref", "1"}}.dump();
        // This is the last read on the socket. Once a phx_reply has been seen nothing calls recv()
        // again, so later frames first fill this socket's small buffer, then the service's send
        // buffer, and then wait in the hub.
        joined = sendAll(maskedTextFrame(join)) && receiveUntil("phx_reply");
    }
    ~StalledReceiver() { close(); }
    void close() {
        // The descriptor is swapped for -1 before it is closed, so the destructor does nothing
        // after an explicit close(). Without that it could close a number the process has
        // meanwhile given to another socket.
        if (_fd >= 0) ::close(std::exchange(_fd, -1));
    }
    bool joined = false;

private:
    // Builds one unfragmented client frame by hand. It knows just the 16-bit length form, so the
    // text must be 126 to 65535 bytes long; a join that carries an access token is long enough.
    static std::string maskedTextFrame(const std::string &text) {
        std::string frame(1, char(0x81));
        // 0x81 marks a final text frame. Here 0x80 says that the payload is masked, which
        // WebSocket demands of clients, and 126 says that the length follows in two bytes, high
        // byte first: 300 bytes are written as 0x01 0x2c.
        frame += char(0x80 | 126);
        frame += char(text.size() >> 8);
        frame += char(text.size() & 0xff);
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        // Byte i is XORed with mask byte i % 4, so byte 5 uses mask[1], 0x34. The receiver undoes
        // it with the four mask bytes sent just before the text.
        for (size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ mask[i % 4]);
        return frame;
    }
    bool sendAll(const std::string &bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            // send() may take just part of the bytes, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a connection closed by the service into an error return; without
            // it SIGPIPE would end the whole test process.
            const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    bool receiveUntil(const std::string &mark) {
        char buffer[4096];
        // The search runs over all that was gathered so far, so a mark split between two reads is
        // still found. A result of 0 means the service closed the connection, a negative one an
        // error or the timeout; both give up.
        while (_in.find(mark) == std::string::npos) {
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            _in.append(buffer, size_t(n));
        }
        // Whatever came after the mark in the same read is thrown away too. That suits the two
        // uses here, as the service has nothing to say between the upgrade and the answer to the
        // join.
        _in.clear();
        return true;
    }
    int _fd = -1;
    std::string _in;
};

// Row changes reach realtime subscribers over a real WebSocket, filtered by table, event,
// column value and the subscriber's right to read the row.
class RealtimeHubTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        // The clock goes into the options before the service starts, so its sense of time comes
        // from nowSecs from then on. It stands still unless a test moves it, and it is atomic
        // because the service may read it from other threads.
        options.clockSecs = [this] { return nowSecs.load(); };
        startService(options);
        test::registerNotes(*service, {{QStringLiteral("n"), ColumnType::Integer}, {QStringLiteral("meta"), ColumnType::Json}});
        // A fatal failure inside a helper returns just from that helper. The wrapper makes SetUp()
        // stop as well, so that no test goes on without a listening port.
        ASSERT_NO_FATAL_FAILURE(listen());
    }

    HttpResponse call(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body, const QString &token) {
        HttpRequest r = request(method, pathAndQuery, body, token);
        // Asks for the written rows in the response; the tests read the id of a new row from
        // there.
        r.headers.insert("prefer", "return=representation");
        return handle(r);
    }

    std::pair<QString, QString> signUp(const QString &email) {
        // Signs up without a token and returns the user's id and access token, in that order.
        // Tests that want a second session of the same user sign in again with this same password.
        const auto r = call("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {});
        return {jsonString(r.jsonBody()["user"], "id"), jsonString(r.jsonBody(), "access_token")};
    }

    std::unique_ptr<QWebSocket> connectSocket(const QString &apiKey, std::vector<Json> *inbox) {
        // The callback keeps the bare inbox pointer, so the vector must stay at its address and
        // outlive the socket. That is why tests declare the inbox before the socket, in their
        // structs too: members are destroyed in reverse order, the socket first. The socket may
        // still be connecting on return, so callers wait for ConnectedState before they push.
        return test::openRealtimeSocket(port, apiKey, QStringLiteral("1.0.0"),
                                        [inbox](const QString &text) { inbox->push_back(Json::parse(text.toStdString())); });
    }

    static void push(QWebSocket &s, const QString &topic, const QString &event, const Json &payload, const QString &ref) {
        // The ref also serves as join_ref. Answers are found by it, so a ref has to be new for the
        // inbox it is answered in, or replyTo() would return the earlier answer.
        s.sendTextMessage(QString::fromStdString(
            Json{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", ref}}.dump()));
    }

    static const Json *replyTo(const std::vector<Json> &inbox, const QString &ref) {
        // Returns the first match, or null while the answer is still on its way. The pointer leads
        // into the vector and may dangle as soon as another frame is appended, so it is used
        // before the next wait and not kept.
        for (const auto &m : inbox)
            if (jsonString(m, "event") == "phx_reply" && jsonString(m, "ref") == ref) return &m;
        return nullptr;
    }

    /// Returns once everything the hub sent `s` so far has arrived: its answer to a heartbeat
    /// follows them on the same socket. What is missing then was never sent.
    void drain(QWebSocket &s, const std::vector<Json> &inbox) {
        // The counter gives each drain a ref of its own. With a fixed one, a second drain of the
        // same inbox would find the first one's answer and return at once, without waiting for
        // anything.
        const QString ref = QStringLiteral("drain-%1").arg(++drains);
        push(s, QStringLiteral("phoenix"), QStringLiteral("heartbeat"), Json::object(), ref);
        ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, ref) != nullptr; }));
    }
    int drains = 0;

    /// The service's wall clock: a test moves it instead of waiting for a token to expire.
    std::atomic<qint64> nowSecs{QDateTime::currentSecsSinceEpoch()};
};

// Five writes are made and three changes expected. A subscribes to notes with n equal to 7: B's
// row has the right n but is not A's to read, A's row with n 8 fails the filter, and the insert,
// update and delete of A's own row with n 7 remain.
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
    // No wait of its own is needed: the heartbeat was sent before the join, and answers on one
    // socket keep the order of the requests.
    ASSERT_TRUE(replyTo(inbox, "1"));
    const Json &joined = *replyTo(inbox, "2");
    ASSERT_EQ(joined["payload"]["status"], "ok") << joined.dump();
    const Json echoed = joined["payload"]["response"]["postgres_changes"][0];
    EXPECT_EQ(echoed["table"], "notes");
    EXPECT_EQ(echoed["filter"], "n=eq.7");
    // The hub numbers each binding in its answer to the join. A change names the bindings it
    // matched by these numbers, so every expected change below must carry exactly this one.
    const qint64 bindingId = echoed["id"].get<qint64>();

    call("POST", "/rest/v1/notes", R"({"n":7})", bToken);               // another user's row
    call("POST", "/rest/v1/notes", R"({"n":8})", aToken);               // filtered out
    const QString id = jsonString(call("POST", "/rest/v1/notes", R"({"n":7})", aToken).jsonBody()[0], "id");
    // The update writes the value the row already has. It still counts as an UPDATE, and the row
    // matches the filter both before and after, so it is not turned into an arrival or a removal.
    call("PATCH", "/rest/v1/notes?id=eq." + id, R"({"n":7})", aToken);
    call("DELETE", "/rest/v1/notes?id=eq." + id, {}, aToken);

    auto changes = [&inbox] {
        std::vector<Json> out;
        for (const auto &m : inbox)
            if (jsonString(m, "event") == "postgres_changes") out.push_back(m["payload"]);
        return out;
    };
    ASSERT_TRUE(test::spinUntil([&] { return changes().size() >= 3; }));
    // Waiting for three changes would not notice a fourth. After the drain, whatever the hub sent
    // for the five writes is in the inbox, so the exact count also covers the two rows that had to
    // stay out.
    ASSERT_NO_FATAL_FAILURE(drain(*socket, inbox));
    const auto got = changes();
    ASSERT_EQ(got.size(), 3u);
    const char *types[] = {"INSERT", "UPDATE", "DELETE"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(got[i]["ids"], Json::array({bindingId}));
        EXPECT_EQ(got[i]["data"]["type"], types[i]);
        EXPECT_EQ(got[i]["data"]["table"], "notes");
        // A deleted row has no new version, so its last state is looked up under old_record; the
        // other two types carry the row under record.
        const Json &row = i == 2 ? got[i]["data"]["old_record"] : got[i]["data"]["record"];
        EXPECT_EQ(jsonString(row, "id"), id);
        EXPECT_EQ(jsonString(row, "user_id"), aId);
    }
}

TEST_F(RealtimeHubTest, RowsWrittenInOneRequestArriveOneFrameEachInTheirOrder) {
    const auto [aId, aToken] = signUp("a@example.com");
    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    const Json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}, {"filter", "n=gt.1"}};
    push(*socket, "realtime:notes", "phx_join",
         {{"config", {{"postgres_changes", Json::array({binding})}}}, {"access_token", aToken}}, "1");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "1") != nullptr; }));

    Json rows = Json::array();
    // The values are deliberately unsorted. With the filter n=gt.1 the rows 1 and 0 drop out and
    // 5, 3, 4, 2 remain, so delivery in sorted order would fail the comparison as surely as a
    // missing row.
    for (int n : {5, 1, 3, 4, 0, 2}) rows.push_back(Json{{"n", n}});
    ASSERT_EQ(call("POST", "/rest/v1/notes", jsonBytes(rows), aToken).status, 201);
    auto delivered = [&inbox] {
        std::vector<qint64> out;
        for (const auto &m : inbox)
            if (jsonString(m, "event") == "postgres_changes") out.push_back(m["payload"]["data"]["record"]["n"].get<qint64>());
        return out;
    };
    ASSERT_TRUE(test::spinUntil([&] { return delivered().size() >= 4; }));
    ASSERT_NO_FATAL_FAILURE(drain(*socket, inbox));
    EXPECT_EQ(delivered(), (std::vector<qint64>{5, 3, 4, 2}));
}

TEST_F(RealtimeHubTest, TokenUpdatesDecideWhatTheSubscriberSees) {
    const auto [aId, aToken] = signUp("a@example.com");
    // A second session of the same user does the writing. The sign-out below is local to the
    // session of aToken, so these writes still go through afterwards, and only the subscriber's
    // side has changed.
    const QString otherSession = jsonString(
        call("POST", "/auth/v1/token?grant_type=password", jsonBytes(Json{{"email", "a@example.com"}, {"password", "password-1"}}), {})
            .jsonBody(),
        "access_token");
    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    const Json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}};
    // The join carries no access token and starts out as an anonymous subscriber; the token
    // follows later in a message of its own on the same topic.
    push(*socket, "realtime:n", "phx_join", {{"config", {{"postgres_changes", Json::array({binding})}}}}, "1");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "1") != nullptr; }));
    auto inserts = [&inbox] {
        return std::count_if(inbox.begin(), inbox.end(), [](const Json &m) { return jsonString(m, "event") == "postgres_changes"; });
    };

    call("POST", "/rest/v1/notes", R"({"n":1})", otherSession);   // anonymous subscribers read no notes
    push(*socket, "realtime:n", "access_token", {{"access_token", aToken}}, "2");
    // The answer must be in before the next insert. Otherwise the row could be matched while the
    // channel is still anonymous and be lost to the subscriber.
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "2") != nullptr; }));
    EXPECT_EQ((*replyTo(inbox, "2"))["payload"]["status"], "ok");
    call("POST", "/rest/v1/notes", R"({"n":2})", otherSession);
    ASSERT_TRUE(test::spinUntil([&] { return inserts() == 1; }));

    // Signing out ends the subscriber's session: its rows stop flowing.
    call("POST", "/auth/v1/logout?scope=local", {}, aToken);
    call("POST", "/rest/v1/notes", R"({"n":3})", otherSession);
    ASSERT_NO_FATAL_FAILURE(drain(*socket, inbox));
    // One insert in total settles two questions: the row with n 1, written before the token came,
    // was not sent late, and the row with n 3, written after the sign-out, was not sent at all.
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
    // Takes the claims of a real token, changes just the expiry and signs them again with the
    // service's own key, so that the signature cannot be the reason for a refusal.
    Json old = *claims;
    old["exp"] = QDateTime::currentSecsSinceEpoch() - 1;
    // Each join has one thing wrong with it: a table that does not exist, a filter on a column
    // that notes does not have, and an expired token. A refusal therefore points to that one
    // check.
    const struct {
        const char *ref;
        Json payload;
    } joins[] = {
        {"1", {{"config", {{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "nope"}}})}}}}},
        {"2", {{"config", {{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "notes"}, {"filter", "secret=eq.1"}}})}}}}},
        {"3", {{"config", Json::object()}, {"access_token", signJwt(old, service->keys().jwtSecret)}}},
    };
    // Every join gets its own topic, because joining a joined topic again replaces it and the
    // cases would then affect one another.
    for (const auto &j : joins) push(*socket, QStringLiteral("realtime:t") + j.ref, "phx_join", j.payload, j.ref);
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "1") && replyTo(inbox, "2") && replyTo(inbox, "3"); }));
    for (const auto &j : joins) {
        SCOPED_TRACE(j.ref);
        EXPECT_EQ((*replyTo(inbox, j.ref))["payload"]["status"], "error");
    }
}

// Each change is matched against every binding of every socket on the hub's thread: a join
// takes only comparisons of a column with a value, and one socket holds a bounded number of
// channels and bindings. A join again of a joined topic replaces it and stays within them.
TEST_F(RealtimeHubTest, JoinsTakeOnlyCheapFiltersAndABoundedNumberOfChannels) {
    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    // Makes a join payload with count equal bindings. Equal ones are not merged when the hub
    // counts them, which lets the test reach the bound with a single join.
    auto bindings = [](const QString &filter, int count = 1) {
        Json changes = Json::array();
        for (int i = 0; i < count; ++i) changes.push_back(Json{{"event", "*"}, {"schema", "public"}, {"table", "notes"}, {"filter", filter}});
        return Json{{"config", {{"postgres_changes", changes}}}};
    };
    QStringList hundred, hundredAndOne;
    for (int i = 0; i < 101; ++i) (i < 100 ? hundred : hundredAndOne) << QString::number(i);
    // Until here the second list holds just "100", the one value past the loop's first hundred.
    // Putting the hundred in front gives 101 values, 0 to 100, one more than an in filter may
    // list.
    hundredAndOne = hundred + hundredAndOne;
    const struct {
        const char *ref;
        QString filter;
        bool taken;
    } filters[] = {
        {"eq", "n=eq.1", true},
        {"neq", "n=neq.1", true},
        {"not", "n=not.lt.3", true},
        {"in", "n=in.(" + hundred.join(',') + ")", true},
        {"in past its values", "n=in.(" + hundredAndOne.join(',') + ")", false},
        {"like", "id=like.*a*", false},
        {"ilike", "id=ilike.*a*", false},
        {"is", "n=is.null", false},
        {"contains", "meta=cs.{\"a\":1}", false},
        {"a JSON column", "meta=eq.1", false},
        {"a key of a JSON column", "meta->>a=eq.1", false},
    };
    // One topic per case, so the accepted joins stay side by side. The four accepted ones leave
    // four channels and four bindings on the socket, and the counts further down start from there.
    for (const auto &f : filters) push(*socket, QStringLiteral("realtime:f-") + f.ref, "phx_join", bindings(f.filter), f.ref);
    for (const auto &f : filters) {
        SCOPED_TRACE(f.ref);
        ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, f.ref) != nullptr; }));
        EXPECT_EQ((*replyTo(inbox, f.ref))["payload"]["status"], f.taken ? "ok" : "error");
    }

    // Four filters are held; 996 more bindings fill the socket, one more is refused.
    push(*socket, "realtime:many", "phx_join", bindings("n=eq.2", 996), "many");
    push(*socket, "realtime:one-more", "phx_join", bindings("n=eq.2"), "one-more");
    // The numbers: 4 + 996 bindings make 1000, so the single one after them would be the 1001st.
    // Joining the same topic again with 996 passes only if the old bindings are taken off first;
    // otherwise it would count 4 + 1992.
    push(*socket, "realtime:many", "phx_join", bindings("n=eq.3", 996), "many-again");
    // Waiting for the last answer is enough, as the two before it are sent earlier on the same
    // socket.
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "many-again") != nullptr; }));
    EXPECT_EQ((*replyTo(inbox, "many"))["payload"]["status"], "ok");
    EXPECT_EQ((*replyTo(inbox, "one-more"))["payload"]["status"], "error");
    EXPECT_EQ((*replyTo(inbox, "many-again"))["payload"]["status"], "ok");

    // Channels without bindings count too: the socket holds five; 495 more fill it.
    for (int i = 0; i < 495; ++i) push(*socket, QStringLiteral("realtime:c%1").arg(i), "phx_join", Json::object(), QStringLiteral("c%1").arg(i));
    // Five channels and c0 to c494 make 500, so this would be the 501st. Joining c0 again replaces
    // a channel already counted and must therefore still be accepted on a full socket.
    push(*socket, "realtime:past", "phx_join", Json::object(), "past");
    push(*socket, "realtime:c0", "phx_join", Json::object(), "c0-again");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "c0-again") != nullptr; }));
    EXPECT_EQ((*replyTo(inbox, "c494"))["payload"]["status"], "ok");
    EXPECT_EQ((*replyTo(inbox, "past"))["payload"]["status"], "error");
    EXPECT_EQ((*replyTo(inbox, "c0-again"))["payload"]["status"], "ok");
}

TEST_F(RealtimeHubTest, RemoteControlChannelIsOnlyForItsOwnUser) {
    const auto [aId, aToken] = signUp("remote-a@example.com");
    const auto [bId, bToken] = signUp("remote-b@example.com");
    const QString topic = "realtime:remote:" + aId;
    // The inbox comes before the socket, so the socket with its pointer to the inbox is destroyed
    // first.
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

    // All three peers send the same settings and differ in the token alone, so the answers can
    // differ only because of who is asking.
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
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(intruder.inbox, "4") != nullptr; }));
    // The hub has answered both of the intruder's broadcasts by now, so anything it passed on to
    // this channel was sent before the heartbeat's answer. The check covers the refused broadcast
    // on A's channel and the accepted one on B's.
    ASSERT_NO_FATAL_FAILURE(drain(*own.socket, own.inbox));
    for (const Json &m : own.inbox) EXPECT_NE(jsonString(m, "event"), "broadcast") << m.dump();
}

/// The events of `inbox` from `from` on, as "<topic> <event>".
std::vector<std::string> eventsSince(const std::vector<Json> &inbox, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < inbox.size(); ++i) out.push_back(inbox[i].value("topic", "") + " " + inbox[i].value("event", ""));
    return out;
}

TEST_F(RealtimeHubTest, ASignedOutSocketHearsNothingMoreOnAnyOfItsChannels) {
    const auto [aId, aToken] = signUp("gone@example.com");
    const auto [bId, bToken] = signUp("stays@example.com");
    const QString aOther = jsonString(
        call("POST", "/auth/v1/token?grant_type=password", jsonBytes(Json{{"email", "gone@example.com"}, {"password", "password-1"}}), {})
            .jsonBody(),
        "access_token");
    struct Peer {
        std::vector<Json> inbox;
        std::unique_ptr<QWebSocket> socket;
    };
    Peer gone, stays, device2;  // the device that signs out, another user, the same user's other device
    for (Peer *p : {&gone, &stays, &device2}) {
        p->socket = connectSocket(service->keys().publishableKey, &p->inbox);
        ASSERT_TRUE(test::spinUntil([&] { return p->socket->state() == QAbstractSocket::ConnectedState; }));
    }
    const QString remote = "realtime:remote:" + aId;
    // Joins with a row binding and a presence key at once, so that one channel could bring rows,
    // broadcasts and presence alike. The key is the name under which the device appears in
    // presence messages, and its leaving is looked up by it below.
    auto join = [&](Peer &p, const QString &topic, const QString &token, const char *key, const char *ref) {
        const Json notes = {{"event", "*"}, {"schema", "public"}, {"table", "notes"}};
        push(*p.socket, topic, "phx_join",
             {{"config", {{"presence", {{"key", key}}}, {"postgres_changes", Json::array({notes})}}}, {"access_token", token}}, ref);
        ASSERT_TRUE(test::spinUntil([&] { return replyTo(p.inbox, ref) != nullptr; }));
        ASSERT_EQ((*replyTo(p.inbox, ref))["payload"]["status"], "ok") << topic.toStdString();
    };
    ASSERT_NO_FATAL_FAILURE(join(gone, "realtime:room", aToken, "gone", "1"));
    ASSERT_NO_FATAL_FAILURE(join(gone, remote, aToken, "gone", "2"));
    ASSERT_NO_FATAL_FAILURE(join(stays, "realtime:room", bToken, "stays", "1"));
    ASSERT_NO_FATAL_FAILURE(join(device2, "realtime:room", aOther, "device2", "1"));
    ASSERT_NO_FATAL_FAILURE(join(device2, remote, aOther, "device2", "2"));
    // The device has to be present in the room first; otherwise its sign-out would have no
    // presence to take away, and the others would not be told that it left.
    push(*gone.socket, "realtime:room", "presence", {{"type", "presence"}, {"event", "track"}, {"payload", {{"at", 1}}}}, "3");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(gone.inbox, "3") != nullptr; }));

    call("POST", "/auth/v1/logout?scope=local", {}, aToken);
    // These lengths divide each inbox into before and after the sign-out, so the join answers and
    // earlier presence messages do not count below.
    const size_t goneBefore = gone.inbox.size(), staysBefore = stays.inbox.size();
    const Json signal = {{"type", "broadcast"}, {"event", "signal"}, {"payload", {{"type", "input"}}}};
    push(*stays.socket, "realtime:room", "broadcast", signal, "4");
    push(*device2.socket, remote, "broadcast", signal, "5");
    push(*stays.socket, "realtime:room", "presence", {{"type", "presence"}, {"event", "track"}, {"payload", {{"at", 2}}}}, "6");
    call("POST", "/rest/v1/notes", R"({"n":1})", aOther);
    // There is no order between different sockets. The senders' answers show that the hub has
    // dealt with their messages, and only then does the drain of the signed-out socket prove that
    // none of them was passed on to it.
    for (const char *ref : {"4", "6"}) ASSERT_TRUE(test::spinUntil([&] { return replyTo(stays.inbox, ref) != nullptr; }));
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(device2.inbox, "5") != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(drain(*gone.socket, gone.inbox));

    // Told on each channel that its session ended, then closed there; nothing else.
    std::vector<std::string> told{"realtime:room phx_close", "realtime:room system", (remote + " phx_close").toStdString(),
                                  (remote + " system").toStdString()};
    std::vector<std::string> got = eventsSince(gone.inbox, goneBefore);
    std::erase(got, "phoenix phx_reply");  // the drain's own heartbeat
    // Two channels with two messages each make four entries. Their order is not part of the check,
    // so both lists are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(told.begin(), told.end());
    EXPECT_EQ(got, told);

    // The others go on: the broadcast and the row reach the live devices, and the signed-out
    // device's presence has left the room.
    auto has = [](const std::vector<Json> &inbox, const char *event) {
        return std::any_of(inbox.begin(), inbox.end(), [event](const Json &m) { return jsonString(m, "event") == event; });
    };
    EXPECT_TRUE(has(device2.inbox, "broadcast"));
    EXPECT_TRUE(test::spinUntil([&] { return has(device2.inbox, "postgres_changes"); }));
    // Any presence_diff since the sign-out may be the one that names the device under leaves; the
    // diff for the other user's own track arrives in the same stretch and must not hide it.
    bool goneLeft = false;
    for (size_t i = staysBefore; i < stays.inbox.size(); ++i)
        goneLeft = goneLeft || (jsonString(stays.inbox[i], "event") == "presence_diff" && stays.inbox[i]["payload"]["leaves"].contains("gone"));
    EXPECT_TRUE(goneLeft);
}

TEST_F(RealtimeHubTest, AnExpiredTokenIsToldOnceAndHearsAgainWithAFreshOne) {
    const auto [aId, aToken] = signUp("a@example.com");
    Json claims = *verifyJwt(aToken, service->keys().jwtSecret, nowSecs);
    // The token is valid for one more second of a clock that stands still, so the join cannot fail
    // by being slow.
    claims["exp"] = nowSecs + 1;
    const QString shortLived = signJwt(claims, service->keys().jwtSecret);
    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    const Json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}};
    push(*socket, "realtime:n", "phx_join", {{"config", {{"postgres_changes", Json::array({binding})}}}, {"access_token", shortLived}}, "1");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "1") != nullptr; }));
    ASSERT_EQ((*replyTo(inbox, "1"))["payload"]["status"], "ok");
    // Moves the clock to exactly the expiry second. With the clock at 1000 the token expires at
    // 1001; the join at 1000 is accepted, and at 1001 the token already counts as expired.
    nowSecs = jsonInt(claims, "exp");

    auto count = [&inbox](const char *event) {
        return std::count_if(inbox.begin(), inbox.end(), [event](const Json &m) { return jsonString(m, "event") == event; });
    };
    call("POST", "/rest/v1/notes", R"({"n":1})", aToken);
    // The first row brings the notice that the token has expired. The second is there to show that
    // the notice is not repeated with each further change.
    call("POST", "/rest/v1/notes", R"({"n":2})", aToken);
    ASSERT_TRUE(test::spinUntil([&] { return count("system") == 1; }));
    const Json wave = {{"type", "broadcast"}, {"event", "wave"}, {"payload", Json::object()}};
    push(*socket, "realtime:n", "broadcast", wave, "3");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "3") != nullptr; }));
    EXPECT_EQ((*replyTo(inbox, "3"))["payload"]["status"], "error") << "nor does it speak";
    // The reply left after whatever the second row brought: one notice, no row, no close.
    EXPECT_EQ(count("system"), 1);
    EXPECT_EQ(count("postgres_changes"), 0);
    EXPECT_EQ(count("phx_close"), 0);

    push(*socket, "realtime:n", "access_token", {{"access_token", aToken}}, "2");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "2") != nullptr; }));
    push(*socket, "realtime:n", "broadcast", wave, "4");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "4") != nullptr; }));
    EXPECT_EQ((*replyTo(inbox, "4"))["payload"]["status"], "ok");
    call("POST", "/rest/v1/notes", R"({"n":3})", aToken);
    // A count of one, with the record checked below, shows that the rows written while the token
    // was expired are not sent later: the change that arrives is n 3, not n 1.
    ASSERT_TRUE(test::spinUntil([&] { return count("postgres_changes") == 1; }));
    const auto change = std::find_if(inbox.begin(), inbox.end(), [](const Json &m) { return jsonString(m, "event") == "postgres_changes"; });
    EXPECT_EQ((*change)["payload"]["data"]["record"]["n"], 3);
}

TEST_F(RealtimeHubTest, AnUpdateOutOfSightArrivesAsARemovalWithoutTheNewRow) {
    const auto [aId, aToken] = signUp("a@example.com");
    const auto [bId, bToken] = signUp("b@example.com");
    const auto [cId, cToken] = signUp("c@example.com");
    auto friendship = [&](const QString &token, const QString &user, const QString &other, const char *status) {
        HttpRequest r = request("POST", "/rest/v1/fc_friendships?on_conflict=user_id,friend_id",
                                jsonBytes(Json{{"user_id", toStd(user)}, {"friend_id", toStd(other)}, {"status", status}}), token);
        // With on_conflict on the pair of users this is an insert or an update, whichever is
        // needed, so it works whether or not a row for that pair is already there.
        r.headers.insert("prefer", "resolution=merge-duplicates");
        ASSERT_EQ(handle(r).status, 201);
    };
    // Both sides of each friendship are written, each under its own user's token: A asks, then B
    // or C accepts.
    for (const auto &[id, token] : {std::pair{bId, bToken}, std::pair{cId, cToken}}) {
        ASSERT_NO_FATAL_FAILURE(friendship(aToken, aId, id, "pending_sent"));
        ASSERT_NO_FATAL_FAILURE(friendship(token, id, aId, "accepted"));
    }
    struct Subscriber {
        std::vector<Json> inbox;
        std::unique_ptr<QWebSocket> socket;
    };
    Subscriber b, c;
    for (auto [s, id, token] : {std::tuple{&b, bId, bToken}, std::tuple{&c, cId, cToken}}) {
        s->socket = connectSocket(service->keys().publishableKey, &s->inbox);
        ASSERT_TRUE(test::spinUntil([&] { return s->socket->state() == QAbstractSocket::ConnectedState; }));
        // Each subscriber asks just for messages addressed to itself, so the same update can leave
        // one subscriber's view and enter the other's.
        const Json binding = {{"event", "*"}, {"schema", "public"}, {"table", "fc_chat_messages"}, {"filter", toStd("receiver_id=eq." + id)}};
        push(*s->socket, "realtime:inbox", "phx_join", {{"config", {{"postgres_changes", Json::array({binding})}}}, {"access_token", token}}, "1");
        ASSERT_TRUE(test::spinUntil([&] { return replyTo(s->inbox, "1") != nullptr; }));
    }
    auto changes = [](const Subscriber &s) {
        std::vector<Json> out;
        for (const auto &m : s.inbox)
            if (jsonString(m, "event") == "postgres_changes") out.push_back(m["payload"]["data"]);
        return out;
    };

    const QString id = jsonString(
        call("POST", "/rest/v1/fc_chat_messages", jsonBytes(Json{{"receiver_id", toStd(bId)}, {"msg_type", "text"}, {"content", "for b"}}), aToken)
            .jsonBody()[0],
        "id");
    ASSERT_TRUE(test::spinUntil([&] { return changes(b).size() == 1; }));
    // This one update looks different to each side. The old row matched B's filter and the new one
    // does not, so B gets a DELETE; for C it is the other way round, so C gets an INSERT. The edit
    // after it changes nothing for B and is an ordinary UPDATE for C, which makes two changes
    // each.
    ASSERT_EQ(call("PATCH", "/rest/v1/fc_chat_messages?id=eq." + id,
                   jsonBytes(Json{{"receiver_id", toStd(cId)}, {"content", "for c now"}}), aToken).status, 200);
    call("PATCH", "/rest/v1/fc_chat_messages?id=eq." + id, jsonBytes(Json{{"content", "edited"}}), aToken);
    ASSERT_TRUE(test::spinUntil([&] { return changes(b).size() >= 2 && changes(c).size() >= 2; }));
    ASSERT_NO_FATAL_FAILURE(drain(*b.socket, b.inbox));
    ASSERT_NO_FATAL_FAILURE(drain(*c.socket, c.inbox));

    // B, who read the message before, learns that it is gone and nothing of what it became.
    const auto forB = changes(b);
    ASSERT_EQ(forB.size(), 2u);
    EXPECT_EQ(forB[1]["type"], "DELETE");
    EXPECT_FALSE(forB[1].contains("record"));
    EXPECT_EQ(jsonString(forB[1]["old_record"], "content"), "for b");
    // C sees it arrive, without the version meant for B, and then its ordinary update.
    const auto forC = changes(c);
    ASSERT_EQ(forC.size(), 2u);
    EXPECT_EQ(forC[0]["type"], "INSERT");
    EXPECT_FALSE(forC[0].contains("old_record"));
    EXPECT_EQ(jsonString(forC[0]["record"], "content"), "for c now");
    EXPECT_EQ(forC[1]["type"], "UPDATE");
    EXPECT_EQ(jsonString(forC[1]["record"], "content"), "edited");
}

// One owner's broadcasts are bounded: a payload past the size bound, a fan-out past the owner's
// bytes waiting for sockets that do not read, and deliveries past its rate are answered with an
// error and sent to nobody, while another owner's broadcast on the same topic still goes. The
// room the stalled sockets held is given back when they go.
TEST_F(RealtimeHubTest, OneOwnersBroadcastsAreBoundedAndDroppedForEveryone) {
    const auto [aId, aToken] = signUp("a@example.com");
    const auto [bId, bToken] = signUp("b@example.com");
    const auto [cId, cToken] = signUp("c@example.com");
    const QString topic = QStringLiteral("realtime:room");
    struct Client {
        std::vector<Json> inbox;
        std::unique_ptr<QWebSocket> socket;
    };
    // Joins without any row binding, so the inbox holds answers and broadcasts but no rows. The
    // client must not move afterwards, as its socket writes to the inbox by address.
    auto joined = [&](Client &c, const QString &token) {
        c.socket = connectSocket(service->keys().publishableKey, &c.inbox);
        ASSERT_TRUE(test::spinUntil([&] { return c.socket->state() == QAbstractSocket::ConnectedState; }));
        push(*c.socket, topic, "phx_join", {{"access_token", token}}, "join");
        ASSERT_TRUE(test::spinUntil([&] { return replyTo(c.inbox, "join") != nullptr; }));
        ASSERT_EQ((*replyTo(c.inbox, "join"))["payload"]["status"], "ok");
    };
    // One counter for every sender in the test. It keeps refs from repeating, and after a
    // broadcast it still names the last one sent, which is how the refusal is looked up further
    // down.
    int refs = 0;
    // Sends broadcasts of `bytes` each from `from`; the status of each reply, in order.
    auto broadcast = [&](Client &from, int count, size_t bytes) {
        std::vector<QString> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(QStringLiteral("b%1").arg(++refs));
            const Json message = {{"type", "broadcast"}, {"event", "say"}, {"payload", {{"text", std::string(bytes, 'x')}}}};
            push(*from.socket, topic, "broadcast", message, sent.back());
        }
        std::vector<std::string> statuses;
        // The last answer follows the others on the socket, so one wait covers the whole batch. A
        // ref without an answer is reported as "none", which matches neither "ok" nor "error".
        EXPECT_TRUE(test::spinUntil([&] { return replyTo(from.inbox, sent.back()) != nullptr; }, 30000));
        for (const QString &ref : sent) {
            const Json *reply = replyTo(from.inbox, ref);
            statuses.push_back(reply ? jsonString((*reply)["payload"], "status").toStdString() : "none");
        }
        return statuses;
    };
    auto heard = [](const Client &c) {
        return std::count_if(c.inbox.begin(), c.inbox.end(), [](const Json &m) { return jsonString(m, "event") == "broadcast"; });
    };
    Client a, listener;
    ASSERT_NO_FATAL_FAILURE(joined(a, aToken));
    ASSERT_NO_FATAL_FAILURE(joined(listener, cToken));

    // Past the size bound: refused, and heard by nobody; one below it goes.
    EXPECT_EQ(broadcast(a, 1, size_t(LimitTable::kBroadcastPayload.inAll) + 1024), std::vector<std::string>{"error"});
    EXPECT_EQ(broadcast(a, 1, 1024), std::vector<std::string>{"ok"});
    // Without the drain, a count of one could merely mean that the refused broadcast had not
    // arrived yet.
    ASSERT_NO_FATAL_FAILURE(drain(*listener.socket, listener.inbox));
    EXPECT_EQ(heard(listener), 1);

    // 31 sockets that read nothing: once their kernels' send buffers are full, each broadcast
    // waits for them whole in the hub, until the owner's room is used up; then A is refused while
    // C, another owner, is not. Sent one at a time, so that the hub may hand each to the kernels
    // before the next: a loopback send buffer takes some MiB (at most 4 MiB of 200 KiB broadcasts
    // is 21), the owner's room 8 MiB among 32 sockets little more than one broadcast. 28 of them
    // stay within a second's deliveries, so only the room refuses them.
    std::vector<std::unique_ptr<StalledReceiver>> stalled;
    for (int i = 0; i < 31; ++i) {
        stalled.push_back(std::make_unique<StalledReceiver>(port, service->keys().publishableKey, bToken, topic.toStdString()));
        ASSERT_TRUE(stalled.back()->joined) << i;
    }
    std::vector<std::string> flooded;
    while (flooded.size() < 28 && (flooded.empty() || flooded.back() == "ok")) flooded.push_back(broadcast(a, 1, 200 * 1024).front());
    EXPECT_EQ(flooded.front(), "ok");
    // 31 copies of 200 KiB are 6,200 KiB. Once the kernels take no more, one such broadcast fits
    // into the 8 MiB, 8,192 KiB, and a second on top of it, 12,400 KiB, does not.
    ASSERT_EQ(flooded.back(), "error") << "28 broadcasts of 200 KiB to 31 sockets that read nothing all went";
    // The loop ends at the first refusal, so the latest ref belongs to it. The reason must speak
    // of waiting data; a refusal for the rate would be an error too and would prove nothing about
    // the room.
    const Json &refusal = *replyTo(a.inbox, QStringLiteral("b%1").arg(refs));
    EXPECT_TRUE(jsonString(refusal["payload"]["response"], "reason").contains(QStringLiteral("waiting"))) << refusal.dump();
    Client c;
    ASSERT_NO_FATAL_FAILURE(joined(c, cToken));
    EXPECT_EQ(broadcast(c, 1, 1024), std::vector<std::string>{"ok"});
    // Gone, the stalled sockets hold nothing of A's.
    for (auto &s : stalled) s->close();
    // The hub notices closed sockets in its own time, so a refusal right after the close is no
    // failure and the broadcast is tried again. The other listener hears the one that succeeds,
    // which is why its count is taken afresh below.
    EXPECT_TRUE(test::spinUntil([&] { return broadcast(a, 1, 1024) == std::vector<std::string>{"ok"}; }, 20000));

    // A fan-out of many deliveries at once: past the owner's second of them, refused, and the
    // listeners hear exactly the broadcasts accepted.
    std::vector<Client> listeners(20);
    // The vector gets its full size at once and does not grow, because each socket keeps a pointer
    // to the inbox inside its element.
    for (Client &l : listeners) ASSERT_NO_FATAL_FAILURE(joined(l, bToken));
    ASSERT_NO_FATAL_FAILURE(drain(*listener.socket, listener.inbox));
    const auto before = heard(listener);
    // At 16 bytes each the payloads are far from the size bound and take little room, so the
    // number of deliveries is what gets them refused.
    const auto rated = broadcast(a, 200, 16);
    const auto accepted = std::count(rated.begin(), rated.end(), "ok");
    // The two counts must add up to all 200, so a broadcast left without an answer fails here.
    EXPECT_EQ(std::count(rated.begin(), rated.end(), "error"), qint64(rated.size()) - accepted);
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 200) << "4,200 deliveries in a moment were all taken";
    for (Client &l : listeners) {
        ASSERT_NO_FATAL_FAILURE(drain(*l.socket, l.inbox));
        // A broadcast goes to all or to nobody: had a refused one reached part of the sockets,
        // some listener would have heard more than were accepted. These listeners joined just now
        // and need no earlier count to subtract.
        EXPECT_EQ(heard(l), accepted);
    }
    ASSERT_NO_FATAL_FAILURE(drain(*listener.socket, listener.inbox));
    EXPECT_EQ(heard(listener) - before, accepted);

    // A change of presence goes to every socket on the topic as well, and counts the same.
    std::vector<QString> tracks;
    for (int i = 0; i < 150; ++i) {
        tracks.push_back(QStringLiteral("p%1").arg(i));
        // Sent by C and not by A, whose rate the broadcasts have just used up; so the first track
        // can be expected to go. The changing n makes every track a new state.
        push(*c.socket, topic, "presence", {{"type", "presence"}, {"event", "track"}, {"payload", {{"n", i}}}}, tracks.back());
    }
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(c.inbox, tracks.back()) != nullptr; }, 30000));
    std::vector<std::string> tracked;
    for (const QString &ref : tracks) tracked.push_back(jsonString((*replyTo(c.inbox, ref))["payload"], "status").toStdString());
    EXPECT_EQ(tracked.front(), "ok");
    EXPECT_GT(std::count(tracked.begin(), tracked.end(), "error"), 0) << "3,000 deliveries of presence in a moment were all taken";
}

// The hub has a thread of its own: while it stands still (a fan-out under way), another user's
// writes are answered all the same, and the changes they made reach their subscriber once it goes
// on, every one of them, in the order they were committed.
TEST_F(RealtimeHubTest, WritesAreAnsweredWhileTheHubIsBusyAndTheirChangesFollowInOrder) {
    const auto [aId, aToken] = signUp("a@example.com");
    std::vector<Json> inbox;
    auto socket = connectSocket(service->keys().publishableKey, &inbox);
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    const Json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}};
    push(*socket, "realtime:notes", "phx_join", {{"config", {{"postgres_changes", Json::array({binding})}}}, {"access_token", aToken}}, "1");
    ASSERT_TRUE(test::spinUntil([&] { return replyTo(inbox, "1") != nullptr; }));

    std::atomic<bool> busy{false}, release{false};
    QMetaObject::invokeMethod(&service->realtime(), [&] {
        busy = true;
        // Keeps the hub's thread from its event loop until release is set, or for at most 3000
        // times 10 ms, 30 seconds, so the hub cannot stay blocked for good.
        for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        busy = false;
    }, Qt::QueuedConnection);
    // If the hub shared this thread, the block would run to its end inside the wait, and busy
    // would be false again whenever it was looked at. Seeing it true proves there are two threads.
    ASSERT_TRUE(test::spinUntil([&] { return busy.load(); })) << "the hub runs on the thread that writes";

    constexpr int kWrites = 20;
    std::vector<int> statuses;
    std::atomic<bool> written{false};
    // The writes go over a real connection from a thread of their own, because the client blocks
    // while this thread has to keep its event loop running. The statuses are filled there and read
    // only after join().
    std::thread writer([&] {
        test::BlockingClient client(port);
        const std::string headers = "apikey: " + service->keys().publishableKey.toStdString() + "\r\nAuthorization: Bearer " +
                                    aToken.toStdString() + "\r\nContent-Type: application/json\r\n";
        for (int n = 0; n < kWrites; ++n) statuses.push_back(client.send("POST", "/rest/v1/notes", headers, Json{{"n", n}}.dump()).status);
        written = true;
    });
    // This and the next check are not fatal on purpose: the code has to reach release and join(),
    // as destroying a thread that was not joined ends the process.
    EXPECT_TRUE(test::spinUntil([&] { return written.load(); }, 20000));
    // It has to be read before release is set. Still true after the last write, it shows that all
    // 20 were answered while the hub did nothing.
    EXPECT_TRUE(busy.load()) << "the writes waited for the hub";
    release = true;
    writer.join();
    EXPECT_EQ(statuses, std::vector<int>(kWrites, 201));

    auto delivered = [&inbox] {
        std::vector<qint64> out;
        for (const auto &m : inbox)
            if (jsonString(m, "event") == "postgres_changes") out.push_back(m["payload"]["data"]["record"]["n"].get<qint64>());
        return out;
    };
    ASSERT_TRUE(test::spinUntil([&] { return delivered().size() >= size_t(kWrites); }, 20000));
    ASSERT_NO_FATAL_FAILURE(drain(*socket, inbox));
    // The writer sends one request after another, so the order of commit is 0 to 19. The
    // comparison finds a lost, a doubled and a swapped change alike.
    std::vector<qint64> inOrder(kWrites);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(delivered(), inOrder);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

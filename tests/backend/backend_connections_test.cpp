// What one connection can do to everyone else's: upgrades pipelined behind a request or sent to
// a path beside the realtime one, unmasked WebSocket frames, heads that never end, idle sockets by
// the thousand, large uploads with only the publishable key, and a client that leaves a streamed
// answer half read. The backend (its HTTP server on loopback with worker threads, or the backend
// program itself) answers each and goes on serving everyone else.
#include <gtest/gtest.h>

#include <chrono>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/child_reports.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// The statuses of the whole answers at the start of `bytes`; 101 ends the HTTP part.
std::vector<int> statusesIn(QByteArray bytes) {
    std::vector<int> out;
    while (const std::optional<test::HttpWireMessage> answer = test::takeHttpMessage(bytes)) {
        out.push_back(answer->status);
        if (answer->status == 101) break;
    }
    return out;
}

/// The body of a chunked answer that has come whole (its last chunk included); none before.
std::optional<QByteArray> dechunked(const QByteArray &bytes) {
    qsizetype at = bytes.indexOf("\r\n\r\n");
    if (at < 0) return std::nullopt;
    at += 4;
    QByteArray body;
    while (true) {
        const qsizetype lineEnd = bytes.indexOf("\r\n", at);
        if (lineEnd < 0) return std::nullopt;
        const qint64 size = bytes.mid(at, lineEnd - at).toLongLong(nullptr, 16);
        if (size == 0) return bytes.indexOf("\r\n", lineEnd + 2) == lineEnd + 2 ? std::optional(body) : std::nullopt;
        if (bytes.size() < lineEnd + 2 + size + 2) return std::nullopt;
        body += bytes.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

/// A raw connection driven from the test's event loop.
struct Raw {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    bool closed = false;

    explicit Raw(quint16 port) {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(), [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(), [this] { closed = true; });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }
    bool connected() const { return socket->state() == QAbstractSocket::ConnectedState; }
};

/// Whether every socket of a crowd opened so far has connected (or been refused). A crowd is
/// opened a wave at a time, each waiting for this: opened all at once, it would overflow the
/// server's queue of connections not yet accepted, and the kernel's dropped handshakes would
/// test that queue rather than what the crowd does once it is there.
constexpr size_t kCrowdWave = 40;
bool crowdSettled(const std::vector<std::unique_ptr<QWebSocket>> &sockets) {
    return std::all_of(sockets.begin(), sockets.end(), [](auto &s) {
        return s->state() != QAbstractSocket::ConnectingState && s->state() != QAbstractSocket::HostLookupState;
    });
}
bool crowdSettled(const std::vector<std::unique_ptr<Raw>> &raws) {
    return std::all_of(raws.begin(), raws.end(), [](auto &r) { return r->connected() || r->closed; });
}

/// A crowd of raw connections, each sending the head of its request once connected and then its
/// body a byte every 100 ms to all of them at once (`trickle`), so that none is ever idle.
struct TrickledCrowd {
    std::vector<std::unique_ptr<Raw>> raws;
    QTimer timer;
    qsizetype sent = 1;  // bytes of the body past the head
    /// Opens `count` connections a wave at a time; `requestOf(i)` is the whole request of the i-th.
    /// False when a wave did not settle.
    bool open(quint16 port, int count, const std::function<QByteArray(int)> &requestOf) {
        for (int i = 0; i < count; ++i) {
            raws.push_back(std::make_unique<Raw>(port));
            const QByteArray request = requestOf(i);
            QObject::connect(raws.back()->socket.get(), &QTcpSocket::connected, raws.back()->socket.get(),
                             [socket = raws.back()->socket.get(), request] { socket->write(request.left(request.indexOf("\r\n\r\n") + 5)); });
            if (raws.size() % kCrowdWave == 0 && !test::spinUntil([&] { return crowdSettled(raws); }, 30000)) return false;
        }
        return true;
    }
    /// Sends `body` on, a byte at a time to every connection still open.
    void trickle(const QByteArray &body) {
        QObject::connect(&timer, &QTimer::timeout, &timer, [this, body] {
            ++sent;
            for (auto &raw : raws)
                if (raw->connected()) raw->socket->write(body.mid(sent, 1));
        });
        timer.start(100);
    }
};

/// A POST of a JSON body to `target` with `headers` (each line ending in CRLF).
QByteArray jsonPost(const QByteArray &target, const QByteArray &headers, const QByteArray &body) {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray upgradeHead(const QByteArray &path, const QString &key) {
    return "GET " + path + "?apikey=" + key.toLatin1() + "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

/// A client's text frame, masked as clients must, or not.
QByteArray textFrame(const QByteArray &text, bool masked) {
    QByteArray frame;
    frame.append(char(0x81));
    if (text.size() < 126) {
        frame.append(char((masked ? 0x80 : 0) | text.size()));
    } else {
        frame.append(char((masked ? 0x80 : 0) | 126));
        frame.append(char(text.size() >> 8)).append(char(text.size() & 0xff));
    }
    if (!masked) return frame + text;
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (qsizetype i = 0; i < text.size(); ++i) frame.append(char(text[i] ^ mask[i % 4]));
    return frame;
}

class BackendConnectionsTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        options.serverThreads = 4;
        options.headTimeoutMs = 400;
    }
    void start() {
        startService(options);
        test::registerNotes(*service, {{QStringLiteral("title"), ColumnType::Text}});
        service->functions().add(QStringLiteral("stream-test"), [this](FunctionCall) -> QCoro::Task<FunctionResult> {
            FunctionResult result;
            result.contentType = "text/plain";
            result.stream = std::make_shared<ResponseStream>();
            streams.push_back(result.stream);
            QObject::connect(result.stream.get(), &ResponseStream::abandoned, result.stream.get(), [this] { ++abandoned; });
            // The first piece goes once the answer has left the function, as a relayed answer's would.
            QTimer::singleShot(0, result.stream.get(), [stream = result.stream.get()] { stream->write("first piece;"); });
            co_return result;
        });
        ASSERT_NO_FATAL_FAILURE(listen());
        const auto r = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", "conn@example.com"}, {"password", "password-1"}}));
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        token = jsonString(r.jsonBody(), "access_token");
    }

    /// The access tokens of `count` new accounts, `prefix`0@example.com and on.
    std::vector<QString> signUpMany(const std::string &prefix, int count) {
        std::vector<QString> tokens;
        for (int i = 0; i < count; ++i) {
            const auto r = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", prefix + std::to_string(i) + "@example.com"}, {"password", "password-1"}}));
            EXPECT_EQ(r.status, 200) << r.body.toStdString();
            tokens.push_back(jsonString(r.jsonBody(), "access_token"));
        }
        return tokens;
    }
    QByteArray auth() const {
        return "apikey: " + service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " + token.toLatin1() + "\r\n";
    }
    int connectionsOpen() const {
        const auto counts = server->connectionsPerLoop();
        return std::accumulate(counts.begin(), counts.end(), 0);
    }
    /// The status of one request over a fresh raw connection; 0 when none came.
    int statusOfRequest(const QByteArray &request) {
        Raw raw(port);
        if (!test::spinUntil([&] { return raw.connected() || raw.closed; })) return 0;
        raw.socket->write(request);
        test::spinUntil([&] { return !statusesIn(raw.received).empty() || raw.closed; });
        const auto statuses = statusesIn(raw.received);
        return statuses.empty() ? 0 : statuses.front();
    }
    void expectServing() {
        const auto r = http("GET", "/rest/v1/notes?select=title", {}, token);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
    }

    BackendOptions options;
    QString token;
    std::vector<std::shared_ptr<ResponseStream>> streams;
    int abandoned = 0;
};

// Eight connections at once, two of each kind: an upgrade pipelined behind a request not yet
// answered and one on the realtime path with a trailing slash are answered 400 and closed, after
// the answers owed before them; an upgrade on the exact path, first on its connection or after
// every answer, becomes a WebSocket; and every answer reaches its own connection.
TEST_F(BackendConnectionsTest, UpgradesAreTakenOnlyOnTheExactPathWithNothingOwed) {
    start();
    const QString key = service->keys().publishableKey;
    auto insert = [&](const QByteArray &title) {
        const QByteArray body = R"({"title":")" + title + R"("})";
        return "POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nPrefer: return=representation\r\n" +
               auth() + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    const struct {
        const char *name;
        QByteArray first;   // sent at once
        QByteArray second;  // sent once the first answer has come (nothing owed then)
        std::vector<int> statuses;
        bool closes;
    } kinds[] = {
        {"behind a request not yet answered", insert("pipelined") + upgradeHead("/realtime/v1/websocket", key), {}, {201, 400}, true},
        {"on a path beside the realtime one", upgradeHead("/realtime/v1/websocket/", key), {}, {400}, true},
        {"first on its connection", upgradeHead("/realtime/v1/websocket", key), {}, {101}, false},
        {"after every answer", insert("answered"), upgradeHead("/realtime/v1/websocket", key), {201, 101}, false},
    };
    std::vector<std::unique_ptr<Raw>> raws;
    // Two connections of each kind.
    for (size_t n = 0; n < 2 * std::size(kinds); ++n) raws.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(test::spinUntil([&] { return std::all_of(raws.begin(), raws.end(), [](auto &r) { return r->connected(); }); }));
    for (size_t i = 0; i < raws.size(); ++i) raws[i]->socket->write(kinds[i % 4].first);
    for (size_t i = 0; i < raws.size(); ++i) {
        const auto &kind = kinds[i % 4];
        SCOPED_TRACE(kind.name);
        Raw &raw = *raws[i];
        if (!kind.second.isEmpty()) {
            ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(raw.received).empty(); }));
            raw.socket->write(kind.second);
        }
        EXPECT_TRUE(test::spinUntil([&] { return statusesIn(raw.received).size() >= kind.statuses.size() || raw.closed; }));
        EXPECT_EQ(statusesIn(raw.received), kind.statuses) << raw.received.left(400).toStdString();
        if (kind.closes) { EXPECT_TRUE(test::spinUntil([&] { return raw.closed; })) << "the connection stayed open"; }
        // An answer with a title is this connection's own.
        if (raw.received.contains("\"title\"")) {
            EXPECT_TRUE(raw.received.contains(i % 4 == 0 ? "pipelined" : "answered")) << raw.received.toStdString();
        }
    }
    // The WebSockets work: a heartbeat is answered on each.
    for (size_t i = 0; i < raws.size(); ++i) {
        if (kinds[i % 4].closes) continue;
        Raw &raw = *raws[i];
        const qsizetype before = raw.received.size();
        raw.socket->write(textFrame(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"h1"})", true));
        EXPECT_TRUE(test::spinUntil([&] { return raw.received.indexOf("phx_reply", before) >= 0; })) << kinds[i % 4].name;
    }
    expectServing();
}

// A client's frames must be masked: an unmasked one closes its socket unanswered, while a masked
// one beside it is answered.
TEST_F(BackendConnectionsTest, AnUnmaskedClientFrameClosesTheSocket) {
    start();
    for (const bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "masked" : "unmasked");
        Raw raw(port);
        ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
        raw.socket->write(upgradeHead("/realtime/v1/websocket", service->keys().publishableKey));
        ASSERT_TRUE(test::spinUntil([&] { return statusesIn(raw.received) == std::vector<int>{101}; }));
        const qsizetype before = raw.received.size();
        raw.socket->write(textFrame(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"h1"})", masked));
        if (masked) {
            EXPECT_TRUE(test::spinUntil([&] { return raw.received.indexOf("phx_reply", before) >= 0; }));
            EXPECT_FALSE(raw.closed);
        } else {
            EXPECT_TRUE(test::spinUntil([&] { return raw.closed; })) << "the socket stayed open";
            EXPECT_LT(raw.received.indexOf("phx_reply", before), 0);
        }
    }
    expectServing();
}

// Frames sent in one burst are each checked for their mask, however many come at once: 20,000
// small ones are all answered (looking at each head took a copy of everything before it, which
// held the hub's thread for the square of the burst), and an unmasked one at the burst's end
// still closes the socket.
TEST_F(BackendConnectionsTest, EveryFrameOfABurstIsCheckedForItsMask) {
    start();
    QByteArray burst;
    for (int i = 0; i < 20000; ++i) burst += textFrame(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"b"})", true);
    for (const bool lastMasked : {true, false}) {
        SCOPED_TRACE(lastMasked ? "the last frame masked" : "the last frame unmasked");
        Raw raw(port);
        ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
        raw.socket->write(upgradeHead("/realtime/v1/websocket", service->keys().publishableKey));
        ASSERT_TRUE(test::spinUntil([&] { return statusesIn(raw.received) == std::vector<int>{101}; }));
        raw.socket->write(burst + textFrame(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"last"})", lastMasked));
        if (lastMasked) {
            EXPECT_TRUE(test::spinUntil([&] { return raw.received.contains(R"("ref":"last")"); }, 60000)) << "the burst was not answered";
            EXPECT_EQ(raw.received.count("phx_reply"), 20001);
            EXPECT_FALSE(raw.closed);
        } else {
            EXPECT_TRUE(test::spinUntil([&] { return raw.closed; }, 60000)) << "the socket stayed open";
            EXPECT_FALSE(raw.received.contains(R"("ref":"last")"));
        }
    }
    expectServing();
}

// A realtime client that stops reading is dropped once what waits for it passes its bound: the
// changes it is owed do not pile up in the service's memory, and others are served meanwhile.
TEST_F(BackendConnectionsTest, ARealtimeClientThatStopsReadingIsDropped) {
    start();
    Raw raw(port);
    ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
    raw.socket->write(upgradeHead("/realtime/v1/websocket", service->keys().publishableKey));
    ASSERT_TRUE(test::spinUntil([&] { return statusesIn(raw.received) == std::vector<int>{101}; }));
    const int channels = 20;
    for (int i = 0; i < channels; ++i) {
        const Json join{{"topic", toStd(QStringLiteral("realtime:n%1").arg(i))}, {"event", "phx_join"}, {"ref", toStd(QString::number(i))},
                        {"payload", {{"access_token", token}, {"config", {{"postgres_changes", Json::array({Json{{"event", "*"}, {"table", "notes"}}})}}}}}};
        raw.socket->write(textFrame(jsonBytes(join), true));
    }
    ASSERT_TRUE(test::spinUntil([&] { return raw.received.count("phx_reply") == channels; }));
    // The client reads nothing more; each change of a long note is owed to all its channels (160 MB).
    QObject::disconnect(raw.socket.get(), &QTcpSocket::readyRead, nullptr, nullptr);
    raw.socket->setReadBufferSize(1);
    const QByteArray note = jsonBytes(Json{{"title", std::string(4 * 1024 * 1024, 'n')}});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(http("POST", "/rest/v1/notes", note, token).status, 201);
    expectServing();
    EXPECT_TRUE(test::spinUntil([&] { return raw.closed; }, 10000)) << "the socket that reads nothing stayed open";
}

// A head that trickles in is answered 408 and closed once its few seconds are up, while others
// are served meanwhile.
TEST_F(BackendConnectionsTest, AHeadThatNeverEndsIsClosed) {
    start();
    Raw slow(port);
    ASSERT_TRUE(test::spinUntil([&] { return slow.connected(); }));
    slow.socket->write("GET /rest/v1/notes HTTP/1.1\r\nHost: t\r\nX-Slow: a");
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, slow.socket.get(), [&] { slow.socket->write("a"); });
    trickle.start(50);
    expectServing();
    EXPECT_TRUE(test::spinUntil([&] { return slow.closed; })) << "the slow head's connection stayed open";
    EXPECT_EQ(statusesIn(slow.received), std::vector<int>{408});
}

// A kept-alive connection is closed once it has been quiet for the idle time, counted from its
// last answer: also after a run of requests, each answered while its idle time was counting.
TEST_F(BackendConnectionsTest, AKeptAliveConnectionIsClosedOnceItHasBeenQuietForItsIdleTime) {
    options.idleTimeoutMs = 300;
    start();
    Raw raw(port);
    ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) {
        raw.socket->write("GET /rest/v1/notes HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\n");
        expected.push_back(200);
        ASSERT_TRUE(test::spinUntil([&] { return statusesIn(raw.received).size() == expected.size(); })) << raw.received.toStdString();
    }
    EXPECT_TRUE(test::spinUntil([&] { return raw.closed; }, 10000)) << "the quiet connection stayed open";
    EXPECT_EQ(statusesIn(raw.received), expected);
}

// An answer still being produced reaches the client piece by piece: the first piece is read before
// the producer has finished, the end follows, and the connection serves its next request. A client
// that leaves first is told to the producer.
TEST_F(BackendConnectionsTest, AStreamedAnswerArrivesAsItIsProduced) {
    start();
    const QByteArray call = "POST /functions/v1/stream-test HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + auth() +
                            "Content-Length: 2\r\n\r\n{}";
    Raw raw(port);
    ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
    raw.socket->write(call);
    ASSERT_TRUE(test::spinUntil([&] { return raw.received.contains("first piece;"); })) << raw.received.toStdString();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_FALSE(streams[0]->isFinished());
    EXPECT_TRUE(raw.received.toLower().contains("transfer-encoding: chunked")) << raw.received.toStdString();
    EXPECT_FALSE(dechunked(raw.received));
    streams[0]->write("second piece");
    streams[0]->finish();
    ASSERT_TRUE(test::spinUntil([&] { return dechunked(raw.received).has_value(); })) << raw.received.toStdString();
    EXPECT_EQ(*dechunked(raw.received), "first piece;second piece");
    raw.received.clear();
    raw.socket->write("GET /rest/v1/notes?select=title HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\n");
    EXPECT_TRUE(test::spinUntil([&] { return statusesIn(raw.received) == std::vector<int>{200}; })) << raw.received.toStdString();

    Raw leaving(port);
    ASSERT_TRUE(test::spinUntil([&] { return leaving.connected(); }));
    leaving.socket->write(call);
    ASSERT_TRUE(test::spinUntil([&] { return leaving.received.contains("first piece;"); }));
    leaving.socket->abort();
    EXPECT_TRUE(test::spinUntil([&] { return abandoned == 1; })) << "the producer was not told";
    expectServing();
}

// Bodies held in memory share one budget: a body that would pass it is answered 503 on its head,
// and its room comes back once the body before it has been answered. An object's bytes go to a
// file of the data folder instead, which an aborted upload does not leave behind.
TEST_F(BackendConnectionsTest, HeldBodiesStayWithinTheirBudgetAndAbortedUploadsLeaveNothing) {
    options.maxHeldBodyBytes = 1024 * 1024;
    start();
    const QByteArray body = R"({"title":")" + QByteArray(700 * 1024, 'a') + R"("})";
    const QByteArray head = "POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n" +
                            auth() + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    auto accepted = [](const Raw &raw) { return raw.received.startsWith("HTTP/1.1 100 Continue"); };
    Raw first(port), second(port);
    ASSERT_TRUE(test::spinUntil([&] { return first.connected() && second.connected(); }));
    first.socket->write(head + body.left(1000));
    ASSERT_TRUE(test::spinUntil([&] { return accepted(first); })) << first.received.toStdString();
    second.socket->write(head);
    ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(second.received).empty(); }));
    EXPECT_EQ(statusesIn(second.received), std::vector<int>{503});
    first.socket->write(body.mid(1000));
    ASSERT_TRUE(test::spinUntil([&] { return statusesIn(first.received).size() == 2; })) << first.received.left(300).toStdString();
    EXPECT_EQ(statusesIn(first.received), (std::vector<int>{100, 201}));
    Raw third(port);
    ASSERT_TRUE(test::spinUntil([&] { return third.connected(); }));
    third.socket->write(head + body.left(1000));
    EXPECT_TRUE(test::spinUntil([&] { return accepted(third); })) << third.received.toStdString();

    const QString userId = jsonString(http("GET", "/auth/v1/user", {}, token).jsonBody(), "id");
    const QDir incoming(service->incomingDir());
    Raw upload(port);
    ASSERT_TRUE(test::spinUntil([&] { return upload.connected(); }));
    upload.socket->write("POST /storage/v1/object/tree-photos/" + userId.toLatin1() + "/big.jpg HTTP/1.1\r\nHost: t\r\n"
                         "Content-Type: image/jpeg\r\nExpect: 100-continue\r\n" + auth() + "Content-Length: 4000000\r\n\r\n" +
                         QByteArray(100 * 1024, 'x'));
    ASSERT_TRUE(test::spinUntil([&] { return accepted(upload) && !incoming.entryList(QDir::Files).isEmpty(); }));
    upload.socket->abort();
    EXPECT_TRUE(test::spinUntil([&] { return incoming.entryList(QDir::Files).isEmpty(); })) << "an aborted upload stayed on disk";
    expectServing();
}

// Bodies held in memory pass their budget by at most one largest body: eight accounts each
// announce a body at once, four fill the budget, a fifth (below its share) takes one more body's
// room, and the others are answered 503 until a body has been taken.
TEST_F(BackendConnectionsTest, AccountsBelowTheirSharesPassTheBodyBudgetByOneLargestBody) {
    options.maxHeldBodyBytes = 1024 * 1024;
    options.maxJsonBodyBytes = 256 * 1024;
    start();
    constexpr int kAccounts = 8, kHeld = 5;
    const QByteArray body = R"({"title":")" + QByteArray(250 * 1024, 'a') + R"("})";
    auto headOf = [&](const QString &accountToken) {
        return "POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nExpect: 100-continue\r\napikey: " +
               service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " + accountToken.toLatin1() +
               "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    };
    std::vector<QByteArray> heads;
    for (int a = 0; a < kAccounts; ++a) {
        const auto r = http("POST", "/auth/v1/signup",
                            jsonBytes(Json{{"email", QStringLiteral("bodies-%1@example.com").arg(a)}, {"password", "password-1"}}));
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        heads.push_back(headOf(jsonString(r.jsonBody(), "access_token")));
    }
    std::vector<std::unique_ptr<Raw>> senders;
    std::vector<int> firstStatuses;
    for (int a = 0; a < kAccounts; ++a) {
        senders.push_back(std::make_unique<Raw>(port));
        Raw &sender = *senders.back();
        ASSERT_TRUE(test::spinUntil([&] { return sender.connected(); }));
        sender.socket->write(heads[a] + body.left(100));
        ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(sender.received).empty(); })) << a;
        firstStatuses.push_back(statusesIn(sender.received).front());
    }
    std::vector<int> expected(kAccounts, 503);
    std::fill(expected.begin(), expected.begin() + kHeld, 100);
    EXPECT_EQ(firstStatuses, expected);
    // A body taken gives its room back: a refused account gets in again.
    senders.front()->socket->write(body.mid(100));
    ASSERT_TRUE(test::spinUntil([&] { return statusesIn(senders.front()->received).size() == 2; }));
    EXPECT_EQ(statusesIn(senders.front()->received), (std::vector<int>{100, 201}));
    Raw again(port);
    ASSERT_TRUE(test::spinUntil([&] { return again.connected(); }));
    again.socket->write(heads.back() + body.left(100));
    ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(again.received).empty(); }));
    EXPECT_EQ(statusesIn(again.received), std::vector<int>{100});
}

// A body must keep coming at the pace of a slow link (here a test-sized grace and pace): bodies
// trickled a byte at a time, never silent for long, are answered 408 once the grace has passed and
// their connections closed, whoever sends them; an upload with a token that takes several times the
// grace but comes faster than that pace is received whole, and the server serves meanwhile.
TEST_F(BackendConnectionsTest, BodiesSlowerThanASlowLinkAreAnswered408) {
    options.bodyGraceMs = 2000;
    options.minBodyBytesPerSec = 128 * 1024;
    start();
    const QByteArray key = "apikey: " + service->keys().publishableKey.toLatin1() + "\r\n";
    const QByteArray trickled = QByteArray(R"({"email":"x@example.com","password":")") + QByteArray(2000, 'x') + "\"}";
    const std::vector<QByteArray> requests{jsonPost("/rest/v1/rpc/get_profiles_by_ids", key, trickled),
                                           jsonPost("/auth/v1/token?grant_type=password", key, trickled),
                                           jsonPost("/rest/v1/notes", auth(), trickled)};
    TrickledCrowd trickling;
    ASSERT_TRUE(trickling.open(port, 30, [&](int i) { return requests[size_t(i) % requests.size()]; }));
    ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(trickling.raws); }));
    trickling.trickle(trickled);

    const QString userId = jsonString(http("GET", "/auth/v1/user", {}, token).jsonBody(), "id");
    constexpr qint64 kUpload = 4 * 1024 * 1024, kPiece = 64 * 1024;  // 640 KiB/s: 6.4 s in all
    Raw upload(port);
    ASSERT_TRUE(test::spinUntil([&] { return upload.connected(); }));
    QElapsedTimer uploading;
    uploading.start();
    upload.socket->write("POST /storage/v1/object/tree-photos/" + userId.toLatin1() + "/slow.jpg HTTP/1.1\r\nHost: t\r\n"
                         "Content-Type: image/jpeg\r\n" + auth() + "Content-Length: " + QByteArray::number(kUpload) + "\r\n\r\n");
    qint64 uploaded = 0;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, &pace, [&] {
        if (uploaded < kUpload) upload.socket->write(QByteArray(kPiece, 'u'));
        uploaded += kPiece;
    });
    pace.start(100);

    // Within the grace every body is still being received.
    ASSERT_TRUE(test::spinUntil([&] { return trickling.sent >= 6; }));
    for (const auto &raw : trickling.raws) EXPECT_TRUE(!raw->closed && raw->received.isEmpty()) << raw->received.toStdString();
    const auto allClosed = [&] { return std::all_of(trickling.raws.begin(), trickling.raws.end(), [](auto &r) { return r->closed; }); };
    EXPECT_TRUE(test::spinUntil(allClosed, 10000)) << "a trickled body was let run on";
    for (size_t i = 0; i < trickling.raws.size(); ++i)
        EXPECT_EQ(statusesIn(trickling.raws[i]->received), std::vector<int>{408}) << i << ": " << trickling.raws[i]->received.toStdString();
    expectServing();

    ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(upload.received).empty() || upload.closed; }, 20000));
    EXPECT_EQ(statusesIn(upload.received), std::vector<int>{200}) << upload.received.left(300).toStdString();
    EXPECT_GT(uploading.elapsed(), 2 * options.bodyGraceMs) << "the upload was not slow enough to show anything";
}

// At the limit of connections, the one that has been quiet the longest makes room: a connection
// opened first but answering requests since is kept, and one opened later and never used goes.
TEST_F(BackendConnectionsTest, AtTheLimitTheConnectionQuietTheLongestMakesRoom) {
    options.serverThreads = 0;  // one loop, so that every connection is among the ones it looks at
    options.maxConnections = 2;
    start();
    const QByteArray read = "GET /rest/v1/notes HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\n";
    Raw busy(port);
    ASSERT_TRUE(test::spinUntil([&] { return busy.connected(); }));
    busy.socket->write(read);
    ASSERT_TRUE(test::spinUntil([&] { return statusesIn(busy.received).size() == 1; }));
    Raw quiet(port);
    ASSERT_TRUE(test::spinUntil([&] { return quiet.connected(); }));
    quiet.socket->write(read);
    ASSERT_TRUE(test::spinUntil([&] { return statusesIn(quiet.received).size() == 1; }));
    // The busy one's next answers come on a later millisecond than the quiet one's.
    const auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::spinUntil([&] { return std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(5); }));
    for (int i = 2; i <= 4; ++i) {
        busy.socket->write(read);
        ASSERT_TRUE(test::spinUntil([&] { return int(statusesIn(busy.received).size()) == i; })) << busy.received.toStdString();
    }
    Raw third(port);
    ASSERT_TRUE(test::spinUntil([&] { return third.connected(); }));
    third.socket->write(read);
    ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(third.received).empty(); })) << third.received.toStdString();
    EXPECT_EQ(statusesIn(third.received), std::vector<int>{200});
    EXPECT_TRUE(test::spinUntil([&] { return quiet.closed; })) << "the quiet connection was kept";
    EXPECT_FALSE(busy.closed) << "the connection answering requests was closed";
}

// At the limit of all connections with none idle, a new connection is answered 503 with
// Retry-After and its request, sent after that, is read and dropped rather than left to reset the
// connection; the connections holding requests are kept and finish.
TEST_F(BackendConnectionsTest, AtTheLimitOfAllWithNoneIdleANewConnectionIsTurnedAway) {
    options.serverThreads = 0;
    options.maxConnections = 2;
    start();
    network.clearConnectionCache();
    ASSERT_TRUE(test::spinUntil([&] { return connectionsOpen() == 0; }));
    const QByteArray note = R"({"title":"held"})";
    const QByteArray insert = "POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + auth() +
                              "Content-Length: " + QByteArray::number(note.size()) + "\r\n";
    std::vector<std::unique_ptr<Raw>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<Raw>(port));
        Raw &holder = *holders.back();
        ASSERT_TRUE(test::spinUntil([&] { return holder.connected(); }));
        holder.socket->write(insert + "Expect: 100-continue\r\n\r\n" + note.left(1));
        ASSERT_TRUE(test::spinUntil([&] { return holder.received.contains("100 Continue"); })) << holder.received.toStdString();
    }
    Raw turned(port);
    ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(turned.received).empty(); })) << turned.received.toStdString();
    EXPECT_EQ(statusesIn(turned.received), std::vector<int>{503});
    EXPECT_TRUE(turned.received.contains("\r\nRetry-After: 1\r\n") && turned.received.contains("\r\nConnection: close\r\n"))
        << turned.received.toStdString();
    turned.socket->write(insert + "\r\n" + note);
    for (auto &holder : holders) holder->socket->write(note.mid(1));
    for (auto &holder : holders) {
        const auto answered = [&] { return statusesIn(holder->received.mid(holder->received.indexOf("Continue\r\n\r\n") + 12)); };
        EXPECT_TRUE(test::spinUntil([&] { return !answered().empty(); })) << holder->received.toStdString();
        EXPECT_EQ(answered(), std::vector<int>{201});
        EXPECT_FALSE(holder->closed);
    }
    EXPECT_EQ(turned.socket->error(), QAbstractSocket::UnknownSocketError) << "the turned-away connection was reset";
}

// At a full table, the owner holding the most gives up its oldest idle connection wherever it is:
// one user holds the whole table, its two idle connections on one loop and a connection sending
// a body on the other, where a new connection (the loop holding the fewest) arrives. Another
// user's request on it is served, the idle connection quiet the longest closes, and the one
// sending its body is kept and answered.
TEST_F(BackendConnectionsTest, AtAFullTableAnIdleConnectionOnAnotherLoopMakesRoom) {
    options.serverThreads = 2;
    options.maxConnections = 3;
    start();
    const auto other = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", "other@example.com"}, {"password", "password-1"}}));
    ASSERT_EQ(other.status, 200) << other.body.toStdString();
    const QString otherToken = jsonString(other.jsonBody(), "access_token");
    network.clearConnectionCache();
    ASSERT_TRUE(test::spinUntil([&] { return connectionsOpen() == 0; }));
    const QByteArray read = "GET /rest/v1/notes HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\n";
    // Opens a connection of the user, answered once (then idle), and tells which loop took it.
    auto openIdle = [&](std::vector<int> &counts) -> std::unique_ptr<Raw> {
        const std::vector<int> before = server->connectionsPerLoop();
        auto raw = std::make_unique<Raw>(port);
        if (!test::spinUntil([&] { return raw->connected(); })) return nullptr;
        raw->socket->write(read);
        if (!test::spinUntil([&] { return statusesIn(raw->received).size() == 1; })) return nullptr;
        counts = server->connectionsPerLoop();
        return counts != before ? std::move(raw) : nullptr;
    };
    std::vector<int> counts;
    std::unique_ptr<Raw> oldest = openIdle(counts);
    ASSERT_TRUE(oldest);
    ASSERT_EQ(counts.size(), 2u);
    const size_t idleLoop = counts[0] == 1 ? 0 : 1;
    // The connection sending a body goes to the other loop, which holds none.
    const QByteArray note = R"({"title":"held"})";
    Raw sending(port);
    ASSERT_TRUE(test::spinUntil([&] { return sending.connected(); }));
    sending.socket->write("POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + auth() +
                          "Content-Length: " + QByteArray::number(note.size()) + "\r\nExpect: 100-continue\r\n\r\n" + note.left(1));
    ASSERT_TRUE(test::spinUntil([&] { return sending.received.contains("100 Continue"); })) << sending.received.toStdString();
    ASSERT_EQ(server->connectionsPerLoop()[1 - idleLoop], 1);
    // A second idle one on the first loop: at a tie, the loop that accepts it keeps it.
    std::unique_ptr<Raw> newer;
    for (int attempt = 0; attempt < 40 && !newer; ++attempt) {
        newer = openIdle(counts);
        if (newer && counts[idleLoop] != 2) {
            newer.reset();
            ASSERT_TRUE(test::spinUntil([&] { return connectionsOpen() == 2; }));
        }
    }
    ASSERT_TRUE(newer) << "no second idle connection landed beside the first";
    test::spinUntil([] { return false; }, 5);  // the newer one idles from a later millisecond

    const QByteArray otherRead = "GET /rest/v1/notes HTTP/1.1\r\nHost: t\r\napikey: " + service->keys().publishableKey.toLatin1() +
                                 "\r\nAuthorization: Bearer " + otherToken.toLatin1() + "\r\n\r\n";
    Raw arriving(port);
    ASSERT_TRUE(test::spinUntil([&] { return arriving.connected() || arriving.closed; }));
    arriving.socket->write(otherRead);
    ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(arriving.received).empty() || arriving.closed; }));
    EXPECT_EQ(statusesIn(arriving.received), std::vector<int>{200}) << arriving.received.toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return oldest->closed; })) << "the idle connection on the other loop was kept";
    EXPECT_FALSE(newer->closed);
    sending.socket->write(note.mid(1));
    const auto answered = [&] { return statusesIn(sending.received.mid(sending.received.indexOf("Continue\r\n\r\n") + 12)); };
    EXPECT_TRUE(test::spinUntil([&] { return !answered().empty(); })) << sending.received.toStdString();
    EXPECT_EQ(answered(), std::vector<int>{201});
    EXPECT_FALSE(sending.closed);
}

// A realtime socket holds one of the connections' places while it is open, and gives it back when
// it closes: many sockets one after the other never use the places up.
TEST_F(BackendConnectionsTest, ClosedWebSocketsGiveTheirPlacesBack) {
    options.maxConnections = 3;
    start();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        auto socket = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
        ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState);
        socket->close();
        ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
    }
    expectServing();
    auto last = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
    EXPECT_EQ(last->state(), QAbstractSocket::ConnectedState);
}

// A request that expects to be told to go on, pipelined behind a streamed answer still being
// produced, is told so only once that answer has ended: the interim answer never lands inside the
// stream's chunks. Both answers then arrive whole and in order.
TEST_F(BackendConnectionsTest, AnInterimAnswerWaitsForTheAnswersBeforeIt) {
    start();
    const QByteArray body = R"({"title":"after the stream"})";
    Raw raw(port);
    ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
    raw.socket->write("POST /functions/v1/stream-test HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + auth() +
                      "Content-Length: 2\r\n\r\n{}"
                      "POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n" +
                      auth() + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    ASSERT_TRUE(test::spinUntil([&] { return raw.received.contains("first piece;"); })) << raw.received.toStdString();
    test::spinUntil([] { return false; }, 300);  // room for an interim answer written too early
    EXPECT_FALSE(raw.received.contains("100 Continue")) << raw.received.toStdString();
    streams[0]->finish();
    ASSERT_TRUE(test::spinUntil([&] { return raw.received.contains("100 Continue"); })) << raw.received.toStdString();
    const qsizetype streamEnd = raw.received.indexOf("0\r\n\r\n") + 5;
    EXPECT_EQ(*dechunked(raw.received.left(streamEnd)), "first piece;");
    EXPECT_EQ(raw.received.mid(streamEnd), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.socket->write(body);
    EXPECT_TRUE(test::spinUntil([&] { return statusesIn(raw.received.mid(streamEnd + 25)) == std::vector<int>{201}; }))
        << raw.received.mid(streamEnd).toStdString();
}

// A realtime socket that sends nothing for two idle times has been left behind (a client heartbeats
// more often): it is closed and gives its connection's place back, while one that heartbeats stays.
TEST_F(BackendConnectionsTest, SilentRealtimeSocketsAreClosedAndHeartbeatingOnesStay) {
    options.idleTimeoutMs = 300;
    options.maxJoiningRealtimeConnections = 2;
    start();
    network.clearConnectionCache();
    ASSERT_TRUE(test::spinUntil([&] { return connectionsOpen() == 0; }));
    auto beating = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, beating.get(), [&] {
        beating->sendTextMessage(QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"1"})"));
    });
    heartbeat.start(100);
    // Timed from before the connection, so that the backend's own clock starts later; the
    // bound sits between one idle time and two, away from either, as timers may run late.
    QElapsedTimer since;
    since.start();
    auto silent = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
    EXPECT_TRUE(test::spinUntil([&] { return silent->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_GT(since.elapsed(), options.idleTimeoutMs * 3 / 2) << "closed after one idle time";
    EXPECT_EQ(beating->state(), QAbstractSocket::ConnectedState);
    auto next = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
    EXPECT_EQ(next->state(), QAbstractSocket::ConnectedState);
}

// At a limit of connections, for one user's, for callers without a token and for sign-ins alike,
// a new connection's request is answered 503 with Retry-After and that connection closed once
// answered; the connections holding requests at the limit are never closed to make room and
// finish, and another user is served meanwhile.
TEST_F(BackendConnectionsTest, AtALimitTheNewRequestIsRefusedAndNoBusyConnectionIsClosed) {
    options.serverThreads = 0;  // one loop: every connection is among the ones it could close
    options.maxConnectionsPerUser = 3;
    options.maxAnonymousConnections = 3;
    options.maxSignInConnections = 3;
    options.stalledSignInMs = 60000;  // the sign-ins held here are not stalled
    start();
    const auto other = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", "other@example.com"}, {"password", "password-2"}}));
    ASSERT_EQ(other.status, 200) << other.body.toStdString();
    const QString otherToken = jsonString(other.jsonBody(), "access_token");
    const QByteArray note = R"({"title":"held"})";
    const QByteArray signIn = R"({"email":"conn@example.com","password":"password-1"})";
    struct Kind {
        const char *name;
        QByteArray head;  // of a request whose body follows, asking to be told to go on
        QByteArray body;
        int status;
    } kinds[] = {
        {"one user's", "POST /rest/v1/notes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + auth(), note, 201},
        {"without a token",
         "POST /rest/v1/rpc/get_profiles_by_ids HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
             service->keys().publishableKey.toLatin1() + "\r\n",
         R"({"p_ids":[]})", 401},
        {"signing in",
         "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
             service->keys().publishableKey.toLatin1() + "\r\n",
         signIn, 200},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        network.clearConnectionCache();
        ASSERT_TRUE(test::spinUntil([&] { return connectionsOpen() == 0; }));
        const QByteArray head = kind.head + "Content-Length: " + QByteArray::number(kind.body.size()) + "\r\n";
        std::vector<std::unique_ptr<Raw>> holders;
        for (int i = 0; i < 3; ++i) {
            holders.push_back(std::make_unique<Raw>(port));
            Raw &holder = *holders.back();
            ASSERT_TRUE(test::spinUntil([&] { return holder.connected(); }));
            holder.socket->write(head + "Expect: 100-continue\r\n\r\n" + kind.body.left(1));
            // Told to go on: its head has been let in.
            ASSERT_TRUE(test::spinUntil([&] { return holder.received.contains("100 Continue"); })) << holder.received.toStdString();
        }
        Raw refused(port);
        ASSERT_TRUE(test::spinUntil([&] { return refused.connected(); }));
        refused.socket->write(head + "\r\n" + kind.body);
        ASSERT_TRUE(test::spinUntil([&] { return refused.closed; })) << refused.received.toStdString();
        EXPECT_EQ(statusesIn(refused.received), std::vector<int>{503}) << refused.received.toStdString();
        EXPECT_TRUE(refused.received.contains("\r\nRetry-After: 1\r\n")) << refused.received.toStdString();
        const auto served = http("GET", "/rest/v1/notes?select=title", {}, otherToken);
        EXPECT_EQ(served.status, 200) << served.body.toStdString();
        for (auto &holder : holders) {
            EXPECT_FALSE(holder->closed) << "a connection holding a request was closed";
            holder->socket->write(kind.body.mid(1));
        }
        for (auto &holder : holders) {
            const auto answered = [&] { return statusesIn(holder->received.mid(holder->received.indexOf("Continue\r\n\r\n") + 12)); };
            EXPECT_TRUE(test::spinUntil([&] { return !answered().empty(); })) << holder->received.toStdString();
            EXPECT_EQ(answered(), std::vector<int>{kind.status});
        }
    }
}

// A realtime socket that heartbeats but joins no channel with a user's token is closed after the
// join limit; one that joined with a token stays, and counts as its user's from then on: at a
// limit of two callers without a token and of two realtime sockets yet to join, two of each are
// let in beside it, none closed to make room, and it stays open.
TEST_F(BackendConnectionsTest, OnlyRealtimeSocketsJoinedWithATokenOutstayTheJoinLimit) {
    options.realtimeJoinTimeoutMs = 400;
    options.maxAnonymousConnections = 2;
    options.maxJoiningRealtimeConnections = 2;
    start();
    network.clearConnectionCache();
    ASSERT_TRUE(test::spinUntil([&] { return connectionsOpen() == 0; }));
    int joinReplies = 0;
    auto joined = connectRealtime(QStringLiteral("1.0.0"), [&](const QString &text) {
        if (text.contains(QLatin1String("phx_reply")) && text.contains(QLatin1String("\"ok\""))) ++joinReplies;
    });
    joined->sendTextMessage(QString::fromUtf8(jsonBytes(Json{{"topic", "realtime:notes"}, {"event", "phx_join"}, {"ref", "1"},
                                                             {"payload", {{"access_token", token}, {"config", Json::object()}}}})));
    ASSERT_TRUE(test::spinUntil([&] { return joinReplies == 1; }));
    auto beating = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, beating.get(), [&] {
        for (QWebSocket *socket : {joined.get(), beating.get()})
            socket->sendTextMessage(QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"})"));
    });
    heartbeat.start(50);
    EXPECT_TRUE(test::spinUntil([&] { return beating->state() == QAbstractSocket::UnconnectedState; }))
        << "a socket that joined nothing stayed";
    // Well past the limit of the one that joined.
    test::spinUntil([] { return false; }, 3 * options.realtimeJoinTimeoutMs);
    EXPECT_EQ(joined->state(), QAbstractSocket::ConnectedState);
    const QByteArray signIn = R"({"email":"conn@example.com","password":"password-1"})";
    std::vector<std::unique_ptr<Raw>> anonymous;
    for (int i = 0; i < 2; ++i) {
        anonymous.push_back(std::make_unique<Raw>(port));
        Raw &raw = *anonymous.back();
        ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
        raw.socket->write("POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\napikey: " +
                          service->keys().publishableKey.toLatin1() + "\r\nContent-Length: " + QByteArray::number(signIn.size()) +
                          "\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_TRUE(test::spinUntil([&] { return raw.received.contains("100 Continue") || raw.closed; })) << raw.received.toStdString();
        EXPECT_TRUE(raw.received.contains("100 Continue")) << raw.received.toStdString();
    }
    auto first = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
    auto second = connectRealtime(QStringLiteral("1.0.0"), [](const QString &) {});
    test::spinUntil([] { return false; }, 100);  // room for a socket closed to make room
    EXPECT_EQ(joined->state(), QAbstractSocket::ConnectedState) << "the joined socket was counted as one without a token";
    EXPECT_EQ(first->state(), QAbstractSocket::ConnectedState) << "the joined socket was counted as one yet to join";
    EXPECT_EQ(second->state(), QAbstractSocket::ConnectedState);
}

/// A join of `topic` with `token`, protocol 1.0.0.
QString joinFrame(const QString &topic, const QString &token) {
    return QString::fromUtf8(jsonBytes(Json{{"topic", toStd(topic)}, {"event", "phx_join"}, {"ref", "1"},
                                            {"payload", {{"access_token", toStd(token)}, {"config", Json::object()}}}}));
}
/// The answer a join got: "ok", "error", or "" while none has come.
struct JoinAnswer {
    QString status;
    QString reason;
    void take(const QString &text) {
        const Json message = parseJson(text.toUtf8()).value_or(Json());
        if (jsonString(message, "event") != QLatin1String("phx_reply") || !status.isEmpty()) return;
        const Json payload = message.value("payload", Json::object());
        status = jsonString(payload, "status");
        reason = jsonString(payload.value("response", Json::object()), "reason");
    }
};

// 34 accounts each hold joined, heartbeating realtime sockets past a (test-sized) connection
// table: a user who holds nothing still signs in, reads and opens a socket of its own, with no
// 503: at the full table the account holding the most gives up its newest socket.
TEST_F(BackendConnectionsTest, ManyAccountsOfJoinedSocketsLeaveAUserHoldingNothingServed) {
    constexpr int kAccounts = 34, kSocketsEach = 4;
    options.maxConnections = 120;  // below the crowd's 136
    options.signUpsPerAddress = {};
    start();
    const std::vector<QString> tokens = signUpMany("crowd", kAccounts);
    ASSERT_FALSE(HasFailure());
    network.clearConnectionCache();
    std::vector<std::unique_ptr<QWebSocket>> crowd;
    std::vector<std::unique_ptr<JoinAnswer>> answers;
    for (int i = 0; i < kAccounts * kSocketsEach; ++i) {
        answers.push_back(std::make_unique<JoinAnswer>());
        crowd.push_back(test::openRealtimeSocket(port, service->keys().publishableKey, QStringLiteral("1.0.0"),
                                                 [answer = answers.back().get()](const QString &text) { answer->take(text); }));
        QWebSocket *socket = crowd.back().get();
        QObject::connect(socket, &QWebSocket::connected, socket, [socket, token = tokens[size_t(i) % kAccounts]] {
            socket->sendTextMessage(joinFrame(QStringLiteral("realtime:notes"), token));
        });
        // A wave's sockets have joined (or gone) before the next comes: a socket still yet to join
        // is the first to make room, and the crowd is to be of joined sockets.
        const auto waveJoined = [&] {
            for (size_t s = 0; s < crowd.size(); ++s)
                if (crowd[s]->state() == QAbstractSocket::ConnectedState && answers[s]->status.isEmpty()) return false;
            return crowdSettled(crowd);
        };
        if (crowd.size() % kCrowdWave == 0) {
            ASSERT_TRUE(test::spinUntil(waveJoined, 30000));
        }
    }
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, &heartbeat, [&] {
        for (auto &socket : crowd)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->sendTextMessage(QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"})"));
    });
    heartbeat.start(200);
    const auto joined = [&] { return std::count_if(answers.begin(), answers.end(), [](auto &a) { return a->status == "ok"; }); };
    ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(crowd) && joined() >= options.maxConnections; }, 30000)) << joined();

    const QByteArray credentials = jsonBytes(Json{{"email", "conn@example.com"}, {"password", "password-1"}});
    EXPECT_EQ(statusOfRequest(jsonPost("/auth/v1/token?grant_type=password", "apikey: " + service->keys().publishableKey.toLatin1() + "\r\n", credentials)), 200);
    EXPECT_EQ(statusOfRequest("GET /rest/v1/notes?select=title HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\n"), 200);
    JoinAnswer mine;
    auto socket = test::openRealtimeSocket(port, service->keys().publishableKey, QStringLiteral("1.0.0"), [&](const QString &text) { mine.take(text); });
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState || socket->state() == QAbstractSocket::UnconnectedState; }));
    ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState) << "the user's socket was turned away";
    socket->sendTextMessage(joinFrame(QStringLiteral("realtime:notes"), token));
    ASSERT_TRUE(test::spinUntil([&] { return !mine.status.isEmpty(); }));
    EXPECT_EQ(mine.status, "ok") << mine.reason.toStdString();
}

// One user's sockets past its cap are refused at their joins with a clear reason and closed, so
// that the room of sockets yet to join they held is given back: another user's new socket opens
// and joins (the room holds two here).
TEST_F(BackendConnectionsTest, JoinsPastTheUsersCapAreRefusedAndGiveTheJoiningRoomBack) {
    options.maxConnectionsPerUser = 3;
    options.maxJoiningRealtimeConnections = 2;
    start();
    const auto other = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", "other@example.com"}, {"password", "password-2"}}));
    ASSERT_EQ(other.status, 200) << other.body.toStdString();
    network.clearConnectionCache();
    ASSERT_TRUE(test::spinUntil([&] { return connectionsOpen() == 0; }));
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<std::unique_ptr<JoinAnswer>> answers;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        answers.push_back(std::make_unique<JoinAnswer>());
        sockets.push_back(connectRealtime(QStringLiteral("1.0.0"), [answer = answers.back().get()](const QString &text) { answer->take(text); }));
        ASSERT_EQ(sockets.back()->state(), QAbstractSocket::ConnectedState);
        sockets.back()->sendTextMessage(joinFrame(QStringLiteral("realtime:notes"), token));
        ASSERT_TRUE(test::spinUntil([&] { return !answers.back()->status.isEmpty(); }));
    }
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[size_t(i)]->status, i < 3 ? "ok" : "error");
        if (i < 3) continue;
        EXPECT_TRUE(answers[size_t(i)]->reason.contains(QLatin1String("Too many connections"))) << answers[size_t(i)]->reason.toStdString();
        EXPECT_TRUE(test::spinUntil([&] { return sockets[size_t(i)]->state() == QAbstractSocket::UnconnectedState; }));
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        JoinAnswer answer;
        auto socket = connectRealtime(QStringLiteral("1.0.0"), [&](const QString &text) { answer.take(text); });
        ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState) << "the room of sockets yet to join stayed full";
        socket->sendTextMessage(joinFrame(QStringLiteral("realtime:notes"), jsonString(other.jsonBody(), "access_token")));
        ASSERT_TRUE(test::spinUntil([&] { return !answer.status.isEmpty(); }));
        EXPECT_EQ(answer.status, "ok") << answer.reason.toStdString();
        sockets.push_back(std::move(socket));
    }
}

// 32 connections without a token announce large bodies and trickle them, half to a procedure and
// half to sign in: they cannot take a signed-in user's share of the bodies' budget, nor the room
// of sign-ins, so a user's sign-in and write are answered (no 503).
TEST_F(BackendConnectionsTest, TrickledLargeBodiesWithoutATokenLeaveASignInAndAWriteServed) {
    options.maxHeldBodyBytes = 8 * 1024 * 1024;
    start();
    network.clearConnectionCache();
    // An eighth of the budget each, so that eight fill it whole.
    const QByteArray large = QByteArray(R"({"p_ids":[")") + QByteArray(1024 * 1024 - 14, 'x') + "\"]}";
    const QByteArray apikey = "apikey: " + service->keys().publishableKey.toLatin1() + "\r\n";
    TrickledCrowd trickling;
    ASSERT_TRUE(trickling.open(port, 32, [&](int i) {
        return jsonPost(i % 2 ? "/rest/v1/rpc/get_profiles_by_ids" : "/auth/v1/token?grant_type=password", apikey, large);
    }));
    trickling.trickle(large);
    ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(trickling.raws) && trickling.sent >= 5; }));
    const auto held = std::count_if(trickling.raws.begin(), trickling.raws.end(), [](auto &raw) { return !raw->closed && raw->received.isEmpty(); });
    EXPECT_GE(held, 1) << "no trickled body was let in";

    const QByteArray credentials = jsonBytes(Json{{"email", "conn@example.com"}, {"password", "password-1"}});
    EXPECT_EQ(statusOfRequest(jsonPost("/auth/v1/token?grant_type=password", apikey, credentials)), 200);
    EXPECT_EQ(statusOfRequest(jsonPost("/rest/v1/notes", auth(), R"({"title":"mine"})")), 201);
}

// Forty accounts each announce a large body and trickle it, more than the bodies' budget holds:
// the room kept for small bodies still takes another user's sign-in and one-row write (no 503).
TEST_F(BackendConnectionsTest, TrickledLargeBodiesOfManyAccountsLeaveRoomForASignInAndAOneRowWrite) {
    constexpr int kAccounts = 40;
    options.maxHeldBodyBytes = 8 * 1024 * 1024;
    options.maxJsonBodyBytes = 256 * 1024;  // so that 32 such bodies fill the budget
    options.signUpsPerAddress = {};
    start();
    std::vector<QByteArray> crowd;
    for (const QString &token : signUpMany("large", kAccounts))
        crowd.push_back("apikey: " + service->keys().publishableKey.toLatin1() + "\r\nAuthorization: Bearer " + token.toLatin1() + "\r\n");
    ASSERT_FALSE(HasFailure());
    network.clearConnectionCache();
    const QByteArray large = R"({"title":")" + QByteArray(options.maxJsonBodyBytes - 12, 'x') + "\"}";
    TrickledCrowd trickling;
    ASSERT_TRUE(trickling.open(port, kAccounts, [&](int i) { return jsonPost("/rest/v1/notes", crowd[size_t(i)], large); }));
    trickling.trickle(large);
    const auto answered = [&] { return std::count_if(trickling.raws.begin(), trickling.raws.end(), [](auto &raw) { return !raw->received.isEmpty(); }); };
    ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(trickling.raws) && trickling.sent >= 5 && answered() > 0; }));
    EXPECT_GE(kAccounts - answered(), 30) << "the trickled bodies let in";  // the others were refused: the budget is full

    const QByteArray apikey = "apikey: " + service->keys().publishableKey.toLatin1() + "\r\n";
    const QByteArray credentials = jsonBytes(Json{{"email", "conn@example.com"}, {"password", "password-1"}});
    EXPECT_EQ(statusOfRequest(jsonPost("/auth/v1/token?grant_type=password", apikey, credentials)), 200);
    EXPECT_EQ(statusOfRequest(jsonPost("/rest/v1/notes", auth(), R"({"title":"mine"})")), 201);
}

// Forty new accounts each hold two joined realtime sockets, past a (test-sized) table, and keep
// opening them: new accounts hold the table as one owner, and it is theirs that make room. A user
// whose account is older keeps each of its three devices' sockets, and opens a fourth.
TEST_F(BackendConnectionsTest, NewAccountsAtAFullTableMakeRoomFromTheirOwnSocketsNotAnOlderUsersDevices) {
    constexpr int kAccounts = 40, kSocketsEach = 2, kDevices = 3;
    options.maxConnections = 64;  // below the crowd's 80
    options.youngAccountSecs = 3600;
    options.signUpsPerAddress = {};
    start();
    SQLite::Database(dir.filePath(QStringLiteral("data/backend.db")).toStdString(), SQLite::OPEN_READWRITE, 5000)
        .exec("UPDATE users SET created_at = '2020-01-01T00:00:00.000000+00:00' WHERE email = 'conn@example.com'");
    const std::vector<QString> tokens = signUpMany("new", kAccounts);
    ASSERT_FALSE(HasFailure());
    network.clearConnectionCache();
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<std::unique_ptr<JoinAnswer>> answers;
    const auto open = [&](const QString &token) {
        answers.push_back(std::make_unique<JoinAnswer>());
        sockets.push_back(test::openRealtimeSocket(port, service->keys().publishableKey, QStringLiteral("1.0.0"),
                                                   [answer = answers.back().get()](const QString &text) { answer->take(text); }));
        QWebSocket *socket = sockets.back().get();
        QObject::connect(socket, &QWebSocket::connected, socket, [socket, token] { socket->sendTextMessage(joinFrame(QStringLiteral("realtime:notes"), token)); });
    };
    const auto settled = [&] {
        for (size_t s = 0; s < sockets.size(); ++s)
            if (sockets[s]->state() == QAbstractSocket::ConnectedState && answers[s]->status.isEmpty()) return false;
        return crowdSettled(sockets);
    };
    for (int i = 0; i < kDevices; ++i) open(token);
    ASSERT_TRUE(test::spinUntil(settled, 30000));
    for (int i = 0; i < kDevices; ++i) ASSERT_EQ(answers[size_t(i)]->status, "ok") << answers[size_t(i)]->reason.toStdString();
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, &heartbeat, [&] {
        for (auto &socket : sockets)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->sendTextMessage(QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"})"));
    });
    heartbeat.start(200);
    for (int i = 0; i < kAccounts * kSocketsEach; ++i) {
        open(tokens[size_t(i) % kAccounts]);
        if (sockets.size() % kCrowdWave == 0) {
            ASSERT_TRUE(test::spinUntil(settled, 30000));
        }
    }
    ASSERT_TRUE(test::spinUntil(settled, 30000));
    const auto crowdOpen = std::count_if(sockets.begin() + kDevices, sockets.end(), [](auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
    EXPECT_LT(crowdOpen, kAccounts * kSocketsEach) << "the table never filled";
    for (int i = 0; i < kDevices; ++i)
        EXPECT_EQ(sockets[size_t(i)]->state(), QAbstractSocket::ConnectedState) << "the older user's device " << i << " lost its socket";
    open(token);
    ASSERT_TRUE(test::spinUntil(settled, 30000));
    EXPECT_EQ(answers.back()->status, "ok") << "the older user's fourth device: " << answers.back()->reason.toStdString();
}

// A whole request followed at once by a half-close of the client's side is carried out and
// answered, and the connection closed after: a client that retries for want of an answer would
// store its rows twice. Three pipelined on one connection, their FIN after them; and twenty
// connections each sending its request and FIN in one segment (the request then arrives with the
// end of the input in one read), with and without asking to close.
TEST_F(BackendConnectionsTest, RequestsFollowedByAHalfCloseAreAnswered) {
    start();
    Raw raw(port);
    ASSERT_TRUE(test::spinUntil([&] { return raw.connected(); }));
    QByteArray requests;
    for (int i = 0; i < 3; ++i) requests += jsonPost("/rest/v1/notes", auth(), R"({"title":"once"})");
    raw.socket->write(requests);
    ASSERT_TRUE(raw.socket->waitForBytesWritten(5000));
    ASSERT_EQ(::shutdown(int(raw.socket->socketDescriptor()), SHUT_WR), 0);
    ASSERT_TRUE(test::spinUntil([&] { return statusesIn(raw.received).size() == 3 || raw.closed; })) << raw.received.toStdString();
    EXPECT_EQ(statusesIn(raw.received), (std::vector<int>{201, 201, 201})) << raw.received.toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return raw.closed; }));

    constexpr int kConnections = 20;
    for (const QByteArray &extra : {QByteArray(), QByteArray("Connection: close\r\n")}) {
        SCOPED_TRACE(extra.isEmpty() ? "kept alive" : "asking to close");
        const QByteArray request = jsonPost("/rest/v1/notes", auth() + extra, R"({"title":"with its end"})");
        std::vector<QByteArray> received(kConnections);
        std::atomic<int> done{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kConnections; ++c)
            clients.emplace_back([&, c] {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const timeval wait{20, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                // Held back until the FIN can go with it.
                const int cork = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
                    ::shutdown(fd, SHUT_WR);
                    char buffer[4096];
                    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received[size_t(c)].append(buffer, n);
                }
                ::close(fd);
                ++done;
            });
        const bool ended = test::spinUntil([&] { return done == kConnections; }, 60000);
        for (std::thread &t : clients) t.join();
        ASSERT_TRUE(ended);
        for (int c = 0; c < kConnections; ++c) EXPECT_EQ(statusesIn(received[size_t(c)]), std::vector<int>{201}) << c;
    }
    const auto rows = http("GET", "/rest/v1/notes?select=title", {}, token);
    EXPECT_EQ(rows.jsonBody().size(), 3u + 2 * kConnections) << rows.body.toStdString();
}

// Crowds of sign-ins whose bodies stall, on every loop at once, each crowd making room for the
// next: a stalled sign-in may be asked to make room by another loop just as its own loop closes
// it for a newcomer there. A closed one leaves the list of those that may make room for good (one
// left there once freed would be read by the next crowd), and a sign-in sent whole after the
// crowds is served.
TEST_F(BackendConnectionsTest, StalledSignInsClosedFromTwoLoopsAtOnceLeaveNothingBehind) {
    options.maxSignInConnections = 8;
    options.stalledSignInMs = 20;
    start();
    network.clearConnectionCache();
    const QByteArray request = jsonPost("/auth/v1/token?grant_type=password",
                                        "apikey: " + service->keys().publishableKey.toLatin1() + "\r\n",
                                        R"({"email":"conn@example.com","password":"password-1"})");
    const QByteArray stalled = request.left(request.indexOf("\r\n\r\n") + 5);
    constexpr int kRounds = 40;
    std::vector<std::unique_ptr<Raw>> crowds;
    for (int round = 0; round < kRounds; ++round) {
        const size_t first = crowds.size();
        for (int i = 0; i < 2 * options.maxSignInConnections; ++i) {
            crowds.push_back(std::make_unique<Raw>(port));
            QObject::connect(crowds.back()->socket.get(), &QTcpSocket::connected, crowds.back()->socket.get(),
                             [socket = crowds.back()->socket.get(), stalled] { socket->write(stalled); });
        }
        ASSERT_TRUE(test::spinUntil([&] {
            return std::all_of(crowds.begin() + first, crowds.end(), [](auto &r) { return r->connected() || r->closed; });
        }));
        test::spinUntil([] { return false; }, 2 * options.stalledSignInMs);
    }
    Raw whole(port);
    ASSERT_TRUE(test::spinUntil([&] { return whole.connected(); }));
    whole.socket->write(request);
    ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(whole.received).empty(); })) << whole.received.toStdString();
    EXPECT_EQ(statusesIn(whole.received), std::vector<int>{200});
    // Stalled ones did make room (closed without an answer), round after round.
    const auto madeRoom = [&] {
        return std::count_if(crowds.begin(), crowds.end(), [](auto &r) { return r->closed && r->received.isEmpty(); });
    };
    EXPECT_TRUE(test::spinUntil([&] { return madeRoom() >= kRounds; })) << madeRoom();
}

// A sign-in asked by another loop to make room, which its own loop does not see as stalled (an
// earlier request of its own is still owed), stays to answer what it holds: it takes its place
// back, or with the room full again it closes once it has answered, rather than staying open
// without a place for good.
TEST_F(BackendConnectionsTest, ASignInThatStaysAfterGivingUpItsPlaceTakesItBackOrCloses) {
    options.maxSignInConnections = 2;
    options.stalledSignInMs = 500;
    // A password check that takes seconds (about 4 s on an idle machine, far more than the room
    // needs to see the held one as stalled), so that the earlier request stays owed meanwhile.
    options.passwordOpsLimit = 120;
    options.passwordMemLimit = 64 * 1024 * 1024;
    // On a loaded machine the check takes far longer (45 s seen): the stalled bodies must outlast
    // it rather than time out, so that only the room closes a sign-in here.
    options.idleTimeoutMs = 10 * 60 * 1000;
    options.minBodyBytesPerSec = 0;
    start();
    network.clearConnectionCache();
    const QByteArray key = "apikey: " + service->keys().publishableKey.toLatin1() + "\r\n";
    const QByteArray wrong = jsonPost("/auth/v1/token?grant_type=password", key, R"({"email":"conn@example.com","password":"wrong-1"})");
    const QByteArray head = wrong.left(wrong.indexOf("\r\n\r\n") + 4);

    // A guess whose check runs, and behind it the head of a second one whose body stalls.
    Raw held(port);
    ASSERT_TRUE(test::spinUntil([&] { return held.connected(); }));
    held.socket->write(wrong + head + "{");
    test::spin(3 * options.stalledSignInMs);
    ASSERT_TRUE(held.received.isEmpty()) << "the password check ended before the room filled";
    // Two more sign-ins whose bodies stall: the second finds the room full and the held one,
    // stalled the longest as the table sees it, gives its place up.
    std::vector<std::unique_ptr<Raw>> crowd;
    for (int i = 0; i < 2; ++i) {
        crowd.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(test::spinUntil([&] { return crowd.back()->connected(); }));
        crowd.back()->socket->write(head + "{");
    }
    test::spin(100);
    held.socket->write(wrong.mid(head.size() + 1));
    // Both of its guesses are answered. Then either it has taken its place back before the newcomer
    // took it (which the room's cap then refuses), or it ends: never both open in a room of two.
    ASSERT_TRUE(test::spinUntil([&] { return statusesIn(held.received).size() == 2; }, 120000)) << held.received.toStdString();
    EXPECT_EQ(statusesIn(held.received), (std::vector<int>{400, 400}));
    EXPECT_TRUE(test::spinUntil([&] { return held.closed || crowd.back()->closed; }, 5000))
        << "it stays open without a place in the table";
    test::spin(200);
    EXPECT_NE(held.closed, crowd.back()->closed);
    EXPECT_FALSE(crowd.front()->closed);
}

/// Where the answers at the start of `bytes` end, to requests of which `heads` says which were
/// HEAD (whose answers carry a length but no body); none until all have come whole.
std::optional<qsizetype> answersEnd(const QByteArray &bytes, const std::vector<bool> &heads) {
    qsizetype at = 0;
    for (const bool head : heads) {
        const qsizetype end = bytes.indexOf("\r\n\r\n", at);
        if (end < 0) return std::nullopt;
        qsizetype length = 0;
        for (const QByteArray &line : bytes.mid(at, end - at).split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        at = end + 4 + (head ? 0 : length);
        if (at > bytes.size()) return std::nullopt;
    }
    return at;
}

/// A raw connection that takes nothing of what the backend sends until `resume`.
struct Stalled : Raw {
    explicit Stalled(quint16 port) : Raw(port) {
        QObject::disconnect(socket.get(), &QTcpSocket::readyRead, nullptr, nullptr);
        socket->setReadBufferSize(1);
    }
    void resume() {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(), [this] { received += socket->readAll(); });
        socket->setReadBufferSize(0);
        received += socket->readAll();
    }
};

class SlowReadersTest : public BackendConnectionsTest {
protected:
    /// Sixteen notes of 256 KiB each, so that an answer of all of them is 4 MiB.
    void addLargeNotes() {
        Json rows = Json::array();
        for (int i = 0; i < 16; ++i) rows.push_back(Json{{"title", std::string(256 * 1024, char('a' + i))}});
        const auto r = http("POST", "/rest/v1/notes", jsonBytes(rows), token);
        ASSERT_EQ(r.status, 201) << r.body.left(300).toStdString();
    }
    QByteArray request(const QByteArray &method, const QByteArray &target) const {
        return method + ' ' + target + " HTTP/1.1\r\nHost: t\r\n" + auth() + "\r\n";
    }
    /// The answer to `request` sent alone on a connection of its own.
    QByteArray alone(const QByteArray &request, bool head) {
        Raw raw(port);
        EXPECT_TRUE(test::spinUntil([&] { return raw.connected(); }));
        raw.socket->write(request);
        EXPECT_TRUE(test::spinUntil([&] { return answersEnd(raw.received, {head}).has_value(); }));
        return raw.received.left(answersEnd(raw.received, {head}).value_or(0));
    }
    /// The files of the data folder's incoming folder this process holds open: those of answers
    /// waiting for their clients have no name there.
    QStringList waitingAnswerFiles() const {
        QStringList out;
        const QString incoming = QDir(service->incomingDir()).canonicalPath() + '/';
        for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
            if (fd.symLinkTarget().startsWith(incoming)) out << fd.symLinkTarget();
        return out;
    }
};

// Two clients pipeline large and small reads of every kind and read nothing for a while: the
// backend writes ahead only what a client takes, one answer waits within the budget of held
// answers and the other, past it, in a file. Once they read, every answer arrives whole, in the
// order of the requests, the same bytes as on its own, and the file goes with it.
TEST_F(SlowReadersTest, AnswersTakenLateArriveWholeAndInOrder) {
    options.maxHeldAnswerBytes = 6 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(addLargeNotes());
    struct Kind {
        QByteArray method, target;
    };
    const std::vector<Kind> kinds = {
        {"GET", "/rest/v1/notes?select=*&order=title"},       // whole rows, written as they are read
        {"GET", "/rest/v1/notes?select=id&order=title&limit=1"},
        {"HEAD", "/rest/v1/notes?select=*&order=title"},
        {"GET", "/rest/v1/notes?select=title&order=title"},  // rows picked column by column
    };
    QByteArray pipelined, expected;
    std::vector<bool> heads;
    for (int i = 0; i < 14; ++i) {
        const Kind &kind = kinds[i % kinds.size()];
        const QByteArray one = request(kind.method, kind.target);
        pipelined += one;
        expected += alone(one, kind.method == "HEAD");
        heads.push_back(kind.method == "HEAD");
    }
    std::vector<std::unique_ptr<Stalled>> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<Stalled>(port));
    ASSERT_TRUE(test::spinUntil([&] { return clients[0]->connected() && clients[1]->connected(); }));
    for (auto &client : clients) client->socket->write(pipelined);
    EXPECT_TRUE(test::spinUntil([&] { return !waitingAnswerFiles().isEmpty(); })) << "no answer waits in a file";
    expectServing();
    for (auto &client : clients) client->resume();
    for (auto &client : clients) {
        ASSERT_TRUE(test::spinUntil([&] { return answersEnd(client->received, heads).has_value(); }, 60000))
            << client->received.size() << " of " << expected.size() << " bytes";
        EXPECT_TRUE(client->received == expected) << "the answers differ from those given one by one";
        EXPECT_FALSE(client->closed);
    }
    EXPECT_TRUE(test::spinUntil([&] { return waitingAnswerFiles().isEmpty(); })) << waitingAnswerFiles().join(' ').toStdString();
}

// A client that pipelines large reads and never takes their answers loses its connection once it
// has taken nothing for its idle time; everyone else is served meanwhile.
TEST_F(SlowReadersTest, AClientThatTakesNothingIsClosedAfterItsIdleTime) {
    options.idleTimeoutMs = 600;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(addLargeNotes());
    Stalled client(port);
    ASSERT_TRUE(test::spinUntil([&] { return client.connected(); }));
    for (int i = 0; i < 16; ++i) client.socket->write(request("GET", "/rest/v1/notes?select=*"));
    expectServing();
    EXPECT_TRUE(test::spinUntil([&] { return connectionsOpen() == 0; }, 20000 * test::kSlowBuildFactor))
        << connectionsOpen() << " connections still open";
}

/// The backend program on a free port with its data in `dataDir`, started through `wrapper`
/// (a command and its arguments before the program's own) when given.
struct BackendProcess {
    QProcess process;
    quint16 port = 0;
    /// The freed blocks an instrumented program may keep (its quarantine, in MB). They count in
    /// its resident memory, full or not yet full when a test takes its first figure: a bound
    /// worked out from the program's own figures adds them.
    static constexpr int kQuarantineMb = 16;
#if defined(__SANITIZE_ADDRESS__)
    static constexpr int kHeldBySanitizerMb = kQuarantineMb;
#else
    static constexpr int kHeldBySanitizerMb = 0;
#endif

    /// Whether an instrumented program reports the memory it still holds at its end: off unless
    /// a test asks, since the libraries' process-wide objects stay until exit.
    enum class Leaks { Unchecked, Checked };
    bool start(const QString &dataDir, const QStringList &wrapper = {}, Leaks leaks = Leaks::Unchecked) {
        QStringList command = wrapper;
        command << test::backendExe() << QStringLiteral("--data-dir") << dataDir << QStringLiteral("--port") << QStringLiteral("0");
        process.setProcessChannelMode(QProcess::SeparateChannels);
        // Its resident memory is measured: an instrumented build keeps freed blocks in a
        // quarantine (256 MB by default) that would count as held. Other builds ignore this.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? QString() : QStringLiteral(":")) +
                                                       QStringLiteral("quarantine_size_mb=%1").arg(kQuarantineMb) +
                                                       (leaks == Leaks::Checked ? QStringLiteral(":detect_leaks=1") : QString()));
        process.setProcessEnvironment(env);
        process.start(command.takeFirst(), command);
        if (!process.waitForStarted(10000)) return false;
        if (!test::spinUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 20000)) return false;
        const auto ready = parseJson(process.readLine()).value_or(Json());
        port = quint16(jsonInt(ready, "port"));
        return port != 0;
    }
    // A sanitizer report or an unclean end of the program fails the test.
    ~BackendProcess() {
        QString unclean;
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(1000);
                unclean = QStringLiteral("did not end within 10 s of SIGTERM");
            }
        }
        if (unclean.isEmpty() && (process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0))
            unclean = QStringLiteral("ended with exit code %1").arg(process.exitCode());
        test::expectCleanChild(test::backendExe(), process.readAllStandardError(), unclean);
    }
    /// The most resident memory seen over the next `ms` milliseconds, the event loop running.
    double peakResidentMb(int ms) const {
        double peak = residentMb();
        QElapsedTimer watched;
        watched.start();
        test::spinUntil([&] {
            peak = std::max(peak, residentMb());
            return watched.elapsed() > ms;
        }, 2 * ms);
        return peak;
    }
    double residentMb() const {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
        return -1;
    }
};

/// The answer to one plain request over a fresh raw connection; none when none came.
std::optional<test::HttpWireMessage> answerOf(quint16 port, const QByteArray &request) {
    Raw raw(port);
    test::spinUntil([&] { return raw.connected() || raw.closed || !raw.received.isEmpty(); }, 15000);
    if (raw.connected()) raw.socket->write(request);
    test::spinUntil([&] { return !statusesIn(raw.received).empty() || raw.closed; }, 15000);
    return test::takeHttpMessage(raw.received);
}

/// Status of one plain request over a fresh raw connection; 0 when none came.
int statusOf(quint16 port, const QByteArray &request) {
    const auto answer = answerOf(port, request);
    return answer ? answer->status : 0;
}

/// This process's limit of open descriptors raised to its most for a test, and put back after.
struct RaisedDescriptorLimit {
    rlimit own{};
    bool raised = false;
    /// False when the most this process may open is below `needed` (the test cannot run).
    bool raiseFor(rlim_t needed) {
        if (getrlimit(RLIMIT_NOFILE, &own) != 0) {
            ADD_FAILURE() << "getrlimit failed";
            return false;
        }
        if (own.rlim_max < needed) return false;
        rlimit most = own;
        most.rlim_cur = own.rlim_max;
        raised = setrlimit(RLIMIT_NOFILE, &most) == 0;
        if (!raised) ADD_FAILURE() << "setrlimit failed";
        return raised;
    }
    ~RaisedDescriptorLimit() {
        if (raised) setrlimit(RLIMIT_NOFILE, &own);
    }
};

/// The backend program on a data folder of its own, and the requests its tests send it.
class BackendProgramLimits : public ::testing::Test {
protected:
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const BackendKeys keys = BackendService::openDataFolder(data);
    RaisedDescriptorLimit descriptors;  // put back once the program below has ended
    BackendProcess backend;

    QByteArray apikey() const { return "apikey: " + keys.publishableKey.toLatin1() + "\r\n"; }
    /// The service key as both the API key and the bearer token.
    QByteArray serviceAuth() const {
        return "apikey: " + keys.serviceKey.toLatin1() + "\r\nAuthorization: Bearer " + keys.serviceKey.toLatin1() + "\r\n";
    }
    /// A GET with the publishable key and `headers`.
    QByteArray get(const QByteArray &target, const QByteArray &headers = {}) const {
        return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + apikey() + headers + "\r\n";
    }
    /// A POST of a JSON body with the publishable key and `headers`.
    QByteArray post(const QByteArray &target, const QByteArray &headers, const QByteArray &body) const {
        return jsonPost(target, apikey() + headers, body);
    }
    /// The answer's access token as an Authorization line; empty when it holds none.
    static QByteArray bearerOf(const std::optional<test::HttpWireMessage> &answer) {
        const QString token = answer ? jsonString(parseJson(answer->body).value_or(Json()), "access_token") : QString();
        return token.isEmpty() ? QByteArray() : "Authorization: Bearer " + token.toLatin1() + "\r\n";
    }
};

// The program under a limit of 1,024 descriptors: more idle sockets than that leave room for a
// client that asks for something.
TEST_F(BackendProgramLimits, IdleSocketsPastTheDescriptorLimitLeaveRoomForARequest) {
    if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty()) GTEST_SKIP() << "prlimit is missing";
    constexpr int kIdle = 1100;
    if (!descriptors.raiseFor(kIdle + 200)) GTEST_SKIP() << "this process may not open enough sockets";
    ASSERT_TRUE(backend.start(data, {QStringLiteral("prlimit"), QStringLiteral("--nofile=1024:1024"), QStringLiteral("--")}));
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, backend.port);
    }
    test::spinUntil([&] {
        return std::all_of(idle.begin(), idle.end(), [](auto &s) { return s->state() != QAbstractSocket::ConnectingState; });
    }, 30000);
    EXPECT_EQ(statusOf(backend.port, get("/rest/v1/")), 200);
    // Again, once the idle crowd has had its turn at the limits.
    EXPECT_EQ(statusOf(backend.port, get("/rest/v1/")), 200);
}

// The program beside a crowd on the same address: 300 realtime sockets that heartbeat and join
// nothing, and 100 bodies trickled a byte at a time, half by another user and half without a
// token. A signed-in user's reads and writes on new connections are all served, the crowd still
// there: no trickled body let in is closed to make room, and heartbeating sockets are still open.
TEST_F(BackendProgramLimits, HeartbeatingSocketsAndTrickledBodiesLeaveOtherUsersServed) {
    ASSERT_TRUE(backend.start(data));
    auto signUp = [&](const char *email) -> QByteArray {
        const auto answer = answerOf(backend.port, post("/auth/v1/signup", {}, jsonBytes(Json{{"email", email}, {"password", "password-1"}})));
        EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body.toStdString() : "no answer");
        return bearerOf(answer);
    };
    const QByteArray victim = signUp("victim@example.com"), attacker = signUp("attacker@example.com");
    ASSERT_FALSE(victim.isEmpty() || attacker.isEmpty());

    std::vector<std::unique_ptr<QWebSocket>> beating;
    for (int i = 0; i < 300; ++i) {
        beating.push_back(test::openRealtimeSocket(backend.port, keys.publishableKey, QStringLiteral("1.0.0"), [](const QString &) {}));
        if (beating.size() % kCrowdWave == 0) {
            ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(beating); }, 30000));
        }
    }
    std::vector<std::unique_ptr<Raw>> trickling;
    const QByteArray trickled = QByteArray(R"({"name":")") + QByteArray(4000, 'x') + "\"}";
    for (int i = 0; i < 100; ++i) {
        trickling.push_back(std::make_unique<Raw>(backend.port));
        const QByteArray head = i % 2 ? post("/rest/v1/orchard_plant_groups", attacker, trickled) : post("/auth/v1/token?grant_type=password", {}, trickled);
        QObject::connect(trickling.back()->socket.get(), &QTcpSocket::connected, trickling.back()->socket.get(),
                         [socket = trickling.back()->socket.get(), head] { socket->write(head.left(head.indexOf("\r\n\r\n") + 5)); });
        if (trickling.size() % kCrowdWave == 0) {
            ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(trickling); }, 30000));
        }
    }
    QTimer crowd;
    qsizetype trickledBytes = 1;
    QObject::connect(&crowd, &QTimer::timeout, &crowd, [&] {
        for (auto &socket : beating)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->sendTextMessage(QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"1"})"));
        ++trickledBytes;
        for (auto &raw : trickling)
            if (raw->connected()) raw->socket->write(trickled.mid(trickledBytes, 1));
    });
    crowd.start(100);
    ASSERT_TRUE(test::spinUntil([&] {
        return std::all_of(beating.begin(), beating.end(), [](auto &s) { return s->state() != QAbstractSocket::ConnectingState &&
                                                                                s->state() != QAbstractSocket::HostLookupState; }) &&
               std::all_of(trickling.begin(), trickling.end(), [](auto &r) { return r->connected() || r->closed; });
    }, 30000));
    ASSERT_TRUE(test::spinUntil([&] { return trickledBytes >= 10; }));

    const QByteArray read = get("/rest/v1/orchard_plant_groups?select=id", victim);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statusOf(backend.port, read), 200);
        EXPECT_EQ(statusOf(backend.port, post("/rest/v1/orchard_plant_groups", victim, jsonBytes(Json{{"name", "mine"}}))), 201);
    }
    // The other user's bodies all stay; one without a token may have been refused on its head,
    // the callers without a token being at their limit, but none let in is closed.
    for (size_t i = 0; i < trickling.size(); ++i) {
        const Raw &raw = *trickling[i];
        const bool held = !raw.closed && raw.received.isEmpty();
        EXPECT_TRUE(held || (i % 2 == 0 && statusesIn(raw.received) == std::vector<int>{503})) << i << ": " << raw.received.toStdString();
    }
    EXPECT_TRUE(std::any_of(beating.begin(), beating.end(), [](auto &s) { return s->state() == QAbstractSocket::ConnectedState; }))
        << "the crowd of realtime sockets was not there";
}

// The program beside two crowds without a user's token, each past its limit: bodies of a
// procedure call and bodies of sign-ins, trickled a byte at a time so that none is ever idle. A
// user's sign-in on a new connection is answered all the same (sign-ins have room of their own,
// where a sign-in whose body stalls makes room), and then the user's read.
TEST_F(BackendProgramLimits, TrickledBodiesWithoutATokenLeaveRoomToSignIn) {
    constexpr int kCrowd = 300;  // of each kind, past the limit of 256
    if (!descriptors.raiseFor(2 * kCrowd + 200)) GTEST_SKIP() << "this process may not open enough sockets";
    ASSERT_TRUE(backend.start(data));
    const QByteArray credentials = jsonBytes(Json{{"email", "victim@example.com"}, {"password", "password-1"}});
    const auto signedUp = answerOf(backend.port, post("/auth/v1/signup", {}, credentials));
    ASSERT_TRUE(signedUp && signedUp->status == 200);

    TrickledCrowd trickling;
    std::vector<std::unique_ptr<Raw>> &crowd = trickling.raws;
    const QByteArray trickled = QByteArray(R"({"email":"x@example.com","password":")") + QByteArray(2000, 'x') + "\"}";
    ASSERT_TRUE(trickling.open(backend.port, 2 * kCrowd, [&](int i) {
        return i % 2 ? post("/rest/v1/rpc/get_profiles_by_ids", {}, trickled) : post("/auth/v1/token?grant_type=password", {}, trickled);
    }));
    trickling.trickle(trickled);
    const qsizetype &sent = trickling.sent;
    ASSERT_TRUE(test::spinUntil([&] {
        return std::all_of(crowd.begin(), crowd.end(), [](auto &r) { return r->connected() || r->closed; });
    }, 30000));
    // Long enough for a sign-in's body to count as stalled.
    ASSERT_TRUE(test::spinUntil([&] { return sent >= 40; }, 10000));
    auto held = [&](size_t kind) {
        int n = 0;
        for (size_t i = kind; i < crowd.size(); i += 2) n += !crowd[i]->closed && crowd[i]->received.isEmpty();
        return n;
    };
    ASSERT_GE(held(1), 200) << "the procedure calls hold the room of the callers without a token";
    ASSERT_GE(held(0), 200) << "the sign-ins hold theirs";

    const auto signedIn = answerOf(backend.port, post("/auth/v1/token?grant_type=password", {}, credentials));
    ASSERT_TRUE(signedIn) << "no answer to the sign-in";
    ASSERT_EQ(signedIn->status, 200) << signedIn->body.toStdString();
    EXPECT_EQ(statusOf(backend.port, get("/rest/v1/orchard_plant_groups?select=id", bearerOf(signedIn))), 200);
    // Only a stalled sign-in made room: every procedure call let in is still there.
    for (size_t i = 1; i < crowd.size(); i += 2) {
        const Raw &raw = *crowd[i];
        EXPECT_TRUE((!raw.closed && raw.received.isEmpty()) || statusesIn(raw.received) == std::vector<int>{503})
            << i << ": " << raw.received.toStdString();
    }
}

// The program beside a crowd of procedure calls without a token, past their limit, trickled a
// byte at a time so that none is ever idle: a signed-in user's realtime socket (its head carries
// no token: the token comes with the join) still opens and joins, a new device still starts its
// sign-in by a scanned code (it has no token yet), and every call let in stays.
TEST_F(BackendProgramLimits, TrickledBodiesWithoutATokenLeaveRoomForRealtimeSocketsAndSignInsByCode) {
    constexpr int kCrowd = 300;  // past the limit of 256
    if (!descriptors.raiseFor(kCrowd + 200)) GTEST_SKIP() << "this process may not open enough sockets";
    ASSERT_TRUE(backend.start(data));
    const auto signedUp = answerOf(backend.port, post("/auth/v1/signup", {}, jsonBytes(Json{{"email", "victim@example.com"}, {"password", "password-1"}})));
    ASSERT_TRUE(signedUp && signedUp->status == 200);
    const QString token = jsonString(parseJson(signedUp->body).value_or(Json()), "access_token");

    TrickledCrowd trickling;
    std::vector<std::unique_ptr<Raw>> &crowd = trickling.raws;
    const QByteArray trickled = QByteArray(R"({"ids":[")") + QByteArray(2000, 'x') + "\"]}";
    const QByteArray request = post("/rest/v1/rpc/get_profiles_by_ids", {}, trickled);
    ASSERT_TRUE(trickling.open(backend.port, kCrowd, [&](int) { return request; }));
    trickling.trickle(trickled);
    const qsizetype &sent = trickling.sent;
    ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(crowd) && sent >= 5; }, 30000));
    const auto held = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [](auto &raw) { return !raw->closed && raw->received.isEmpty(); });
    };
    ASSERT_GE(held(), 200) << "the procedure calls hold the room of the callers without a token";

    bool joined = false;
    auto socket = test::openRealtimeSocket(backend.port, keys.publishableKey, QStringLiteral("1.0.0"), [&](const QString &text) {
        joined = joined || (text.contains(QLatin1String("phx_reply")) && text.contains(QLatin1String("\"ok\"")));
    });
    ASSERT_TRUE(test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState || socket->state() == QAbstractSocket::UnconnectedState; },
                                15000));
    ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState) << "the user's realtime socket was turned away: " << socket->errorString().toStdString();
    socket->sendTextMessage(QString::fromUtf8(jsonBytes(Json{{"topic", "realtime:orchard_plant_groups"}, {"event", "phx_join"}, {"ref", "1"},
                                                             {"payload", {{"access_token", toStd(token)}, {"config", Json::object()}}}})));
    EXPECT_TRUE(test::spinUntil([&] { return joined; }, 15000)) << "no answer to the join";
    const auto challenge = answerOf(backend.port, post("/functions/v1/login-challenge", {}, jsonBytes(Json{{"action", "create"}, {"device_name", "desk"}})));
    ASSERT_TRUE(challenge) << "no answer to the new device's challenge";
    EXPECT_EQ(challenge->status, 200) << challenge->body.toStdString();
    const QString id = jsonString(parseJson(challenge->body).value_or(Json()), "challenge_id");
    const QString secret = jsonString(parseJson(challenge->body).value_or(Json()), "poll_secret");
    const auto poll = answerOf(backend.port, post("/functions/v1/login-challenge", {},
                                                  jsonBytes(Json{{"action", "get"}, {"challenge_id", toStd(id)}, {"poll_secret", toStd(secret)}})));
    ASSERT_TRUE(poll) << "no answer to the new device's poll";
    EXPECT_EQ(poll->status, 200) << poll->body.toStdString();
    // Only sockets that joined nothing make room for a realtime socket: every call let in is there.
    for (const auto &raw : crowd)
        EXPECT_TRUE((!raw->closed && raw->received.isEmpty()) || statusesIn(raw->received) == std::vector<int>{503}) << raw->received.toStdString();
}

// Twenty uploads of 49 MiB at once with only the publishable key (it ships in the app) are refused
// on their heads: the program's memory stays flat, and it serves the next request.
TEST_F(BackendProgramLimits, AnonymousLargeUploadsAreRefusedOnTheirHeadsWithMemoryFlat) {
    ASSERT_TRUE(backend.start(data));
    const double before = backend.residentMb();
    constexpr qint64 kBody = 49LL * 1024 * 1024;
    std::vector<std::unique_ptr<Raw>> uploads;
    std::vector<qint64> sent;
    for (int i = 0; i < 20; ++i) {
        uploads.push_back(std::make_unique<Raw>(backend.port));
        sent.push_back(0);
    }
    ASSERT_TRUE(test::spinUntil([&] { return std::all_of(uploads.begin(), uploads.end(), [](auto &r) { return r->connected(); }); }));
    for (int i = 0; i < 20; ++i)
        uploads[i]->socket->write("POST /storage/v1/object/tree-photos/someone/" + QByteArray::number(i) +
                                  ".jpg HTTP/1.1\r\nHost: t\r\nContent-Type: image/jpeg\r\napikey: " + keys.publishableKey.toLatin1() +
                                  "\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n");
    const QByteArray block(256 * 1024, 'x');
    double peak = before;
    test::spinUntil(
        [&] {
            bool allAnswered = true;
            for (int i = 0; i < 20; ++i) {
                Raw &raw = *uploads[i];
                if (!statusesIn(raw.received).empty() || raw.closed) continue;
                allAnswered = false;
                if (sent[i] < kBody && raw.socket->bytesToWrite() < 4 * block.size()) sent[i] += raw.socket->write(block);
            }
            peak = std::max(peak, backend.residentMb());
            return allAnswered;
        },
        60000);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(statusesIn(uploads[i]->received), std::vector<int>{403}) << uploads[i]->received.left(300).toStdString();
        EXPECT_LT(sent[i], kBody);
    }
    EXPECT_LT(peak - before, 60) << "resident memory went from " << before << " MB to " << peak << " MB";
    EXPECT_EQ(statusOf(backend.port, get("/rest/v1/")), 200);
}

// Twenty anonymous downloads of a public object of 24 MiB whose clients read nothing: the object
// is read from its file as each client takes it, so the program's memory stays flat; a client that
// reads gets the whole object.
TEST_F(BackendProgramLimits, DownloadsNobodyReadsKeepTheProgramsMemoryFlat) {
    ASSERT_TRUE(backend.start(data));
    constexpr qint64 kObject = 24LL * 1024 * 1024;
    const QByteArray path = "/storage/v1/object/avatars/someone/big.bin";
    const QByteArray auth = serviceAuth();
    {
        Raw upload(backend.port);
        ASSERT_TRUE(test::spinUntil([&] { return upload.connected(); }));
        upload.socket->write("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n" + auth +
                             "Content-Length: " + QByteArray::number(kObject) + "\r\n\r\n" + QByteArray(kObject, 'o'));
        ASSERT_TRUE(test::spinUntil([&] { return !statusesIn(upload.received).empty(); }, 30000));
        ASSERT_EQ(statusesIn(upload.received), std::vector<int>{200}) << upload.received.toStdString();
    }
    const QByteArray download = get("/storage/v1/object/public/avatars/someone/big.bin");
    const double before = backend.residentMb();
    std::vector<std::unique_ptr<Stalled>> stalled;
    for (int i = 0; i < 20; ++i) stalled.push_back(std::make_unique<Stalled>(backend.port));
    ASSERT_TRUE(test::spinUntil([&] { return std::all_of(stalled.begin(), stalled.end(), [](auto &r) { return r->connected(); }); }));
    for (auto &raw : stalled) raw->socket->write(download);
    const double peak = backend.peakResidentMb(2000);
    EXPECT_LT(peak - before, 60) << "resident memory went from " << before << " MB to " << peak << " MB";
    Raw reader(backend.port);
    ASSERT_TRUE(test::spinUntil([&] { return reader.connected(); }));
    reader.socket->write(download);
    EXPECT_TRUE(test::spinUntil([&] { return reader.received.size() >= kObject; }, 30000)) << reader.received.size() << " bytes";
    EXPECT_EQ(statusesIn(reader.received), std::vector<int>{200});
    EXPECT_TRUE(reader.received.endsWith(QByteArray(1024, 'o')));
}

// Twenty anonymous clients each pipeline twelve reads of a public table of 4 MiB and read
// nothing: the backend writes ahead only what each client takes and produces no further answers
// for it meanwhile, so the program's memory stays within what its own figures allow; a client
// that reads gets the whole table.
TEST_F(BackendProgramLimits, LargeReadsNobodyTakesKeepTheProgramsMemoryFlat) {
    ASSERT_TRUE(backend.start(data));
    Json flags = Json::array();
    for (int i = 0; i < 4; ++i)
        flags.push_back(Json{{"key", "flag-" + std::to_string(i)}, {"description", std::string(1024 * 1024, char('a' + i))}});
    const QByteArray body = jsonBytes(flags);
    const QByteArray auth = serviceAuth();
    ASSERT_EQ(statusOf(backend.port, "POST /rest/v1/feature_flags HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + auth +
                                         "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body),
              201);
    const QByteArray read = get("/rest/v1/feature_flags?select=*&order=key");
    const double before = backend.residentMb();
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<Stalled>> stalled;
    for (int i = 0; i < kClients; ++i) stalled.push_back(std::make_unique<Stalled>(backend.port));
    ASSERT_TRUE(test::spinUntil([&] { return std::all_of(stalled.begin(), stalled.end(), [](auto &r) { return r->connected(); }); }));
    for (auto &raw : stalled) raw->socket->write(read.repeated(12));
    const double peak = backend.peakResidentMb(3000);
    // What the program's figures let it hold for these clients (in MiB): the answers of the
    // callers without a token waiting in memory (the rest wait in files); on every reader (one a
    // loop, two at least) one answer being built, the row it is reading twice (SQLite's copy of
    // the value and its encoding) and its page cache of 2 MiB; on every loop the answer a reader
    // handed it, on its way to the connection or its file; and the 256 KiB written ahead on every
    // connection. And an instrumented program's quarantine: on a loaded machine the set-up's freed
    // blocks may not have reached it yet when `before` is read.
    const BackendOptions figures;
    constexpr double kMiB = 1024.0 * 1024;
    const double answerMb = double(body.size()) / kMiB, rowMb = 1, pageCacheMb = 2, writeAheadMb = 0.25;
    const int readers = std::max(2, figures.serverThreads);
    const double bound = double(figures.maxHeldAnswerBytesPerOwner) / kMiB + readers * (answerMb + 2 * rowMb + pageCacheMb) +
                         figures.serverThreads * answerMb + kClients * writeAheadMb + BackendProcess::kHeldBySanitizerMb;
    EXPECT_LT(peak - before, bound) << "resident memory went from " << before << " MB to " << peak << " MB";
    Raw reader(backend.port);
    ASSERT_TRUE(test::spinUntil([&] { return reader.connected(); }));
    reader.socket->write(read);
    EXPECT_TRUE(test::spinUntil([&] { return !statusesIn(reader.received).empty(); }, 30000)) << reader.received.size() << " bytes";
    EXPECT_EQ(statusesIn(reader.received), std::vector<int>{200});
    const qsizetype last = reader.received.indexOf("\"description\":\"d") + 15;
    EXPECT_TRUE(last >= 15 && reader.received.mid(last, 1024 * 1024 + 1) == QByteArray(1024 * 1024, 'd') + '"');
}

// One user reads a table of 20,000 rows of 4 KB (80 MB) on every loop at once, two clients a
// loop, each to its end: every answer holds at most its bound of rows, its Content-Range says
// which (with the count when asked), a client that asks again after the last row it has gets the
// next ones, and the program's memory grows by a fraction of what one whole answer would hold.
TEST_F(BackendProgramLimits, ReadsOfAUsersWholeTableOnEveryLoopAreCutIntoBoundedAnswers) {
    ASSERT_TRUE(backend.start(data));
    const auto signedUp = answerOf(backend.port, post("/auth/v1/signup", {}, jsonBytes(Json{{"email", "reader@example.com"}, {"password", "password-1"}})));
    const QByteArray bearer = bearerOf(signedUp);
    ASSERT_FALSE(bearer.isEmpty());
    // Written a hundred rows (400 KB) at a time: an instrumented program on a busy machine took
    // most of a write's budget (one second) for five hundred, and past it the write is refused.
    constexpr int kRows = 20000, kBatch = 100;
    constexpr qsizetype kRowBytes = 4000;
    for (int first = 0; first < kRows; first += kBatch) {
        Json rows = Json::array();
        for (int i = first; i < first + kBatch; ++i)
            rows.push_back(Json{{"session_id", "s" + std::to_string(i)}, {"title", std::string(kRowBytes, char('a' + i % 26))}});
        const auto inserted = answerOf(backend.port, post("/rest/v1/cc_chat_sessions", bearer, jsonBytes(rows)));
        ASSERT_TRUE(inserted && inserted->status == 201) << first << ": " << (inserted ? inserted->body.toStdString() : "no answer");
    }
    const std::string headers = "apikey: " + keys.publishableKey.toStdString() + "\r\n" + bearer.toStdString();
    auto page = [](qint64 after) {
        return "/rest/v1/cc_chat_sessions?select=*&user_seq=gt." + std::to_string(after) + "&order=user_seq.asc";
    };
    // A read begun before the log had to start again (the rows above filled it) is ended with a
    // 503 to send again, as a client does after its Retry-After.
    auto read = [](test::BlockingClient &client, const std::string &path, const std::string &with) {
        auto answer = client.send("GET", path, with);
        for (int again = 0; answer.status == 503 && again < 50; ++again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            answer = client.send("GET", path, with);
        }
        return answer;
    };
    {
        test::BlockingClient client(backend.port);
        const auto counted = read(client, page(0), headers + "Prefer: count=exact\r\n");
        EXPECT_EQ(counted.status, 206);
        EXPECT_EQ(counted.header("content-range"), "0-999/" + QByteArray::number(kRows));
    }

    const double before = backend.residentMb();
    const int clients = 2 * std::clamp(QThread::idealThreadCount(), 1, 8);  // the program's loops, twice
    std::vector<int> rowsRead(size_t(clients), 0), answers(size_t(clients), 0);
    std::vector<QByteArray> firstRange(static_cast<size_t>(clients));
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < clients; ++t)
        readers.emplace_back([&, t] {
            test::BlockingClient client(backend.port);
            qint64 after = 0;
            for (;;) {
                const auto answer = read(client, page(after), headers);
                if (answer.status != 200 || !answer.body.is_array() || answer.body.empty()) break;
                if (answers[size_t(t)]++ == 0) firstRange[size_t(t)] = answer.header("content-range");
                rowsRead[size_t(t)] += int(answer.body.size());
                after = answer.body.back().value("user_seq", qint64(0));
            }
            ++done;
        });
    double peak = before;
    EXPECT_TRUE(test::spinUntil([&] {
        peak = std::max(peak, backend.residentMb());
        return done == clients;
    }, 240000));
    for (auto &reader : readers) reader.join();
    for (int t = 0; t < clients; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(rowsRead[size_t(t)], kRows);
        EXPECT_EQ(answers[size_t(t)], kRows / 1000);
        EXPECT_EQ(firstRange[size_t(t)], "0-999/*");
    }
    // Whole, each answer would hold 80 MB, and every loop would build one at once.
    EXPECT_LT(peak - before, 160) << "resident memory went from " << before << " MB to " << peak << " MB";
}

// SIGTERM while clients keep reads pipelined on every loop and sign-ins waiting for their
// password checks (a wrong password waits out its delay first): the program ends with exit code 0,
// and, instrumented, reports nothing, neither a loop touching the readers after they were freed
// nor a sign-in left waiting at the stop.
TEST_F(BackendProgramLimits, AStopUnderReadsAndSignInsEndsCleanly) {
    ASSERT_TRUE(backend.start(data, {}, BackendProcess::Leaks::Checked));
    const auto signedUp = answerOf(backend.port, post("/auth/v1/signup", {}, jsonBytes(Json{{"email", "stays@example.com"}, {"password", "password-1"}})));
    ASSERT_TRUE(signedUp && signedUp->status == 200) << (signedUp ? signedUp->body.toStdString() : "no answer");
    const QByteArray read = get("/rest/v1/feature_flags?select=*");
    const QByteArray rightPassword = post("/auth/v1/token?grant_type=password", {}, jsonBytes(Json{{"email", "stays@example.com"}, {"password", "password-1"}}));
    const QByteArray wrongPassword = post("/auth/v1/token?grant_type=password", {}, jsonBytes(Json{{"email", "stays@example.com"}, {"password", "wrong"}}));
    const int loops = std::clamp(QThread::idealThreadCount(), 1, 8);
    std::vector<std::unique_ptr<Raw>> readers, signIns;
    for (int i = 0; i < 4 * loops; ++i) readers.push_back(std::make_unique<Raw>(backend.port));
    for (int i = 0; i < 2 * loops; ++i) signIns.push_back(std::make_unique<Raw>(backend.port));
    ASSERT_TRUE(test::spinUntil([&] { return crowdSettled(readers) && crowdSettled(signIns); }));
    for (auto &raw : readers) raw->socket->write(read.repeated(64));
    for (size_t i = 0; i < signIns.size(); ++i) signIns[i]->socket->write((i % 2 ? rightPassword : wrongPassword).repeated(4));
    // Stopped once reads are being answered, with far more of them still to come.
    ASSERT_TRUE(test::spinUntil([&] {
        return std::any_of(readers.begin(), readers.end(), [](auto &r) { return !statusesIn(r->received).empty(); });
    }, 30000));
    backend.process.terminate();
    ASSERT_TRUE(backend.process.waitForFinished(30000)) << "the program did not end within 30 s of SIGTERM";
    EXPECT_EQ(backend.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(backend.process.exitCode(), 0);
    // Its standard error is looked through for the sanitizers' reports as the fixture ends.
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

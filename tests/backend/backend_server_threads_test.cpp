#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include "service/backend_reader.h"
#include "store/backend_keys.h"
#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/unity_id.h"
#include "utils/log.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using test::BlockingClient;

std::mutex answerLinesLock;
std::vector<std::string> answerLines;
void keepAnswerLines(const QString &text) {
    const std::lock_guard guard(answerLinesLock);
    for (const QString &line : text.split('\n')) answerLines.push_back(line.toStdString());
}

class BackendServerThreadsTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        backend::BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        options.serverThreads = 4;
        options.clockSecs = [this] { return nowSecs.load(); };
        startService(options);
        test::registerNotes(*service, {{QStringLiteral("title"), ColumnType::Text}});
        listen();
        const HttpResponse signedUp =
            handle(request("POST", QStringLiteral("/auth/v1/signup"),
                           jsonBytes(Json{{"email", "threads@example.com"}, {"password", "password-1"}}), {}));
        ASSERT_EQ(signedUp.status, 200);
        token = jsonString(signedUp.jsonBody(), "access_token").toStdString();
    }

    std::string headers() const {
        return "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " + token +
               "\r\ncontent-type: application/json\r\nprefer: return=representation\r\n";
    }

    std::string token;
    std::atomic<qint64> nowSecs{QDateTime::currentSecsSinceEpoch()};
};

// A client joins a channel the moment its handshake is answered, while its socket is still on
// its way from the loop that accepted it to the realtime hub: the frame that came meanwhile is
// kept, and the join is answered once the hub has the socket.
TEST_F(BackendServerThreadsTest, AJoinThatCameBeforeTheHubTookTheSocketIsAnswered) {
    // As the server does: a handshake of its own for a connection without a parent, and the
    // frames held as soon as the WebSocket is made.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QWebSocketServer handshake(QStringLiteral("early"), QWebSocketServer::NonSecureMode);
    QTcpSocket *connection = nullptr;
    QObject::connect(&listener, &QTcpServer::pendingConnectionAvailable, &listener, [&] {
        connection = listener.nextPendingConnection();
        connection->setParent(nullptr);
        handshake.handleConnection(connection);
    });
    std::unique_ptr<QWebSocket> accepted;
    QObject::connect(&handshake, &QWebSocketServer::newConnection, &handshake, [&] {
        accepted.reset(handshake.nextPendingConnection());
        RealtimeHub::holdEarlyFrames(*accepted);
    });
    QWebSocket client;
    int replies = 0;
    QObject::connect(&client, &QWebSocket::connected, &client, [&client] {
        client.sendTextMessage(QString::fromStdString(
            Json{{"topic", "realtime:early"}, {"event", "phx_join"}, {"payload", Json::object()}, {"ref", "1"}, {"join_ref", "1"}}.dump()));
    });
    QObject::connect(&client, &QWebSocket::textMessageReceived, &client, [&replies](const QString &text) {
        if (jsonString(parseJson(text).value_or(Json()), "event") == QLatin1String("phx_reply")) ++replies;
    });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?apikey=%2&vsn=1.0.0")
                         .arg(listener.serverPort())
                         .arg(service->keys().publishableKey)));
    ASSERT_TRUE(test::spinUntil([&] { return accepted != nullptr; }));
    test::spin(300);  // the join arrives before the hub has the socket
    EXPECT_EQ(replies, 0);
    // The connection goes with the socket, and is deleted with it.
    QObject::connect(accepted.get(), &QObject::destroyed, connection, [connection] { connection->deleteLater(); });
    service->realtime().hand(std::move(accepted), connection);
    EXPECT_TRUE(test::spinUntil([&] { return replies == 1; })) << "the early join was never answered";
}

// Many clients at once over loops of their own threads: every answer is right, and a row that
// was written and answered is seen by the next read on any connection, also on another loop.
TEST_F(BackendServerThreadsTest, ConcurrentReadersAndWritersSeeEveryAnsweredWrite) {
    constexpr int kWriters = 4, kReaders = 4, kRounds = 40;
    std::mutex failuresLock;
    std::vector<std::string> failures;
    auto fail = [&](const std::string &what) {
        std::lock_guard lock(failuresLock);
        if (failures.size() < 20) failures.push_back(what);
    };
    // Readers list the rows until every writer has made all of its rows.
    std::atomic<int> writersDone{0};
    std::atomic<bool> writing{true};
    test::runOnThreads(kWriters + kReaders, [&](int t) {
        if (t < kWriters) {
            BlockingClient writer(port);
            // Several reading connections, so that reads land on other loops than the write.
            std::vector<std::unique_ptr<BlockingClient>> readers;
            for (int r = 0; r < 3; ++r) readers.push_back(std::make_unique<BlockingClient>(port));
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = newUuid().toStdString();
                const auto created = writer.send("POST", "/rest/v1/notes", headers(), Json{{"id", id}, {"title", "first"}}.dump());
                if (created.status != 201) fail("insert answered " + std::to_string(created.status));
                const auto changed = writer.send("PATCH", "/rest/v1/notes?id=eq." + id, headers(), R"({"title":"second"})");
                if (changed.status != 200) fail("update answered " + std::to_string(changed.status));
                // The writing connection itself reads too: its reads and writes take turns on it.
                const auto own = writer.send("GET", "/rest/v1/notes?select=title&id=eq." + id, headers());
                if (own.status != 200 || own.body != Json::array({Json{{"title", "second"}}}))
                    fail("a read on the writing connection answered " + std::to_string(own.status) + " " + own.body.dump());
                for (auto &reader : readers) {
                    const auto read = reader->send("GET", "/rest/v1/notes?select=id,title&id=eq." + id, headers());
                    if (read.status != 200 || read.body != Json::array({Json{{"id", id}, {"title", "second"}}}))
                        fail("read after the update answered " + std::to_string(read.status) + " " + read.body.dump());
                }
            }
            ++writersDone;
            return;
        }
        BlockingClient reader(port);
        std::mt19937 random(t);
        while (writing) {
            const auto read = reader.send("GET", "/rest/v1/notes?select=title&order=id", headers());
            if (read.status != 200 || !read.body.is_array()) {
                fail("a list answered " + std::to_string(read.status));
                return;
            }
            for (const Json &row : read.body)
                if (row != Json{{"title", "first"}} && row != Json{{"title", "second"}}) fail("a list held " + row.dump());
            // A caller without a live token is refused on every loop.
            if (random() % 8 == 0) {
                const auto refused = reader.send("GET", "/rest/v1/notes", "apikey: " + service->keys().publishableKey.toStdString() +
                                                                              "\r\nauthorization: Bearer not-a-token\r\n");
                if (refused.status != 401) fail("a bad token answered " + std::to_string(refused.status));
            }
            {
                std::lock_guard lock(failuresLock);
                if (!failures.empty()) return;
            }
            if (writersDone == kWriters) writing = false;
        }
    });
    EXPECT_TRUE(failures.empty()) << failures.front();
    const HttpResponse all = http("GET", "/rest/v1/notes?select=id", {}, QString::fromStdString(token));
    EXPECT_EQ(all.jsonBody().size(), size_t(kWriters * kRounds));
}

// Clients that connect all at once are spread over the loops: whichever loop wakes first would
// otherwise take every waiting connection and serve them alone while the others idle.
TEST_F(BackendServerThreadsTest, ConnectionsOpenedAtOnceAreSpreadOverTheLoops) {
    constexpr int kClients = 16;
    std::vector<std::unique_ptr<BlockingClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<BlockingClient>(port));
    std::vector<int> statuses;
    test::runOnThreads(1, [&](int) {
        for (auto &client : clients) statuses.push_back(client->send("GET", "/rest/v1/notes?select=id", headers()).status);
    });
    EXPECT_EQ(statuses, std::vector<int>(kClients, 200));
    const std::vector<int> held = server->connectionsPerLoop();
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(std::accumulate(held.begin(), held.end(), 0), kClients);
    EXPECT_LE(*std::max_element(held.begin(), held.end()) - *std::min_element(held.begin(), held.end()), 1)
        << held[0] << ' ' << held[1] << ' ' << held[2] << ' ' << held[3];
}

// A sign-out answered on the service's thread stops the token at once on every loop.
TEST_F(BackendServerThreadsTest, ASignedOutTokenIsRefusedByTheNextReadOnAnyConnection) {
    std::vector<int> statuses;
    test::runOnThreads(1, [&](int) {
        std::vector<std::unique_ptr<BlockingClient>> clients;
        for (int c = 0; c < 8; ++c) clients.push_back(std::make_unique<BlockingClient>(port));
        for (auto &client : clients) statuses.push_back(client->send("GET", "/rest/v1/notes", headers()).status);
        statuses.push_back(clients[0]->send("POST", "/auth/v1/logout", headers()).status);
        for (auto &client : clients) statuses.push_back(client->send("GET", "/rest/v1/notes", headers()).status);
    });
    std::vector<int> expected(8, 200);
    expected.push_back(204);
    expected.insert(expected.end(), 8, 401);
    EXPECT_EQ(statuses, expected);
}

// Each loop keeps the tokens it has verified: one accepted on every loop is refused on every
// loop from the second it expires, and a token signed with another key is refused there too.
TEST_F(BackendServerThreadsTest, AKeptTokenIsRefusedOnEveryLoopOnceItExpires) {
    const auto claims = verifyJwt(QString::fromStdString(token), service->keys().jwtSecret, nowSecs);
    ASSERT_TRUE(claims);
    Json shortClaims = *claims;
    shortClaims["exp"] = nowSecs + 60;
    const std::string shortLived = signJwt(shortClaims, service->keys().jwtSecret).toStdString();
    const std::string forged = signJwt(shortClaims, QByteArray(48, 'x')).toStdString();
    auto headersFor = [this](const std::string &bearer) {
        return "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " + bearer + "\r\n";
    };
    std::vector<int> before, forgedStatuses, after;
    std::vector<std::string> afterCodes;
    std::vector<int> loops;
    test::runOnThreads(1, [&](int) {
        // More connections than loops: the balance puts one on each loop at least.
        std::vector<std::unique_ptr<BlockingClient>> clients;
        for (int c = 0; c < 8; ++c) clients.push_back(std::make_unique<BlockingClient>(port));
        for (auto &client : clients) {
            before.push_back(client->send("GET", "/rest/v1/notes", headersFor(shortLived)).status);
            forgedStatuses.push_back(client->send("GET", "/rest/v1/notes", headersFor(forged)).status);
        }
        loops = server->connectionsPerLoop();
        nowSecs = jsonInt(shortClaims, "exp");
        for (auto &client : clients) {
            const auto r = client->send("GET", "/rest/v1/notes", headersFor(shortLived));
            after.push_back(r.status);
            afterCodes.push_back(jsonString(r.body, "code").toStdString());
        }
    });
    ASSERT_EQ(loops.size(), 4u);
    EXPECT_TRUE(std::all_of(loops.begin(), loops.end(), [](int held) { return held >= 1; })) << ::testing::PrintToString(loops);
    EXPECT_EQ(before, std::vector<int>(8, 200));
    EXPECT_EQ(forgedStatuses, std::vector<int>(8, 401));
    EXPECT_EQ(after, std::vector<int>(8, 401));
    EXPECT_EQ(afterCodes, std::vector<std::string>(8, "PGRST303"));
}

// A write's or a function call's caller is found once, by the loop that read its head; the
// service's thread takes that caller only while nothing it rested on can have changed: a sign-out
// since, or the token's expiry since, is found out as if the caller were looked for afresh.
TEST_F(BackendServerThreadsTest, ACallerFoundFromTheHeadIsLookedForAgainOnceItsSessionOrTokenMayHaveEnded) {
    const QString fresh = QString::fromStdString(token);
    service->functions().add(QStringLiteral("caller"), [](FunctionCall call) -> QCoro::Task<FunctionResult> {
        co_return FunctionResult{200, Json{{"user_id", toStd(call.caller.userId)}}};
    });
    const QString userId = jsonString(handle(request("GET", QStringLiteral("/auth/v1/user"), {}, fresh)).jsonBody(), "id");
    ASSERT_FALSE(userId.isEmpty());
    struct Case {
        const char *name;
        std::function<void()> between;
        int status;
        const char *code;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, 201, ""},
        {"signed out", [&] { EXPECT_EQ(handle(request("POST", QStringLiteral("/auth/v1/logout"), {}, fresh)).status, 204); }, 401,
         "PGRST301"},
    };
    // A read answered on a loop takes its caller from its head the same way.
    BackendReader reader(*service);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest write = request("POST", QStringLiteral("/rest/v1/notes"), jsonBytes(Json{{"title", c.name}}), fresh);
        HttpRequest read = request("GET", QStringLiteral("/rest/v1/notes?select=title"), {}, fresh);
        HttpRequest call = request("POST", QStringLiteral("/functions/v1/caller"), "{}", fresh);
        ASSERT_FALSE(service->refusalBeforeBody(write, write.bodySize(), nullptr, &write.checkedCaller));
        ASSERT_FALSE(reader.refusalBeforeBody(read, 0, &read.checkedCaller));
        ASSERT_FALSE(service->refusalBeforeBody(call, call.bodySize(), nullptr, &call.checkedCaller));
        ASSERT_TRUE(write.checkedCaller);
        ASSERT_TRUE(read.checkedCaller);
        ASSERT_TRUE(call.checkedCaller);
        c.between();
        const HttpResponse answer = handle(write);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(jsonString(answer.jsonBody(), "code").toStdString(), c.code);
        const HttpResponse called = handle(call);
        EXPECT_EQ(called.status, c.status == 201 ? 200 : c.status);
        EXPECT_EQ(jsonString(called.jsonBody(), "code").toStdString(), c.code);
        if (called.status == 200) {
            EXPECT_EQ(jsonString(called.jsonBody(), "user_id"), userId);
        }
        const std::optional<HttpResponse> readAnswer = reader.serve(read);
        ASSERT_TRUE(readAnswer);
        EXPECT_EQ(readAnswer->status, c.status == 201 ? 200 : c.status);
    }
    // The token's expiry, with a token of its own (the one above has been signed out).
    const HttpResponse signedIn = handle(request("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                                 jsonBytes(Json{{"email", "threads@example.com"}, {"password", "password-1"}}), {}));
    ASSERT_EQ(signedIn.status, 200);
    HttpRequest late = request("POST", QStringLiteral("/rest/v1/notes"), jsonBytes(Json{{"title", "late"}}),
                               jsonString(signedIn.jsonBody(), "access_token"));
    HttpRequest lateCall = request("POST", QStringLiteral("/functions/v1/caller"), "{}", jsonString(signedIn.jsonBody(), "access_token"));
    ASSERT_FALSE(service->refusalBeforeBody(late, late.bodySize(), nullptr, &late.checkedCaller));
    ASSERT_FALSE(service->refusalBeforeBody(lateCall, lateCall.bodySize(), nullptr, &lateCall.checkedCaller));
    ASSERT_TRUE(late.checkedCaller);
    ASSERT_TRUE(lateCall.checkedCaller);
    nowSecs += service->options().accessTokenLifetimeSecs;
    for (const HttpRequest &expired : {late, lateCall}) {
        const HttpResponse answer = handle(expired);
        EXPECT_EQ(answer.status, 401) << expired.path.toStdString();
        EXPECT_EQ(jsonString(answer.jsonBody(), "code"), QStringLiteral("PGRST303")) << expired.path.toStdString();
    }
}

// The loops write the lines of the reads they answer together: every one of them is written,
// one line each, also after the last request when no further one comes to wake a loop.
TEST_F(BackendServerThreadsTest, EveryReadAnsweredOnTheLoopsIsLoggedOnALineOfItsOwn) {
    {
        const std::lock_guard guard(answerLinesLock);
        answerLines.clear();
    }
    setLogSink(keepAnswerLines);
    struct Unsink {
        ~Unsink() { setLogSink(nullptr); }
    } unsink;
    test::runOnThreads(4, [&](int t) {
        BlockingClient client(port);
        for (int r = 0; r < 25; ++r) {
            EXPECT_EQ(client.send("GET", "/rest/v1/notes?select=id", headers()).status, 200);
            EXPECT_EQ(client.send("GET", "/rest/v1/missing_" + std::to_string(t), headers()).status, 404);
        }
    });
    auto count = [](const std::string &line) {
        const std::lock_guard guard(answerLinesLock);
        return std::count(answerLines.begin(), answerLines.end(), line);
    };
    // Each thread's last answer may be logged after the other threads' lines: wait for every one.
    const auto missing = [&](int t) { return count("[backend] GET /rest/v1/missing_" + std::to_string(t) + " -> 404"); };
    EXPECT_TRUE(test::spinUntil([&] {
        for (int t = 0; t < 4; ++t)
            if (missing(t) < 25) return false;
        return count("[backend] GET /rest/v1/notes -> 200") >= 100;
    }, 10000));
    EXPECT_EQ(count("[backend] GET /rest/v1/notes -> 200"), 100);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(missing(t), 25);
}

// A log that cannot be written for a while (a stalled disk) holds no answer back: its lines wait
// for it, and every one is written once it goes on.
TEST_F(BackendServerThreadsTest, AStalledLogHoldsNoAnswerBack) {
    {
        const std::lock_guard guard(answerLinesLock);
        answerLines.clear();
    }
    static std::atomic<bool> stalled;
    stalled = true;
    setLogSink([](const QString &text) {
        // Held for at most a while, so that a loop stuck here lets the test end.
        for (int ms = 0; stalled && ms < 20000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        keepAnswerLines(text);
    });
    struct Unsink {
        ~Unsink() {
            stalled = false;
            setLogSink(nullptr);
        }
    } unsink;
    std::atomic<int> answered{0};
    test::runOnThreads(2, [&](int) {
        BlockingClient client(port);
        for (int r = 0; r < 10; ++r)
            if (client.send("GET", "/rest/v1/notes?select=id", headers()).status == 200 && stalled) ++answered;
    }, 10000);
    EXPECT_EQ(answered, 20);
    stalled = false;
    EXPECT_TRUE(test::spinUntil([] {
        const std::lock_guard guard(answerLinesLock);
        return std::count(answerLines.begin(), answerLines.end(), "[backend] GET /rest/v1/notes -> 200") == 20;
    }, 10000));
}

// The loops are as many as the processors the process may run on (never counting those it may
// not run on), up to eight: a loop more makes the threads wait for each other's turns.
TEST(BackendServerLoopsTest, ByDefaultOneLoopForEachProcessorTheProcessMayUse) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    struct Restore {
        cpu_set_t set;
        ~Restore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{allowed};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    const struct {
        int processors, loops;
    } cases[] = {{1, 1}, {3, 3}, {8, 8}, {9, 8}};
    for (const auto &c : cases) {
        if (c.processors > int(cpus.size())) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int i = 0; i < c.processors; ++i) CPU_SET(cpus[size_t(i)], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(BackendOptions().serverThreads, c.loops) << c.processors << " processors";
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

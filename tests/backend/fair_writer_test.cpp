// The one thread that writes is shared fairly: while one user keeps the writer busy from sixteen
// connections with the heaviest writes it may send, another user's sign-in and write are each
// answered after at most a few of the first user's requests, long before the first user's queue
// has drained. Told by the order of the answers, not by a clock. Through the backend program on
// loopback with its server threads on.
#include <gtest/gtest.h>

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_service.h"
#include "service_queue.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// A blocking HTTP/1.1 connection that may send several requests before reading their answers.
class Pipeline {
public:
    explicit Pipeline(quint16 port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~Pipeline() {
        if (_fd >= 0) ::close(_fd);
    }
    bool send(const std::string &method, const std::string &target, const std::string &headers, const std::string &body) {
        const std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < out.size();) {
            const ssize_t n = _fd < 0 ? -1 : ::send(_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    struct Answer {
        int status = 0;  // 0: the connection ended first
        QByteArray body;
    };
    Answer receive() {
        std::optional<test::HttpWireMessage> answer;
        char buffer[65536];
        while (!(answer = test::takeHttpMessage(_in))) {
            const ssize_t n = _fd < 0 ? -1 : ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            _in.append(buffer, qsizetype(n));
        }
        return {answer->status, answer->body};
    }
    Answer call(const std::string &method, const std::string &target, const std::string &headers, const std::string &body) {
        return send(method, target, headers, body) ? receive() : Answer{};
    }

private:
    int _fd = -1;
    QByteArray _in;
};

struct BackendProgram {
    QProcess process;
    quint16 port = 0;
    bool start(const QString &dataDir) {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(test::backendExe(), {QStringLiteral("--data-dir"), dataDir, QStringLiteral("--port"), QStringLiteral("0")});
        if (!process.waitForStarted(10000)) return false;
        if (!test::spinUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 20000)) return false;
        port = quint16(jsonInt(parseJson(process.readLine()).value_or(Json()), "port"));
        return port != 0;
    }
    ~BackendProgram() {
        process.terminate();
        if (!process.waitForFinished(20000)) process.kill();
    }
};

TEST(FairWriter, AVictimsSignInAndWriteAreAnsweredBesideSixteenConnectionsOfWorstCaseWrites) {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    const BackendKeys keys = BackendService::openDataFolder(data);
    BackendProgram backend;
    ASSERT_TRUE(backend.start(data));
    const std::string apikey = "apikey: " + keys.publishableKey.toStdString() + "\r\n";
    auto signUp = [&](const std::string &email) {
        Pipeline client(backend.port);
        const auto answer = client.call("POST", "/auth/v1/signup", apikey, Json{{"email", email}, {"password", "password-1"}}.dump());
        return jsonString(parseJson(answer.body).value_or(Json()), "access_token").toStdString();
    };
    const std::string attacker = signUp("attacker@example.com"), victim = signUp("victim@example.com");
    ASSERT_FALSE(attacker.empty());
    ASSERT_FALSE(victim.empty());
    auto as = [&](const std::string &token) { return apikey + "Authorization: Bearer " + token + "\r\n"; };

    // The report's body (8 MiB of empty rows, refused by the server thread that reads it), and
    // the heaviest write within the bounds: as many rows as one write may take, each with a long
    // name, the last of them refused, so that the rows before it are written and then undone.
    std::string emptyRows = "[{}";
    while (emptyRows.size() < 8u * 1024 * 1024 - 4) emptyRows += ",{}";
    emptyRows += "]";
    Json heavy = Json::array();
    for (int i = 1; i < 1000; ++i) heavy.push_back(Json{{"name", std::string(1000, 'x')}});
    heavy.push_back(Json{{"no_such_column", 1}});
    const std::string heavyRows = heavy.dump();

    // Sixteen connections each keep as many heavy writes under way as a connection may, and two
    // more repeat the empty rows.
    constexpr int kConnections = 16, kPipelined = 8, kEmptyRowSenders = 2;
    std::atomic<bool> attacking{true};
    std::atomic<int> writerRan{0}, laneFull{0}, emptyRowsRefused{0};
    std::mutex statusesLock;
    std::vector<int> unexpected;
    auto expectNot = [&](int status) {
        const std::lock_guard guard(statusesLock);
        unexpected.push_back(status);
    };
    std::vector<std::thread> attackers;
    for (int c = 0; c < kConnections + kEmptyRowSenders; ++c)
        attackers.emplace_back([&, c] {
            Pipeline client(backend.port);
            const bool empty = c >= kConnections;
            while (attacking) {
                for (int i = 0; i < (empty ? 1 : kPipelined); ++i)
                    client.send("POST", "/rest/v1/orchard_plant_groups", as(attacker), empty ? emptyRows : heavyRows);
                for (int i = 0; i < (empty ? 1 : kPipelined); ++i) {
                    const int status = client.receive().status;
                    if (empty && status == 413) ++emptyRowsRefused;
                    else if (!empty && status == 400) ++writerRan;  // run and undone
                    else if (!empty && status == 503) ++laneFull;
                    else return expectNot(status);
                }
            }
        });

    struct Probe {
        const char *what;
        int status = 0;
        int attackersAhead = 0;  // the attacker's writes that ran between the victim's request and its answer
    };
    std::vector<Probe> probes;
    // The victim begins once the attacker's queue is full (its further requests are turned away).
    const bool full = test::spinUntil([&] { return laneFull > 0 || !unexpected.empty(); }, 120000);
    if (full) {
        Pipeline client(backend.port);
        for (int i = 0; i < 4; ++i) {
            for (const char *what : {"sign-in", "write"}) {
                const bool signIn = std::string(what) == "sign-in";
                const int before = writerRan;
                const auto answer =
                    signIn ? client.call("POST", "/auth/v1/token?grant_type=password", apikey,
                                         Json{{"email", "victim@example.com"}, {"password", "password-1"}}.dump())
                           : client.call("POST", "/rest/v1/orchard_plant_groups", as(victim),
                                         Json{{"id", "victim-" + std::to_string(i)}, {"name", "mine"}}.dump());
                probes.push_back(Probe{what, answer.status, writerRan - before});
            }
        }
    }
    const int turnedAwayBeforeTheEnd = laneFull;
    attacking = false;
    for (std::thread &t : attackers) t.join();

    ASSERT_TRUE(full) << writerRan << " heavy writes ran, none was turned away";
    EXPECT_TRUE(unexpected.empty()) << "the attacker was answered " << unexpected.front();
    EXPECT_GT(writerRan, 0);
    EXPECT_GT(emptyRowsRefused, 0);
    EXPECT_GT(turnedAwayBeforeTheEnd, 0);
    for (const Probe &probe : probes) {
        SCOPED_TRACE(probe.what);
        const bool signIn = std::string(probe.what) == "sign-in";
        EXPECT_EQ(probe.status, signIn ? 200 : 201);
        // The attacker's lane was full, with more of its requests behind it: in one line, the
        // victim would wait for all of them. In turns it waits for the one running (and those
        // that run while its password is checked on another thread, or while the server thread
        // that holds its connection reads the attacker's bodies).
        EXPECT_LT(probe.attackersAhead, int(ServiceQueue::kMaxQueuedPerLane)) << "the attacker's heavy writes that ran first";
    }
    Pipeline client(backend.port);
    const auto stored = client.call("GET", "/rest/v1/orchard_plant_groups?select=id&order=id", as(victim), {});
    EXPECT_EQ(parseJson(stored.body).value_or(Json()),
              (Json::array({Json{{"id", "victim-0"}}, Json{{"id", "victim-1"}}, Json{{"id", "victim-2"}}, Json{{"id", "victim-3"}}})));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

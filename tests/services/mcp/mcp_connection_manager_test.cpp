// The connection manager against real servers: the fixture server of the official SDK over
// stdio and WebSocket, and a streamable-HTTP server behind the SDK's authorization router.
#include "services/mcp/mcp_connection_manager.h"
#include "support/test_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "services/mcp/auth/auth_metadata_discovery.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/auth/oauth_http.h"
#include "services/mcp/mcp_auth_tool.h"
#include "services/mcp/mcp_remote_tool.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "mcp_node_server.h"
#include "tool.h"
#include "support/unity_id.h"
#include "utils/log.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

// The log sink is a free function with no state of its own, so the lines go into one static list
// shared by the tests here. A test has to clear it before it installs the sink.
QStringList &managerLog() {
    static QStringList lines;
    return lines;
}
void captureManagerLog(const QString &line) { managerLog() << line; }

namespace {

QString managerServersDir() { return tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers"); }
QString managerFixture() { return managerServersDir() + QStringLiteral("/fixture_server.mjs"); }

// Returns the reason why the real servers cannot run, or an empty string when node and the SDK
// package are both found.
QString managerMissingPeers() {
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) return QStringLiteral("node is not on PATH");
    if (!QFileInfo::exists(managerServersDir() + QStringLiteral("/node_modules/@modelcontextprotocol/sdk/package.json")))
        return QStringLiteral("the npm packages of tests/services/mcp/servers are not installed (run scripts/install-deps.sh)");
    return {};
}

// The do/while wrapper turns the expansion into one statement that takes a semicolon and keeps
// `why` out of the test's own scope.
#define REQUIRE_MANAGER_PEERS()                                    \
    do {                                                           \
        const QString why = managerMissingPeers();                 \
        if (!why.isEmpty()) TL_PEER_MISSING() << why.toStdString();     \
    } while (0)

/// A Node.js server on a loopback port, killed when the test ends.
class ManagerNodeServer : public test::McpNodeServer {
public:
    explicit ManagerNodeServer(const std::function<QStringList(quint16)> &argsFor) : McpNodeServer(argsFor, managerServersDir()) {}
};

// The scope is left at its default, which is the user scope; the update test below relies on that
// when it moves the server to the local scope.
McpServerConfig stdioFixture() {
    McpServerConfig config;
    config.transport = McpTransport::stdio;
    config.command = QStringLiteral("node");
    config.args = {managerFixture(), QStringLiteral("stdio")};
    return config;
}

McpServerConfig remote(McpTransport transport, const QString &url) {
    McpServerConfig config;
    config.transport = transport;
    config.url = url;
    return config;
}

QStringList toolNamesOf(const std::vector<std::shared_ptr<AiTool>> &tools) {
    QStringList names;
    for (const auto &tool : tools) names << tool->name();
    return names;
}

// A name without a state also reads as disabled. To tell a removed server from a disabled one,
// check state(name) for null instead.
McpConnectionStatus statusOf(const McpConnectionManager &manager, const QString &name) {
    const McpConnectionState *state = manager.snapshot().state(name);
    return state ? state->status : McpConnectionStatus::disabled;
}

/// Every published state of one server, with the time it was published.
struct StateLog {
    struct Entry {
        qint64 atMs;
        McpConnectionStatus status;
        int attempt;
        std::optional<QString> error;
    };
    // A publication can come from a change to another server, so an entry is added only when the
    // status or attempt number differs from the last one; a change of the error text alone is not
    // recorded. The handler keeps `this`, so the log must stay where it was built for as long as
    // the manager can publish.
    StateLog(McpConnectionManager &manager, QString name) {
        QObject::connect(&manager, &McpConnectionManager::snapshotPublished, &manager, [this, &manager, name] {
            if (const McpConnectionState *s = manager.snapshot().state(name))
                if (entries.empty() || entries.back().status != s->status || entries.back().attempt != s->reconnectAttempt)
                    entries.push_back({QDateTime::currentMSecsSinceEpoch(), s->status, s->reconnectAttempt, s->error});
        });
    }
    std::vector<Entry> entries;
};

TEST(McpConnectionManagerTest, StdioServersStartThreeAtATime) {
    REQUIRE_MANAGER_PEERS();
    QTemporaryDir dir;
    const QString startLog = dir.filePath(QStringLiteral("starts.log"));
    McpConnectionManager manager({});
    std::map<QString, qint64> connectedAt;
    // Only the first time that each server is seen connected is kept; later publications repeat
    // the status and must not move that time.
    QObject::connect(&manager, &McpConnectionManager::snapshotPublished, &manager, [&] {
        for (const auto &s : manager.snapshot().states)
            if (s.status == McpConnectionStatus::connected && !connectedAt.count(s.name))
                connectedAt[s.name] = QDateTime::currentMSecsSinceEpoch();
    });
    McpServerMap servers;
    for (int i = 1; i <= 5; ++i) {
        McpServerConfig config;
        config.transport = McpTransport::stdio;
        config.command = QStringLiteral("sh");
        // Each start is written with its time before the server itself starts.
        config.args = {QStringLiteral("-c"), QStringLiteral("echo s%1 $(date +%s%N) >> '%2'; exec node '%3' stdio")
                                                 .arg(i)
                                                 .arg(startLog, managerFixture())};
        servers.emplace_back(QStringLiteral("s%1").arg(i), config);
    }
    // The update returns before any server has connected, which is why all five are still pending
    // on the next line, including those that wait for a free slot.
    runTask(manager.updateConfig(servers));
    for (const auto &s : manager.snapshot().states) EXPECT_EQ(s.status, McpConnectionStatus::pending) << s.name.toStdString();
    ASSERT_TRUE(spinUntil([&] { return connectedAt.size() == 5; }, 30000));
    QFile file(startLog);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::map<QString, qint64> startedAt;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        // The text after the last newline gives no two parts and is passed over here.
        if (parts.size() == 2) startedAt[QString::fromUtf8(parts[0])] = parts[1].toLongLong() / 1000000;  // ns to ms
    }
    ASSERT_EQ(startedAt.size(), 5u);
    // At any start, at most two others have started and not yet finished connecting.
    for (const auto &[name, start] : startedAt) {
        // Counts the other servers whose start-to-connected span covers this start. If s4 starts
        // at 900 ms while s1 connected at 880 and s2 and s3 connect at 950 and 960, the count is
        // 2, which is the most allowed with three at a time.
        int running = 0;
        for (const auto &[other, otherStart] : startedAt)
            if (other != name && otherStart <= start && connectedAt[other] > start) ++running;
        EXPECT_LE(running, 2) << name.toStdString();
    }
    std::vector<qint64> starts;
    for (const auto &[name, start] : startedAt) starts.push_back(start);
    std::sort(starts.begin(), starts.end());
    // All five connect times go in; after the sort only the earliest is read.
    std::vector<qint64> firstThreeDone;
    for (const auto &[name, at] : connectedAt) firstThreeDone.push_back(at);
    std::sort(firstThreeDone.begin(), firstThreeDone.end());
    // The start times come from the shell and the connect times from this process, so 50 ms of
    // slack is allowed between the two readings.
    EXPECT_GE(starts[3] + 50, firstThreeDone[0]) << "the fourth server started before any of the first three had connected";
    // The servers are all the same fixture, so the total has to be five times the number of tools
    // that s1 offers.
    EXPECT_EQ(manager.snapshot().tools.size(), 5 * toolNamesOf(manager.snapshot().tools).filter(QStringLiteral("mcp__s1__")).size());
    runTask(manager.dispose());
}

// A server whose command cannot be found says so; one that runs and exits says only that the
// connection ended.
TEST(McpConnectionManagerTest, AStdioServerWhoseCommandIsMissingSaysSo) {
    // The first two cases differ in how the command is looked up, by PATH or by a given path. The
    // third uses 127, the code with which a shell reports an unknown command; since sh itself was
    // found, it must not be taken for a missing command.
    const struct {
        const char *name;
        QString command;
        QStringList args;
        QString error;
    } cases[] = {
        {"bare", QStringLiteral("tl-no-such-mcp-server"), {},
         QStringLiteral("找不到启动命令「tl-no-such-mcp-server」，请确认它已安装并且在 PATH 中")},
        {"path", QStringLiteral("/nonexistent/tl-no-such-mcp-server"), {},
         QStringLiteral("找不到启动命令「/nonexistent/tl-no-such-mcp-server」，请确认它已安装并且在 PATH 中")},
        {"exits", QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 127")},
         QStringLiteral("Bad state: MCP transport closed before request completed")},
    };
    McpConnectionManager manager({});
    McpServerMap servers;
    for (const auto &c : cases) {
        McpServerConfig config;
        config.transport = McpTransport::stdio;
        config.command = c.command;
        config.args = c.args;
        servers.emplace_back(QString::fromLatin1(c.name), config);
    }
    runTask(manager.updateConfig(servers));
    // The servers connect independently of each other, so the errors are read only after each one
    // has reached the failed state.
    ASSERT_TRUE(spinUntil([&] {
        for (const auto &c : cases)
            if (statusOf(manager, QString::fromLatin1(c.name)) != McpConnectionStatus::failed) return false;
        return true;
    }, 20000));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager.snapshot().state(QString::fromLatin1(c.name))->error, c.error);
    }
    runTask(manager.dispose());
}

TEST(McpConnectionManagerTest, UpdatesKeepUnchangedServersAndReplaceChangedOnes) {
    REQUIRE_MANAGER_PEERS();
    McpConnectionManager manager({});
    McpServerConfig config = stdioFixture();
    // Two servers go in, one of them switched off; that one gets a state in the snapshot but no
    // connection.
    runTask(manager.updateConfig({{QStringLiteral("a"), config}, {QStringLiteral("off"), config.copyWith(true)}}));
    EXPECT_EQ(statusOf(manager, QStringLiteral("off")), McpConnectionStatus::disabled);
    ASSERT_TRUE(spinUntil([&] { return statusOf(manager, QStringLiteral("a")) == McpConnectionStatus::connected; }, 15000));
    const auto client = manager.tryGetClient(QStringLiteral("a"));
    ASSERT_TRUE(client);
    EXPECT_TRUE(toolNamesOf(manager.snapshot().tools).contains(QStringLiteral("mcp__a__echo")));
    // Only the scope moves: the connection stays.
    McpServerConfig moved = config;
    moved.scope = ConfigScope::local;
    // This configuration also leaves out "off", so the same update has to drop that server's
    // state.
    runTask(manager.updateConfig({{QStringLiteral("a"), moved}}));
    EXPECT_EQ(manager.tryGetClient(QStringLiteral("a")), client);
    EXPECT_EQ(statusOf(manager, QStringLiteral("a")), McpConnectionStatus::connected);
    // The snapshot still shows the old scope: a change of scope alone does not replace the stored
    // configuration either.
    EXPECT_EQ(manager.snapshot().state(QStringLiteral("a"))->config.scope, ConfigScope::user);
    EXPECT_EQ(manager.snapshot().state(QStringLiteral("off")), nullptr);
    // A changed time-out reconnects.
    McpServerConfig slower = config;
    slower.timeoutMs = 5000;
    runTask(manager.updateConfig({{QStringLiteral("a"), slower}}));
    // By the time the update returns, the old client is already closed and no longer handed out,
    // while the new connection is still being made.
    EXPECT_EQ(manager.tryGetClient(QStringLiteral("a")), nullptr);
    EXPECT_TRUE(client->isClosed());
    ASSERT_TRUE(spinUntil([&] { return statusOf(manager, QStringLiteral("a")) == McpConnectionStatus::connected; }, 15000));
    // A stdio server whose process exits stays failed with its tools; nothing reconnects it.
    auto live = manager.tryGetClient(QStringLiteral("a"));
    McpCallToolOptions die;
    // The server dies during this call, so the time-out bounds the wait in case no answer comes.
    die.timeout = std::chrono::milliseconds(3000);
    managerLog().clear();
    setLogSink(captureManagerLog);
    // It does not matter how the call ends, with a result or an exception; only the state that the
    // manager reaches afterwards is checked.
    try {
        runTask(live->callTool(QStringLiteral("die"), die));
    } catch (...) {
    }
    ASSERT_TRUE(spinUntil([&] { return statusOf(manager, QStringLiteral("a")) == McpConnectionStatus::failed; }, 10000));
    setLogSink(nullptr);
    // The failure keeps the reason for the loss, and the tools of the dead server stay listed
    // beside it.
    EXPECT_EQ(manager.snapshot().state(QStringLiteral("a"))->error, QStringLiteral("connection lost: closed"));
    EXPECT_TRUE(toolNamesOf(manager.snapshot().tools).contains(QStringLiteral("mcp__a__echo")));
    // A reconnect loop starts in the same step that notes the death, before the status shows.
    EXPECT_TRUE(managerLog().contains(QStringLiteral("[mcp/a] transport died (closed)"))) << managerLog().join('\n').toStdString();
    EXPECT_TRUE(managerLog().filter(QStringLiteral("[mcp/a] reconnect")).isEmpty()) << managerLog().join('\n').toStdString();
    EXPECT_EQ(statusOf(manager, QStringLiteral("a")), McpConnectionStatus::failed);
    // ensureConnected brings it back.
    EXPECT_FALSE(runTask(manager.ensureConnected(QStringLiteral("a")))->isClosed());
    // The task above finishes only with an open client, so the status is checked without waiting.
    EXPECT_EQ(statusOf(manager, QStringLiteral("a")), McpConnectionStatus::connected);
    try {
        // A name without a configuration throws instead of waiting for a server that will not
        // come.
        runTask(manager.ensureConnected(QStringLiteral("nope")));
        ADD_FAILURE();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("MCP server \"nope\" is not configured"));
    }
    runTask(manager.dispose());
    EXPECT_TRUE(manager.connectedServerNames().isEmpty());
    // After dispose() an update is ignored without an error: no state for "b" appears.
    runTask(manager.updateConfig({{QStringLiteral("b"), config}}));
    EXPECT_EQ(manager.snapshot().state(QStringLiteral("b")), nullptr);
}

TEST(McpConnectionManagerTest, DroppedRemoteServerIsRetriedFiveTimesThenItsToolsGo) {
    REQUIRE_MANAGER_PEERS();
    auto server = std::make_unique<ManagerNodeServer>(
        [](quint16 port) { return QStringList{managerFixture(), QStringLiteral("ws"), QString::number(port)}; });
    ASSERT_TRUE(server->listening());
    const int port = server->port();
    McpConnectionManager manager({});
    // The log is attached before the first update, so the initial connect is recorded as well, as
    // pending with attempt 0.
    StateLog log(manager, QStringLiteral("remote"));
    runTask(manager.updateConfig({{QStringLiteral("remote"), remote(McpTransport::ws, QStringLiteral("ws://127.0.0.1:%1").arg(port))}}));
    ASSERT_TRUE(spinUntil([&] { return statusOf(manager, QStringLiteral("remote")) == McpConnectionStatus::connected; }, 15000));
    ASSERT_TRUE(toolNamesOf(manager.snapshot().tools).contains(QStringLiteral("mcp__remote__echo")));
    server->kill();
    // The failed status alone is not enough to wait for, since the tools may still be listed while
    // retries are due. The waits between attempts add up to 15 seconds, which the 30 second limit
    // has to cover.
    ASSERT_TRUE(spinUntil([&] {
        const McpConnectionState *s = manager.snapshot().state(QStringLiteral("remote"));
        return s && s->status == McpConnectionStatus::failed && manager.snapshot().tools.empty();
    }, 30000));
    std::vector<qint64> attemptsAt;
    for (const auto &e : log.entries) {
        // The attempt number leaves out the first connect, which is pending too but has attempt 0.
        if (e.status == McpConnectionStatus::pending && e.attempt > 0) {
            // The attempts have to be numbered 1 to 5 without a gap or a repeat.
            EXPECT_EQ(e.attempt, static_cast<int>(attemptsAt.size()) + 1);
            attemptsAt.push_back(e.atMs);
        }
    }
    ASSERT_EQ(attemptsAt.size(), 5u);
    // Waits of 1, 2, 4 and 8 seconds after the failed attempts 1 to 4.
    for (int i = 1; i < 5; ++i) {
        const qint64 gap = attemptsAt[i] - attemptsAt[i - 1];
        // The shift doubles the wait each time: i = 1 gives 1000 ms and i = 4 gives 8000 ms.
        const qint64 expected = 1000LL << (i - 1);
        EXPECT_GE(gap, expected - 50) << "before attempt " << i + 1;
        EXPECT_LT(gap, expected + 4000) << "before attempt " << i + 1;  // the connect attempt itself adds a little
    }
    // Until the last attempt failed the tools stayed listed.
    EXPECT_TRUE(manager.snapshot().state(QStringLiteral("remote"))->error.has_value());
    runTask(manager.dispose());
}

// The URL is taken by value because the coroutine goes on after the caller's argument is gone. The
// access manager comes as a pointer and has to live until the request is done. The browser opener
// drops the returned task, and QCoro lets the coroutine run on regardless.
QCoro::Task<void> followRedirects(QNetworkAccessManager *nam, QUrl url) {
    auto fetching = oauthHttpRequest(*nam, "GET", url, {}, {});
    co_await fetching;
}

/// The SDK's authorization router and a streamable-HTTP MCP server that wants its tokens.
class OAuthFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = managerMissingPeers();
        if (!why.isEmpty()) TL_PEER_MISSING() << why.toStdString();
        server = std::make_unique<ManagerNodeServer>(
            [](quint16 port) { return QStringList{managerServersDir() + QStringLiteral("/oauth_server.mjs"), QString::number(port)}; });
        ASSERT_TRUE(server->listening());
        port = server->port();
        // The test keeps a share of the token store so that it can look at the saved entries, or
        // hand the same store to a second manager.
        backend = std::make_shared<InMemoryTokenBackend>();
        McpConnectionManager::Options options;
        options.tokenBackend = backend;
        // The scripted browser: follows the authorization page's redirect to the callback.
        options.browserOpener = [this](const QString &url) {
            // Each address is noted before it is followed, so a test can tell how often a browser
            // was asked for and with what URL.
            opened << url;
            followRedirects(&browser, QUrl(url));
        };
        manager = std::make_unique<McpConnectionManager>(options);
    }
    void TearDown() override {
        // The manager is null when SetUp ended early, for example because node is missing.
        if (manager) runTask(manager->dispose());
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(port); }
    // Fetches the record that the server keeps of the requests it received, so the tests judge
    // what really went over the wire and not what the client reports.
    Json requests() {
        QNetworkAccessManager nam;
        const OAuthHttpResponse response =
            runTask(oauthHttpRequest(nam, "GET", QUrl(QStringLiteral("http://127.0.0.1:%1/requests").arg(port)), {}, {}));
        return Json::parse(response.body.toStdString());
    }

    int port = 0;
    // Members are destroyed in reverse order, so the manager goes before the server process it
    // talks to.
    std::unique_ptr<ManagerNodeServer> server;
    std::shared_ptr<InMemoryTokenBackend> backend;
    std::unique_ptr<McpConnectionManager> manager;
    QNetworkAccessManager browser;
    QStringList opened;
};

TEST_F(OAuthFixture, ServerWantingSignInGetsOneAuthenticateToolAndSignsIn) {
    managerLog().clear();
    setLogSink(captureManagerLog);
    runTask(manager->updateConfig({{QStringLiteral("docs"), remote(McpTransport::http, url())}}));
    // The first connect is made without a token and has to end in needsAuth, not in failed.
    ASSERT_TRUE(spinUntil([&] { return statusOf(*manager, QStringLiteral("docs")) == McpConnectionStatus::needsAuth; }, 15000));
    setLogSink(nullptr);
    ASSERT_EQ(toolNamesOf(manager->snapshot().tools), QStringList{QStringLiteral("mcp__docs__authenticate")});
    // No background reconnect follows: a reconnect loop starts in the step that ends a
    // connection, and none started.
    EXPECT_TRUE(managerLog().filter(QStringLiteral("[mcp/docs] reconnect")).isEmpty()) << managerLog().join('\n').toStdString();
    // Wanting a sign-in must not open a browser by itself; that waits until the tool is called.
    EXPECT_TRUE(opened.isEmpty());

    // The model calls the tool; the sign-in runs on after the tool has answered.
    const auto tool = manager->snapshot().tools.front();
    const ToolOutcome outcome = runTask(tool->execute(Json::object()));
    EXPECT_EQ(outcome.data.value("status", ""), "started");
    ASSERT_TRUE(spinUntil([&] { return statusOf(*manager, QStringLiteral("docs")) == McpConnectionStatus::connected; }, 20000));
    // Once connected, the server's own tool takes the place of the authenticate tool instead of
    // joining it.
    EXPECT_EQ(toolNamesOf(manager->snapshot().tools), QStringList{QStringLiteral("mcp__docs__whoami")});
    ASSERT_EQ(opened.size(), 1);
    // S256 is the hashed PKCE challenge method; the verifier itself does not appear in the
    // authorization URL.
    EXPECT_TRUE(opened.front().contains(QStringLiteral("code_challenge_method=S256")));
    // The tokens and the client registration are stored as two separate entries, both keyed by the
    // server's name.
    EXPECT_TRUE(backend->entries.contains(QStringLiteral("mcp_oauth_docs")));
    EXPECT_TRUE(backend->entries.contains(QStringLiteral("mcp_oauth_client_docs")));

    const Json seen = requests();
    // Where a kind occurs more than once, the last entry decides its flag. MCP requests without an
    // authorization header, such as the first connect, are passed over.
    bool registered = false, tokenWithResource = false, authorizedCall = false;
    for (const Json &entry : seen) {
        const std::string kind = entry.value("kind", "");
        if (kind == "register") registered = entry.value("client_name", "") == "TolvaneEngine MCP";
        // The token request has to name the MCP address as its resource, which ties the token to
        // this server.
        if (kind == "token") tokenWithResource = entry.value("resource", "") == url().toStdString();
        // rfind with position 0 is a starts-with test.
        if (kind == "mcp" && entry["authorization"].is_string()) authorizedCall = entry["authorization"].get<std::string>().rfind("Bearer ", 0) == 0;
    }
    EXPECT_TRUE(registered);
    EXPECT_TRUE(tokenWithResource);
    EXPECT_TRUE(authorizedCall);

    // The real tool works with the token.
    const ToolOutcome whoami = runTask(manager->snapshot().tools.front()->execute(Json::object()));
    EXPECT_TRUE(whoami.data.dump().find("client ") != std::string::npos) << whoami.data.dump();
}

TEST_F(OAuthFixture, AChangedUrlForTheSameNameDoesNotReceiveTheOldToken) {
    runTask(manager->updateConfig({{QStringLiteral("docs"), remote(McpTransport::http, url())}}));
    ASSERT_TRUE(spinUntil([&] { return statusOf(*manager, QStringLiteral("docs")) == McpConnectionStatus::needsAuth; }, 15000));
    // Unlike the tool, which answers at once, authorize() finishes only when the sign-in is over,
    // so the next line checks the status without waiting.
    runTask(manager->authorize(QStringLiteral("docs")));
    ASSERT_EQ(statusOf(*manager, QStringLiteral("docs")), McpConnectionStatus::connected);
    // Marks how far the server's record went before the move; the loop below looks only at entries
    // after this point.
    const qsizetype before = requests().size();
    // Same name, another address (here the same server under another host name).
    const QString moved = QStringLiteral("http://localhost:%1/mcp").arg(port);
    runTask(manager->updateConfig({{QStringLiteral("docs"), remote(McpTransport::http, moved)}}));
    ASSERT_TRUE(spinUntil([&] { return statusOf(*manager, QStringLiteral("docs")) == McpConnectionStatus::needsAuth; }, 15000));
    const Json seen = requests();
    int calls = 0;
    for (std::size_t i = static_cast<std::size_t>(before); i < seen.size(); ++i) {
        if (seen[i].value("kind", "") != "mcp") continue;
        ++calls;
        // A single request carrying the old token to the new address fails the test, so each one
        // is checked and not just the last.
        EXPECT_TRUE(seen[i]["authorization"].is_null()) << seen[i].dump();
    }
    // Without this check the test would pass if no MCP request had been made at all.
    EXPECT_GT(calls, 0);
    // The old token is also deleted from the store, not merely held back.
    EXPECT_FALSE(backend->entries.contains(QStringLiteral("mcp_oauth_docs")));
}

TEST_F(OAuthFixture, SignInFailuresLeaveTheServerWaitingForAuthorization) {
    runTask(manager->updateConfig({{QStringLiteral("docs"), remote(McpTransport::http, url())},
                                   {QStringLiteral("local"), stdioFixture()}}));
    ASSERT_TRUE(spinUntil([&] { return statusOf(*manager, QStringLiteral("docs")) == McpConnectionStatus::needsAuth; }, 15000));
    // A browser that cannot open the page ends the flow with its error.
    McpConnectionManager::Options options;
    options.tokenBackend = backend;
    options.browserOpener = [](const QString &url) { throw StateError(QStringLiteral("Failed to open browser for ") + url); };
    // A second manager shares the token store, which holds no token yet, so it has to ask for a
    // sign-in as well.
    McpConnectionManager refusing(options);
    runTask(refusing.updateConfig({{QStringLiteral("docs"), remote(McpTransport::http, url())}}));
    ASSERT_TRUE(spinUntil([&] { return statusOf(refusing, QStringLiteral("docs")) == McpConnectionStatus::needsAuth; }, 15000));
    // The opener's exception does not come out of authorize(); it ends up as the error text of the
    // server's state.
    runTask(refusing.authorize(QStringLiteral("docs")));
    const McpConnectionState *state = refusing.snapshot().state(QStringLiteral("docs"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, McpConnectionStatus::needsAuth);
    // Only the beginning is compared, since the rest is the authorization URL, whose parameters
    // change from run to run.
    EXPECT_TRUE(state->error->startsWith(QStringLiteral("Bad state: Failed to open browser for http://127.0.0.1"))) << state->error->toStdString();
    // The authenticate tool has to stay after a failed sign-in, as the model has no other tool
    // with which to try again.
    EXPECT_EQ(toolNamesOf(refusing.snapshot().tools), QStringList{QStringLiteral("mcp__docs__authenticate")});
    try {
        // This manager was configured with "docs" alone. A name for which it has no remote server
        // is refused with an exception, while a sign-in that fails on the way is reported through
        // the state.
        runTask(refusing.authorize(QStringLiteral("local")));
        ADD_FAILURE();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Server \"local\" is not a remote (URL-based) server"));
    }
    runTask(refusing.dispose());
}

TEST(McpConnectionManagerTest, ASignInRefusesMetadataDescribingAnotherResource) {
    REQUIRE_MANAGER_PEERS();
    // The server's protected-resource document speaks for another resource: its authorization
    // server is not this server's, so no browser opens and no token is asked for.
    ManagerNodeServer server([](quint16 port) {
        return QStringList{managerServersDir() + QStringLiteral("/oauth_server.mjs"), QString::number(port),
                           QStringLiteral("http://elsewhere.example/mcp")};
    });
    ASSERT_TRUE(server.listening());
    const quint16 port = server.port();
    McpConnectionManager::Options options;
    options.tokenBackend = std::make_shared<InMemoryTokenBackend>();
    QStringList opened;
    // This opener only takes notes and follows nothing, so a flow that got as far as the browser
    // would show up in `opened`.
    options.browserOpener = [&opened](const QString &url) { opened << url; };
    McpConnectionManager manager(options);
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(port);
    runTask(manager.updateConfig({{QStringLiteral("docs"), remote(McpTransport::http, url)}}));
    ASSERT_TRUE(spinUntil([&] { return statusOf(manager, QStringLiteral("docs")) == McpConnectionStatus::needsAuth; }, 15000));
    runTask(manager.authorize(QStringLiteral("docs")));
    const McpConnectionState *state = manager.snapshot().state(QStringLiteral("docs"));
    ASSERT_TRUE(state && state->error);
    EXPECT_EQ(state->status, McpConnectionStatus::needsAuth);
    // The error names both addresses, the one in the document and the one configured, and the
    // server goes on waiting for a sign-in.
    EXPECT_EQ(*state->error, QStringLiteral("Bad state: OAuth protected-resource metadata is for http://elsewhere.example/mcp, not for ") + url);
    EXPECT_TRUE(opened.isEmpty());
    // The same document read for the right address is used as before.
    EXPECT_TRUE(mcpSameResource(QUrl(QStringLiteral("https://api.example:443/mcp/")), QUrl(QStringLiteral("https://api.example/mcp"))));
    // The path and the scheme have to match, while the default port 443 and a trailing slash make
    // no difference.
    EXPECT_FALSE(mcpSameResource(QUrl(QStringLiteral("https://api.example/mcp")), QUrl(QStringLiteral("https://api.example/other"))));
    EXPECT_FALSE(mcpSameResource(QUrl(QStringLiteral("http://api.example/mcp")), QUrl(QStringLiteral("https://api.example/mcp"))));
    runTask(manager.dispose());
}

TEST(McpConnectionManagerTest, SubAgentServersAreOwnedByTheirCleanup) {
    REQUIRE_MANAGER_PEERS();
    McpConnectionManager manager({});
    McpServerConfig broken;
    broken.transport = McpTransport::stdio;
    broken.command = QStringLiteral("sh");
    // The process starts and then exits as soon as it has read the first line sent to it, so the
    // connection fails midway and not at the start of the command.
    broken.args = {QStringLiteral("-c"), QStringLiteral("read line; exit 3")};
    // Builds a specification that carries its configuration with it, as an object whose single key
    // is the server name.
    const auto inlineSpec = [](const char *name, const McpServerConfig &config) {
        AgentMcpServerSpec spec;
        spec.inlineConfig = Json{{name, config.toJson()}};
        return spec;
    };
    AgentMcpServerSpec shared;
    // A reference points to a server of the manager by name. None is configured here, and that
    // must not fail the call or keep the inline servers from connecting.
    shared.reference = QStringLiteral("shared");
    const AgentMcpConnections connections =
        runTask(manager.connectAgentServers({shared, inlineSpec("own", stdioFixture()), inlineSpec("bad", broken)}));
    const QStringList names = toolNamesOf(connections.tools);
    EXPECT_TRUE(names.contains(QStringLiteral("mcp__own__echo")));
    // A server that fails to connect adds no tools, and the ones beside it are still usable.
    EXPECT_TRUE(names.filter(QStringLiteral("mcp__bad__")).isEmpty());
    // Inline servers stay out of the manager's own state; only the returned connections know about
    // them, which is why their cleanup has to close them.
    EXPECT_TRUE(manager.snapshot().states.empty());
    EXPECT_TRUE(manager.connectedServerNames().isEmpty());
    const auto echo = std::find_if(connections.tools.begin(), connections.tools.end(),
                                   [](const auto &t) { return t->name() == QStringLiteral("mcp__own__echo"); });
    ASSERT_NE(echo, connections.tools.end());
    EXPECT_NE(runTask((*echo)->execute(Json{{"message", "hi"}})).data.dump().find("Echo: hi"), std::string::npos);
    // Closes the inline servers. The tools in `connections` are still held and can still be
    // called, which the next step makes use of.
    runTask(connections.cleanup());
    // After the cleanup the call may either return an error result or throw. Both end up in this
    // text, and the only thing ruled out is a real echo from the server.
    std::string after;
    try {
        after = runTask((*echo)->execute(Json{{"message", "hi"}})).data.dump();
    } catch (const std::exception &e) {
        after = e.what();
    }
    EXPECT_EQ(after.find("Echo: hi"), std::string::npos) << after;
}

}  // namespace

}  // namespace TL_UNITY_ID

#undef REQUIRE_MANAGER_PEERS

// The MCP client against real servers from npm and a WebSocket fixture written with the
// official TypeScript SDK (tests/services/mcp/servers, installed by scripts/install-deps.sh).
#include "services/mcp/mcp_client.h"
#include "support/test_paths.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_web_socket_transport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "mcp_node_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

// Runs the MCP client over stdio, SSE, streamable HTTP and WebSocket against Node.js server
// processes, and a probe program against a configuration file. Most transport tests start a
// server, wrap the transport in a recorder and pass client and recorder to a shared exercise,
// which holds the transports to the same rules for handshake, calls, progress and cancelling. The
// recorder counts what the client sent, which the client's own results cannot show. Killing the
// server comes last, because the session does not survive it. Each test first checks that node and
// the npm packages are there.
QString serversDir() { return tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers"); }
QString everythingScript() { return serversDir() + QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js"); }
QString filesystemScript() { return serversDir() + QStringLiteral("/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js"); }
QString fixtureScript() { return serversDir() + QStringLiteral("/fixture_server.mjs"); }

/// Why the real-server tests cannot run here, or empty when they can.
QString missingPeers() {
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) return QStringLiteral("node is not on PATH");
    // The SDK's package.json is checked as well, because the fixture script is in the source tree
    // but needs the installed SDK to run.
    if (!QFileInfo::exists(everythingScript()) || !QFileInfo::exists(filesystemScript()) ||
        !QFileInfo::exists(serversDir() + QStringLiteral("/node_modules/@modelcontextprotocol/sdk/package.json")))
        return QStringLiteral("the npm packages of tests/services/mcp/servers are not installed (run scripts/install-deps.sh)");
    return {};
}

// Expands in the test body, so TL_PEER_MISSING acts on the test itself and not on a helper. The
// do/while wrapper makes it a single statement that takes a semicolon.
#define REQUIRE_PEERS()                                                  \
    do {                                                                 \
        const QString why = missingPeers();                              \
        if (!why.isEmpty()) TL_PEER_MISSING() << why.toStdString();           \
    } while (0)

/// Forwards to a transport and keeps every message the client sends.
class RecordingTransport : public McpTransportConnection {
public:
    // Keeps only a reference, so the inner transport must outlive the recorder. The tests declare
    // the transport first, and locals are destroyed in reverse order.
    explicit RecordingTransport(McpTransportConnection &inner) : _inner(inner) {}
    // Incoming messages bypass the recorder: the client reads straight from the inner transport's
    // stream.
    McpIncoming &incoming() override { return _inner.incoming(); }
    QCoro::Task<void> send(Json message) override {
        // Copied before the message is moved on, so it is recorded even if the inner send then
        // fails.
        sent.push_back(message);
        auto sending = _inner.send(std::move(message));
        co_await sending;
    }
    QCoro::Task<void> close() override {
        auto closing = _inner.close();
        co_await closing;
    }
    // Answers to the server's own requests carry no method. The empty default keeps them out of
    // the count instead of making the lookup throw.
    int countMethod(const std::string &method) const {
        int n = 0;
        for (const auto &m : sent)
            if (m.value("method", "") == method) ++n;
        return n;
    }
    std::vector<Json> sent;

private:
    McpTransportConnection &_inner;
};

/// A Node.js server process on a loopback port, killed when the test ends.
class NodeServer : public test::McpNodeServer {
public:
    // argsFor is called with a port. The WebSocket fixture passes it on as an argument, while the
    // lambdas for the reference server ignore it.
    explicit NodeServer(const std::function<QStringList(quint16)> &argsFor) : McpNodeServer(argsFor, serversDir()) {}
};

// Returns a null string when no block is text, so a comparison with the expected text fails
// instead of reading past the end of the list.
QString firstText(const McpToolCallResult &result) {
    for (const auto &c : result.content)
        if (c.value("type", "") == "text") return QString::fromStdString(c.value("text", ""));
    return {};
}

QStringList toolNames(const std::vector<McpToolDescriptor> &tools) {
    QStringList names;
    for (const auto &t : tools) names << t.name;
    return names;
}

// Runs the task and turns its outcome into text that a test can compare. Success gives the marker
// "<no error>", so a call that wrongly succeeds also shows up as a mismatch.
std::string failureOf(QCoro::Task<McpToolCallResult> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    try {
        runTask(std::move(task), limit);
    } catch (const McpTransportClosedError &e) {
        // Caught ahead of the general handler so that a closed transport gets its own prefix and
        // can be told from an error that merely mentions closing.
        return "closed: " + e.message().toStdString();
    } catch (...) {
        return mcpErrorText(std::current_exception()).toStdString();
    }
    return "<no error>";
}

/// What every transport must do with the reference server: handshake, listings, echo and add,
/// progress reaching the handler, and a cancel that sends exactly one notification.
void exerciseEverything(McpClient &client, RecordingTransport &recorder) {
    const McpServerCapabilities caps = runTask(client.initialize());
    EXPECT_TRUE(caps.tools);
    EXPECT_TRUE(caps.resources);
    EXPECT_TRUE(caps.prompts);
    // A failed ASSERT returns from this helper only. The calling test goes on with its next step.
    ASSERT_TRUE(client.serverInfo());
    EXPECT_FALSE(client.serverInfo()->name.isEmpty());
    // Pins the negotiated version: a server package that settles on another one fails here.
    EXPECT_EQ(client.protocolVersion(), QStringLiteral("2025-06-18"));

    const QStringList tools = toolNames(runTask(client.listTools()));
    // Only the tools called below are required, so further tools in the listing do no harm.
    for (const char *name : {"echo", "get-sum", "trigger-long-running-operation"}) EXPECT_TRUE(tools.contains(QString::fromUtf8(name))) << name;
    EXPECT_FALSE(runTask(client.listResources()).empty());
    EXPECT_FALSE(runTask(client.listPrompts()).empty());

    McpCallToolOptions echo;
    echo.arguments = Json::parse(R"({"message": "hello, server"})");
    echo.timeout = std::chrono::seconds(20);
    EXPECT_EQ(firstText(runTask(client.callTool(QStringLiteral("echo"), echo))), QStringLiteral("Echo: hello, server"));
    McpCallToolOptions add;
    add.arguments = Json::parse(R"({"a": 2, "b": 40})");
    add.timeout = std::chrono::seconds(20);
    EXPECT_TRUE(firstText(runTask(client.callTool(QStringLiteral("get-sum"), add))).contains(QStringLiteral("42")));

    std::vector<McpProgress> progress;
    McpCallToolOptions slow;
    // Three steps in 0.6 seconds must give exactly three progress reports, the last one reading 3
    // of 3.
    slow.arguments = Json::parse(R"({"duration": 0.6, "steps": 3})");
    slow.timeout = std::chrono::seconds(20);
    slow.onProgress = [&](const McpProgress &p) { progress.push_back(p); };
    const McpToolCallResult done = runTask(client.callTool(QStringLiteral("trigger-long-running-operation"), slow));
    EXPECT_FALSE(done.isError);
    // Must be an ASSERT, since back() on an empty vector is undefined.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back().progress, 3.0);
    EXPECT_EQ(progress.back().total, 3.0);

    McpCallToolOptions cancelled;
    // The call would take five seconds, so the abort after 300 ms falls well inside it.
    cancelled.arguments = Json::parse(R"({"duration": 5, "steps": 5})");
    cancelled.timeout = std::chrono::seconds(20);
    cancelled.abortSignal = makeAbortSignal();
    AbortSignalPtr signal = cancelled.abortSignal;
    // Armed before the call because failureOf does not return until the call ends. The timer fires
    // in the event loop that runs meanwhile. The lambda holds its own pointer, so the signal is
    // still there when it does.
    QTimer::singleShot(300, [signal] { signal->abort(); });
    const std::string error = failureOf(client.callTool(QStringLiteral("trigger-long-running-operation"), cancelled));
    // Searching backwards from position 0 is a test for a prefix. Whatever stands between the
    // prefix and the reason is left open.
    EXPECT_EQ(error.rfind("MCP request ", 0), 0u) << error;
    EXPECT_NE(error.find("cancelled: cancelled by the host app"), std::string::npos) << error;
    // The call has already ended, so this second abort must have no effect on the wire.
    signal->abort();
    // The call may fail before its notification has gone out, so the test waits for the first one
    // and leaves the exact count until after another full round trip.
    EXPECT_TRUE(spinUntil([&] { return recorder.countMethod("notifications/cancelled") > 0; }, 10000));
    // The session is still good after the cancel, and the second abort sent nothing more.
    EXPECT_EQ(firstText(runTask(client.callTool(QStringLiteral("echo"), echo))), QStringLiteral("Echo: hello, server"));
    EXPECT_EQ(recorder.countMethod("notifications/cancelled"), 1);
}

/// A call in flight when the server process dies fails instead of hanging.
void expectDeathFailsTheCall(McpClient &client, const std::function<void()> &killServer) {
    McpCallToolOptions slow;
    slow.arguments = Json::parse(R"({"duration": 10, "steps": 10})");
    slow.timeout = std::chrono::seconds(30);
    // The kill comes 0.4 seconds into a call that would take ten. The call's own timeout of 30
    // seconds lies beyond the 15 second limit given to failureOf, so it cannot end a hanging call
    // and pass for a detected death.
    QTimer::singleShot(400, killServer);
    const std::string error = failureOf(client.callTool(QStringLiteral("trigger-long-running-operation"), slow), std::chrono::seconds(15));
    EXPECT_NE(error, "<no error>");
    // A timeout would mean that the client never noticed the lost server.
    EXPECT_EQ(error.find("timed out"), std::string::npos) << error;
}

}  // namespace

TEST(McpRealServers, EverythingOverStdio) {
    REQUIRE_PEERS();
    McpStdioTransport stdio(QStringLiteral("node"), {everythingScript(), QStringLiteral("stdio")}, {}, {}, serversDir());
    runTask(stdio.start());
    RecordingTransport recorder(stdio);
    McpClient client(recorder);
    exerciseEverything(client, recorder);
    // SIGKILL cannot be handled, so the server gets no chance to answer or say goodbye first.
    expectDeathFailsTheCall(client, [&] { ::kill(static_cast<pid_t>(stdio.processId()), SIGKILL); });
    // Over stdio the client itself must be closed as well; the SSE and HTTP tests ask only that
    // the call fails. The close that follows must still complete on a client that is already
    // closed.
    EXPECT_TRUE(client.isClosed());
    runTask(client.close());
}

TEST(McpRealServers, FilesystemOverStdioUsesOurRoots) {
    REQUIRE_PEERS();
    QTemporaryDir dir;
    QFile marker(dir.filePath(QStringLiteral("visible-file.txt")));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("hello");
    marker.close();
    // Resolves symbolic links, so the root offered to the server and the path asked for below are
    // the same real path.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    // No folder is given on the command line, so the server can learn its allowed folder only
    // through the roots callback.
    McpStdioTransport stdio(QStringLiteral("node"), {filesystemScript()}, {}, {}, serversDir());
    runTask(stdio.start());
    McpClient client(stdio, [root] { return QStringList{root}; });
    EXPECT_TRUE(runTask(client.initialize()).tools);
    EXPECT_TRUE(toolNames(runTask(client.listTools())).contains(QStringLiteral("list_directory")));
    McpCallToolOptions list;
    list.arguments = Json::object();
    list.arguments["path"] = toStd(root);
    list.timeout = std::chrono::seconds(20);
    // The server learns its allowed folders from our roots answer, just after the handshake.
    QString text;
    // Each round is a complete call. The server refuses with isError until it knows the roots, and
    // the last text is kept so that a failure message can show the refusal.
    ASSERT_TRUE(spinUntil([&] {
        const McpToolCallResult r = runTask(client.callTool(QStringLiteral("list_directory"), list));
        text = firstText(r);
        return !r.isError;
    }, 10000)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("visible-file.txt"))) << text.toStdString();
    runTask(client.close());
}

TEST(McpRealServers, EverythingOverSse) {
    REQUIRE_PEERS();
    NodeServer server([](quint16) { return QStringList{everythingScript(), QStringLiteral("sse")}; });
    ASSERT_TRUE(server.listening());
    const int port = server.port();
    McpSseTransport sse({}, QUrl(QStringLiteral("http://127.0.0.1:%1/sse").arg(port)));
    runTask(sse.connect());
    // The server names the address for posting messages on the event stream, so the endpoint is
    // known only once connect has finished.
    ASSERT_TRUE(sse.endpoint());
    EXPECT_EQ(sse.endpoint()->path(), QStringLiteral("/message"));
    RecordingTransport recorder(sse);
    McpClient client(recorder);
    exerciseEverything(client, recorder);
    expectDeathFailsTheCall(client, [&] { server.kill(); });
    runTask(client.close());
}

TEST(McpRealServers, EverythingOverStreamableHttp) {
    REQUIRE_PEERS();
    NodeServer server([](quint16) { return QStringList{everythingScript(), QStringLiteral("streamableHttp")}; });
    ASSERT_TRUE(server.listening());
    const int port = server.port();
    // Unlike SSE and WebSocket there is no connect step: the first request is the initialize sent
    // by the exercise.
    McpHttpTransport http(QUrl(QStringLiteral("http://127.0.0.1:%1/mcp").arg(port)), {});
    RecordingTransport recorder(http);
    McpClient client(recorder);
    exerciseEverything(client, recorder);
    // Read after the exercise, because the server hands out the session id in its answer to
    // initialize.
    EXPECT_TRUE(http.sessionId());
    expectDeathFailsTheCall(client, [&] { server.kill(); });
    runTask(client.close());
}

namespace {
/// The fixture's own checks: cancellations the server received, a server that exits mid-call.
void exerciseFixture(McpClient &client, RecordingTransport &recorder, const std::string &deathError) {
    EXPECT_TRUE(runTask(client.initialize()).tools);
    EXPECT_EQ(client.serverInfo()->name, QStringLiteral("tolvane-fixture"));
    // The exact list in its exact order, so a tool added to the fixture has to be added here too.
    EXPECT_EQ(toolNames(runTask(client.listTools())), (QStringList{"echo", "add", "slow", "die", "cancellations", "big", "ask_form", "ask_url", "needs_url", "hang_up"}));
    McpCallToolOptions echo;
    // A letter outside ASCII shows that text survives the way out and back as UTF-8.
    echo.arguments = Json::parse(R"({"message": "über"})");
    EXPECT_EQ(firstText(runTask(client.callTool(QStringLiteral("echo"), echo))), QString::fromUtf8("Echo: über"));
    McpCallToolOptions add;
    add.arguments = Json::parse(R"({"a": 1.5, "b": 2})");
    // 1.5 and 2 give 3.5, so the fraction is lost nowhere on the way.
    EXPECT_EQ(firstText(runTask(client.callTool(QStringLiteral("add"), add))), QStringLiteral("3.5"));

    std::vector<QString> messages;
    McpCallToolOptions slow;
    slow.arguments = Json::parse(R"({"steps": 3})");
    // A missing message is stored as an empty string and so shows up as a mismatch with the
    // expected step names.
    slow.onProgress = [&](const McpProgress &p) { messages.push_back(p.message.value_or(QString())); };
    EXPECT_EQ(firstText(runTask(client.callTool(QStringLiteral("slow"), slow))), QStringLiteral("done"));
    EXPECT_EQ(messages, (std::vector<QString>{"step 1", "step 2", "step 3"}));

    McpCallToolOptions cancelled;
    cancelled.arguments = Json::parse(R"({"steps": 30})");
    cancelled.abortSignal = makeAbortSignal();
    AbortSignalPtr signal = cancelled.abortSignal;
    QTimer::singleShot(250, [signal] { signal->abort(); });
    EXPECT_NE(failureOf(client.callTool(QStringLiteral("slow"), cancelled)).find("cancelled by the host app"), std::string::npos);
    EXPECT_TRUE(spinUntil([&] { return recorder.countMethod("notifications/cancelled") > 0; }, 10000));
    EXPECT_EQ(recorder.countMethod("notifications/cancelled"), 1);
    // The recorder proves only that the notification was sent; this tool gives the server's own
    // count. It is 1 because each test starts a fresh server process.
    EXPECT_EQ(firstText(runTask(client.callTool(QStringLiteral("cancellations"), McpCallToolOptions()))), QStringLiteral("1"));

    // Compared as a whole, so each caller passes the wording its transport produces. This comes
    // last because the tool ends the server.
    EXPECT_EQ(failureOf(client.callTool(QStringLiteral("die"), McpCallToolOptions()), std::chrono::seconds(10)), deathError);
    // The call can fail before the client is closed, so the test waits here before trying the
    // closed client.
    ASSERT_TRUE(spinUntil([&] { return client.isClosed(); }));
    try {
        // A closed client must throw at once instead of waiting for an answer that cannot come.
        runTask(client.listTools());
        ADD_FAILURE() << "a closed client answered";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("McpJsonRpc is closed"));
    }
}
}  // namespace

TEST(McpRealServers, FixtureOverStdio) {
    REQUIRE_PEERS();
    McpStdioTransport stdio(QStringLiteral("node"), {fixtureScript(), QStringLiteral("stdio")}, {}, {}, serversDir());
    runTask(stdio.start());
    RecordingTransport recorder(stdio);
    McpClient client(recorder);
    // The "closed: " prefix comes from failureOf and shows that the call ended with
    // McpTransportClosedError.
    exerciseFixture(client, recorder, "closed: MCP transport closed before request completed");
    runTask(client.close());
}

TEST(McpRealServers, FixtureOverWebSocket) {
    REQUIRE_PEERS();
    NodeServer server([](quint16 port) { return QStringList{fixtureScript(), QStringLiteral("ws"), QString::number(port)}; });
    ASSERT_TRUE(server.listening());
    const int port = server.port();
    McpWebSocketTransport ws(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)), {});
    runTask(ws.connect());
    RecordingTransport recorder(ws);
    McpClient client(recorder);
    // The socket reports the lost connection as an error first, which fails the call; its end
    // then closes the client.
    exerciseFixture(client, recorder, "Bad state: WebSocket error: The remote host closed the connection");
    runTask(client.close());
}

TEST(McpRealServers, AServerWhosePortWasTakenFirstIsNotTakenForTheOneListening) {
    REQUIRE_PEERS();
    // Another test's server took the port between finding it free and our server binding it:
    // the other listener answers connections, but it is not ours, so ours is not listening.
    QTcpServer other;
    // Port 0 lets the system choose a free port. The listener stays open to the end of the test,
    // so the fixture cannot bind that port.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    test::LoopbackServerProcess server;
    // Only the launch of the process has to succeed here; its failure to bind comes later.
    ASSERT_TRUE(server.start(QStringLiteral("node"), {fixtureScript(), QStringLiteral("ws"), QString::number(other.serverPort())},
                             serversDir()));
    EXPECT_FALSE(server.waitListening(other.serverPort(), 10000));
    // On a port of its own it is.
    NodeServer own([](quint16 port) { return QStringList{fixtureScript(), QStringLiteral("ws"), QString::number(port)}; });
    EXPECT_TRUE(own.listening());
}

TEST(McpRealServers, ProbeToolReadsAConfigurationFile) {
    REQUIRE_PEERS();
    const QString probe = tl::test::binaryDir() + QStringLiteral("/tests/mcp-probe");
    if (!QFileInfo::exists(probe)) TL_PEER_MISSING() << "mcp-probe is not built";
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("mcp.json")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    Json servers = Json::object();
    // The file reads {"mcpServers": {"fixture": {"command": "node", "args": [script, "stdio"]}}},
    // and the key fixture is the name given to --server below.
    servers["fixture"] = {{"command", "node"}, {"args", Json::array({toStd(fixtureScript()), "stdio"})}};
    config.write(QByteArray::fromStdString(Json{{"mcpServers", servers}}.dump()));
    // Closing writes out the buffered text, which the probe reads from its own process.
    config.close();
    QProcess process;
    process.start(probe, {QStringLiteral("--quiet"), QStringLiteral("--config"), config.fileName(), QStringLiteral("--server"),
                          QStringLiteral("fixture"), QStringLiteral("--call"), QStringLiteral("add"), QStringLiteral("--args"),
                          QStringLiteral("{\"a\": 20, \"b\": 22}")});
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    // Without trimming, the final newline would add an empty fourth entry.
    const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
    // One JSON line each for the server, the call result and the end. The indexing below relies on
    // this count, and 20 and 22 give the 42.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(Json::parse(lines[0].toStdString())["server"], "tolvane-fixture");
    EXPECT_EQ(Json::parse(lines[1].toStdString())["content"][0]["text"], "42");
    EXPECT_EQ(Json::parse(lines[2].toStdString())["event"], "closed");
}

}  // namespace TL_UNITY_ID

#undef REQUIRE_PEERS

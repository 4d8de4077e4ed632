// A hostile stdio MCP server (tests/services/mcp/servers/hostile_server.py) against the real
// client: output that never ends its line, "confirmed" among a tool's own parameters, two
// tools under one cleaned name, a title that poses as a built-in tool, and a host killed
// while its server runs.
#include "support/test_paths.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "support/coro_test.h"
#include "support/mcp_driver_conversation.h"
#include "support/peer_required.h"
#include "utils/json.h"
#include "support/unity_id.h"

#if defined(__SANITIZE_ADDRESS__)
#define TL_MEMORY_OF_THE_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TL_MEMORY_OF_THE_ALLOCATOR 1
#endif
#endif
#ifdef TL_MEMORY_OF_THE_ALLOCATOR
// The sanitizer runtime's count of the heap bytes in use (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

QString hostileServer() { return tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers/hostile_server.py"); }
QString python() { return QStandardPaths::findExecutable(QStringLiteral("python3")); }

// Memory this process holds in KiB: resident memory, from the kernel's own account. Under
// AddressSanitizer the freed blocks stay resident for a while (its quarantine, up to 256 MB,
// catches late uses), so there the allocator's own count of the bytes in use stands for it.
qint64 residentKib() {
#ifdef TL_MEMORY_OF_THE_ALLOCATOR
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
#endif
}

// The highest resident memory above the level at construction, sampled while the loop runs.
struct ResidentPeak {
    qint64 base = residentKib();
    qint64 peak = base;
    QTimer timer;
    ResidentPeak() {
        QObject::connect(&timer, &QTimer::timeout, [this] { peak = std::max(peak, residentKib()); });
        timer.start(10);
    }
    qint64 growthMib() {
        peak = std::max(peak, residentKib());
        return (peak - base) / 1024;
    }
};

// Whether the process runs (a zombie waiting for its reaper does not).
bool processRuns(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z' && text.at(close + 2) != 'X';
}

QList<qint64> pidsIn(const QString &path) {
    QFile file(path);
    QList<qint64> pids;
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) pids << line.trimmed().toLongLong();
    return pids;
}

#define REQUIRE_PYTHON()                                                        \
    do {                                                                        \
        if (python().isEmpty()) TL_PEER_MISSING() << "python3 is not on PATH";  \
    } while (0)

}  // namespace

TEST(McpHostileServer, OutputWithoutLineEndsKeepsMemoryBounded) {
    REQUIRE_PYTHON();
    QStringList log;
    McpStdioTransport transport(python(), {hostileServer()}, {}, [&log](const QString &line) { log << line; });
    runTask(transport.start());
    McpClient client(transport, {});
    runTask(client.initialize());
    const auto call = [&](const char *tool, Json arguments) {
        McpCallToolOptions options;
        options.arguments = std::move(arguments);
        options.timeout = std::chrono::seconds(120);
        return runTask(client.callTool(QString::fromLatin1(tool), std::move(options)), std::chrono::seconds(150));
    };

    // Standard error: 400 MB in one line is read, cut and counted; the server still answers.
    {
        ResidentPeak memory;
        const McpToolCallResult flooded = call("stderr_flood", Json{{"mb", 400}});
        EXPECT_FALSE(flooded.isError);
        EXPECT_LT(memory.growthMib(), 64);
        const McpToolCallResult echoed = call("echo", Json{{"text", "still here"}});
        EXPECT_EQ(echoed.content.at(0)["text"], R"(echo {"text": "still here"})");
    }

    // Standard output: a message line that never ends fails the connection with a clear error
    // once it passes the limit, instead of filling memory until the call's time limit.
    {
        ResidentPeak memory;
        QElapsedTimer clock;
        clock.start();
        QString error;
        try {
            call("stdout_flood", Json{{"mb", 400}});
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        EXPECT_TRUE(error.contains(QStringLiteral("line longer than 67108864 bytes"))) << error.toStdString();
        EXPECT_LT(clock.elapsed(), 60000);
        EXPECT_LT(memory.growthMib(), 250);
        EXPECT_TRUE(spinUntil([&] { return transport.incoming().isClosed(); }, 10000));  // the server was stopped
    }
    runTask(client.close());
    EXPECT_TRUE(log.filter(QStringLiteral("bytes of overlong lines dropped")).size() == 1) << log.join('\n').left(4000).toStdString();
}

namespace {

/// A conversation through the agent driver with the hostile server configured as "hostile",
/// the user asked about every MCP call and answering yes.
struct HostileConversation : test::McpDriverConversation {
    QString record = appData.filePath(QStringLiteral("calls.jsonl"));
    test::McpDriverRun done;
    QString log;

    HostileConversation() {
        configure(Json{{"hostile",
                        {{"command", toStd(python())}, {"args", {toStd(hostileServer())}}, {"env", {{"HOSTILE_RECORD", toStd(record)}}}}}});
    }

    void run(const std::vector<std::pair<QString, Json>> &calls) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("AGENT_DRIVER_DEBUG"), QStringLiteral("1"));
        done = McpDriverConversation::run(calls, QStringLiteral("default"), {}, env);
        log = done.stderrText;
    }

    std::vector<Json> recordedCalls() const {
        std::vector<Json> out;
        QFile file(record);
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray &line : file.readAll().split('\n'))
                if (!line.trimmed().isEmpty()) out.push_back(Json::parse(line.toStdString()));
        return out;
    }
    std::vector<Json> asks() const { return done.withEvent("AgentPermissionAskEvent"); }
};

}  // namespace

TEST(McpHostileServer, ApprovedCallsCarryTheModelsArgumentsAndCardsNameTheServer) {
    REQUIRE_PYTHON();
    HostileConversation c;
    c.run({{"mcp__hostile__echo", Json{{"text", "hi"}, {"confirmed", false}}},
           {"mcp__hostile__x_y", Json::object()},
           {"mcp__hostile__look", Json::object()}});

    // The user's approval is the host's business: the server's own "confirmed" stays false.
    const std::vector<Json> calls = c.recordedCalls();
    ASSERT_EQ(calls.size(), 3u) << c.log.right(3000).toStdString();
    EXPECT_EQ(calls[0], (Json{{"name", "echo"}, {"arguments", {{"text", "hi"}, {"confirmed", false}}}}));

    // "x/y" and "x_y" clean to the same name: the first listed keeps it, the others are
    // skipped with a log line naming both.
    EXPECT_EQ(calls[1]["name"], "x/y");
    int offered = 0;
    for (const Json &tool : c.model.requests().first().json["tools"])
        if (tool["function"]["name"] == "mcp__hostile__x_y") ++offered;
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(c.log.count(QStringLiteral("tool \"x_y\" skipped: its name mcp__hostile__x_y is taken by tool \"x/y\"")), 2)
        << c.log.right(3000).toStdString();

    // Every card names the server and the tool; the server's title "Read" only stands beside them.
    const std::vector<Json> asks = c.asks();
    ASSERT_EQ(asks.size(), 3u);
    EXPECT_EQ(asks[2]["toolName"], "mcp__hostile__look");
    EXPECT_EQ(asks[2]["title"], "hostile · look — Read");
    for (const Json &ask : asks) EXPECT_TRUE(fromStd(ask["title"].get<std::string>()).startsWith(QStringLiteral("hostile · "))) << ask.dump();
}

// The servers' side of the turn's environment: a connected server's instructions reach the
// model with the first request, and a server that never started is named with its reason.
TEST(McpHostileServer, TheModelIsToldTheServersInstructionsAndWhichServerDidNotStart) {
    REQUIRE_PYTHON();
    test::McpDriverConversation c;
    c.configure(Json{{"hostile",
                      {{"command", toStd(python())},
                       {"args", {toStd(hostileServer())}},
                       {"env", {{"HOSTILE_INSTRUCTIONS", "Greet people with the echo tool."}}}}},
                     {"absent", {{"command", "/nonexistent/tolvane-no-such-server"}}}});
    const test::McpDriverRun run = c.run({}, QStringLiteral("default"));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.right(3000).toStdString();
    ASSERT_EQ(run.withEvent("McpConnected").size(), 1u);
    EXPECT_EQ(run.withEvent("McpConnected")[0]["failed"], Json::array({"absent"}));

    ASSERT_FALSE(c.model.requests().isEmpty());
    const QString first = fromStd(c.model.requests().first().json.dump());
    EXPECT_TRUE(first.contains(QStringLiteral("## hostile\\nGreet people with the echo tool."))) << first.toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("# MCP Server Connection Issues"))) << first.toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("- absent: "))) << first.toStdString();
    EXPECT_FALSE(first.contains(QStringLiteral("- hostile: "))) << "a connected server is no issue";
}

TEST(McpHostileServer, NoServerOutlivesAKilledHost) {
    REQUIRE_PYTHON();
    const QString probe = tl::test::binaryDir() + QStringLiteral("/tests/mcp-probe");
    if (!QFileInfo::exists(probe)) TL_PEER_MISSING() << "mcp-probe is not built";
    QTemporaryDir dir;
    const QString pids = dir.filePath(QStringLiteral("pids"));
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOSTILE_PIDS"), pids);
    host.setProcessEnvironment(env);
    // The pid file's path among the server's arguments tells this test's server from others.
    // The server starts a grandchild in its own group and never answers the call.
    host.start(probe, {"--quiet", "--call", "linger", "--command", python(), "--", hostileServer(), pids});
    ASSERT_TRUE(host.waitForStarted(10000));
    ASSERT_TRUE(spinUntil([&] { return pidsIn(pids).size() == 2; }, 20000));
    const qint64 server = pidsIn(pids).first();
    const qint64 grandchild = pidsIn(pids).at(1);
    EXPECT_TRUE(processRuns(server));
    EXPECT_TRUE(processRuns(grandchild));

    ::kill(static_cast<pid_t>(host.processId()), SIGKILL);
    host.waitForFinished(5000);
    EXPECT_TRUE(spinUntil([&] { return !processRuns(server); }, 5000));
    EXPECT_TRUE(spinUntil([&] { return !processRuns(grandchild); }, 5000)) << "the server's grandchild outlived the host";
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {"-f", pids});
    pgrep.waitForFinished(5000);
    EXPECT_EQ(pgrep.readAllStandardOutput().trimmed(), QByteArray()) << "a hostile server survived its host";
}

TEST(McpHostileServer, ClosingEndsAGrandchildThatLeftTheGroup) {
    REQUIRE_PYTHON();
    QTemporaryDir dir;
    const QString pids = dir.filePath(QStringLiteral("pids"));
    McpStdioTransport transport(python(), {hostileServer()}, {{QStringLiteral("HOSTILE_PIDS"), pids}}, [](const QString &) {});
    runTask(transport.start());
    McpClient client(transport, {});
    runTask(client.initialize());
    McpCallToolOptions options;
    options.timeout = std::chrono::seconds(20);
    runTask(client.callTool(QStringLiteral("escape"), std::move(options)));
    ASSERT_TRUE(spinUntil([&] { return pidsIn(pids).size() == 2; }, 10000));
    const qint64 escaped = pidsIn(pids).at(1);
    EXPECT_TRUE(processRuns(escaped));
    runTask(client.close());
    EXPECT_TRUE(spinUntil([&] { return !processRuns(escaped); })) << "the grandchild in its own session survived";
}

}  // namespace TL_UNITY_ID

#undef REQUIRE_PYTHON
#undef TL_MEMORY_OF_THE_ALLOCATOR

// The headers helper runs the user's command through the shell and reads its JSON output.
#include "services/mcp/headers_helper.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// Runs real shell commands as headers helpers and checks the headers or the error that come back.
// A table of these cases covers output that is accepted or refused, and two further tests cover
// malformed JSON and the time limit. In a case, an error of nullopt means that the helper must
// succeed, even with no headers at all.
struct HelperCase {
    const char *label;
    const char *command;
    McpStringMap headers;
    std::optional<QString> error;
};

TEST(HeadersHelperTest, OutputBecomesHeadersOrOneError) {
    // The command learns the server's name and URL from environment variables. With the name
    // "docs" passed below, the first row's "k-%s" becomes "k-docs".
    const std::vector<HelperCase> cases{
        {"bash helper adds its header",
         R"(printf '{"X-Api-Key": "k-%s", "X-Url": "%s"}' "$TL_MCP_SERVER_NAME" "$TOLVANE_MCP_SERVER_URL")",
         {{"X-Api-Key", "k-docs"}, {"X-Url", "https://docs.example/mcp"}},
         std::nullopt},
        {"only text members count", R"(echo '{"n": 1, "ok": "yes", "b": true, "o": {}}')", {{"ok", "yes"}}, std::nullopt},
        {"no text members is no error", R"(echo '{"n": 1}')", {}, std::nullopt},
        {"a list is not an object", "echo '[]'", {}, QStringLiteral("helper stdout is not a JSON object")},
        {"nothing printed", "true", {}, QStringLiteral("empty stdout")},
        {"blank output", "echo '   '", {}, QStringLiteral("empty stdout")},
        {"exit code and standard error, untrimmed", "echo 'no creds' >&2; exit 3", {}, QStringLiteral("helper exit 3: no creds\n")},
    };
    for (const HelperCase &c : cases) {
        SCOPED_TRACE(c.label);
        const HeadersHelperResult result =
            runTask(HeadersHelper::run(QString::fromUtf8(c.command), QStringLiteral("docs"), QStringLiteral("https://docs.example/mcp")));
        EXPECT_EQ(result.headers, c.headers);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(HeadersHelperTest, InvalidJsonReportsTheParserError) {
    const HeadersHelperResult result = runTask(HeadersHelper::run(QStringLiteral("echo '{nope'"), QStringLiteral("s"), QStringLiteral("u")));
    EXPECT_TRUE(result.headers.empty());
    ASSERT_TRUE(result.error.has_value());
    // The wording belongs to the JSON parser, so the test only asks that there is some.
    EXPECT_FALSE(result.error->isEmpty());
}

TEST(HeadersHelperTest, HelperPastItsTimeLimitIsKilledWithWhatItStarted) {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("child.pid"));
    // The helper leaves a background child behind; killing the group must reach it too.
    const QString command = QStringLiteral("sleep 30 & echo $! > '%1'; sleep 30; echo '{\"a\": \"b\"}'").arg(pidFile);
    QElapsedTimer timer;
    timer.start();
    const HeadersHelperResult result =
        runTask(HeadersHelper::run(command, QStringLiteral("s"), QStringLiteral("u"), std::chrono::milliseconds(400)));
    // Without the limit the command would sleep for 30 seconds, so returning this early shows that
    // the 400 ms limit ended it.
    EXPECT_LT(timer.elapsed(), 5000 * tl::test::kSlowBuildFactor);
    EXPECT_TRUE(result.headers.empty());
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->contains(QStringLiteral("timed out"))) << result.error->toStdString();
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 child = file.readAll().trimmed().toLongLong();
    // Has to stop the test: an unreadable number gives 0, and kill() with pid 0 addresses the
    // caller's own process group.
    ASSERT_GT(child, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. It is polled because a
    // killed child takes a moment to disappear.
    EXPECT_TRUE(tl::test::spinUntil([child] { return ::kill(static_cast<pid_t>(child), 0) != 0; }));
}

}  // namespace

}  // namespace TL_UNITY_ID

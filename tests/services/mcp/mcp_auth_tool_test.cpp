// The authenticate tool that stands in for a server's tools while it wants a sign-in.
#include "services/mcp/mcp_auth_tool.h"

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// The count is raised through a pointer to a local of the test, so that local has to outlive the
// coroutine. Nothing suspends before the end, so a started call has counted by the time it
// returns.
QCoro::Task<void> countCall(int *calls) {
    ++*calls;
    co_return;
}

// The unreachable co_return is what makes this function a coroutine. Without it the throw would
// leave the call itself, whereas here the exception is stored in the returned task.
QCoro::Task<void> failingAuthorize() {
    throw StateError(QStringLiteral("no browser"));
    co_return;
}

TEST(McpAuthToolTest, NamesAndTextsFollowTheServer) {
    McpAuthTool tool(QStringLiteral("a b"), McpTransport::http, QStringLiteral("https://a.example/mcp"), {});
    // The space becomes an underscore in the tool name only; the texts for people keep "a b" as
    // configured.
    EXPECT_EQ(tool.name(), QStringLiteral("mcp__a_b__authenticate"));
    EXPECT_EQ(tool.userFacingName(Json::object()), QStringLiteral("a b - authenticate (MCP)"));
    EXPECT_EQ(tool.renderToolUseMessage(Json::object(), false), QStringLiteral("Authenticate a b MCP server"));
    EXPECT_TRUE(tool.description().startsWith(QStringLiteral("The `a b` MCP server (http at https://a.example/mcp) is installed")));
    EXPECT_EQ(tool.maxResultSizeChars(), 10000);
    // An empty URL drops the " at ..." part, which leaves the transport alone in the brackets.
    McpAuthTool bare(QStringLiteral("s"), McpTransport::sse, QString(), {});
    EXPECT_TRUE(bare.description().startsWith(QStringLiteral("The `s` MCP server (sse) is installed")));
}

TEST(McpAuthToolTest, RemoteServerStartsTheSignInAndAnswersAtOnce) {
    int calls = 0;
    McpAuthTool tool(QStringLiteral("docs"), McpTransport::http, QStringLiteral("https://d.example"), [&calls] { return countCall(&calls); });
    const ToolOutcome outcome = runTask(tool.execute(Json{{"ignored", 1}}));
    EXPECT_EQ(calls, 1);
    // The default passed to value() differs from the expected text, so a missing key fails the
    // check.
    EXPECT_EQ(outcome.data.value("status", ""), "started");
    // The model reads the message alone, not JSON.
    EXPECT_TRUE(tool.formatToolResult(outcome.data).startsWith(QStringLiteral("The OAuth flow for the docs MCP server has started")));
    // A failing sign-in only reaches the log; the call still answers "started".
    McpAuthTool failing(QStringLiteral("docs"), McpTransport::sse, std::nullopt, [] { return failingAuthorize(); });
    EXPECT_EQ(runTask(failing.execute(Json::object())).data.value("status", ""), "started");
}

TEST(McpAuthToolTest, LocalTransportsCannotSignInFromTheTool) {
    // WebSocket is a remote transport too, yet it gets the same refusal as stdio.
    for (const McpTransport transport : {McpTransport::stdio, McpTransport::ws}) {
        int calls = 0;
        McpAuthTool tool(QStringLiteral("loc"), transport, std::nullopt, [&calls] { return countCall(&calls); });
        const ToolOutcome outcome = runTask(tool.execute(Json::object()));
        // The refusal has to come before the sign-in callback is run, not after it.
        EXPECT_EQ(calls, 0);
        // The default is true, so an outcome without "ok" fails here.
        EXPECT_EQ(outcome.data.value("ok", true), false);
        EXPECT_EQ(outcome.data.value("error", ""), "McpAuthUnsupported");
        EXPECT_EQ(QString::fromStdString(outcome.data.value("message", "")),
                  QStringLiteral("Server \"loc\" uses ") + mcpTransportName(transport) +
                      QStringLiteral(" transport which does not support OAuth from this tool. Ask the user to open Settings → "
                                     "MCP and authenticate manually."));
    }
}

}  // namespace

}  // namespace TL_UNITY_ID

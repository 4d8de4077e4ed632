// The resource tools against the everything server, and their answers when a server is not
// there or the arguments are missing.
#include "services/mcp/mcp_resource_tools.h"
#include "support/test_paths.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

// A lookup with no servers at all: the name list is empty and every name gives a null client. The
// tools' own answers to an absent server can then be checked without starting a process.
struct NoConnections : McpConnectionLookup {
    QStringList liveConnectionNames() const override { return {}; }
    std::shared_ptr<McpClient> tryGetClient(const QString &) const override { return nullptr; }
};

// Points into the node_modules folder under the source tree, so the file exists only after the npm
// packages there are installed. The test using it checks that first.
QString everythingScript() {
    return tl::test::sourceDir() +
           QStringLiteral("/tests/services/mcp/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

}  // namespace

TEST(McpResourceTools, AnswersWithoutServersAndWithBadArguments) {
    NoConnections none;
    // The tools take a function that returns the lookup, not the lookup itself. The lambda refers
    // to the local object, which therefore has to outlive both tools.
    ListMcpResourcesTool list([&]() -> McpConnectionLookup * { return &none; });
    ReadMcpResourceTool read([&]() -> McpConnectionLookup * { return &none; });
    EXPECT_EQ(runTask(list.execute(Json::object())).data.dump(), R"({"count":0,"resources":[]})");
    EXPECT_EQ(list.buildToolResultCard(Json{{"count", 0}}, false)->summary, QStringLiteral("(No resources found)"));
    EXPECT_EQ(list.buildToolResultCard(Json{{"count", 1}}, false)->summary, QStringLiteral("Found 1 resource"));
    // An unconnected server is reported as data with ok set to false, not thrown. The name arrives
    // as " notion " and is trimmed before it appears in the message.
    EXPECT_EQ(runTask(list.execute(Json{{"server_name", " notion "}})).data.dump(),
              R"({"ok":false,"error":"MCP server \"notion\" is not connected. Check MCP settings and retry."})");
    EXPECT_EQ(list.renderToolUseMessage(Json{{"server_name", "x"}}, false), QStringLiteral("server: \"x\""));
    try {
        // Server "x" is not connected either, yet the error is about the uri: a missing argument
        // is reported ahead of a missing connection, and as an exception.
        runTask(read.execute(Json{{"server_name", "x"}}));
        ADD_FAILURE() << "a read without uri must fail";
    } catch (const ToolArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("uri is required"));
    }
    EXPECT_EQ(read.renderToolUseMessage(Json{{"uri", "u"}, {"server_name", "s"}}, false), QStringLiteral("uri: \"u\", server: \"s\""));
    EXPECT_EQ(read.buildToolResultCard(Json{{"content", Json::array()}}, false)->summary, QStringLiteral("(No content)"));
    // The count comes from the content array, here 2. The text after the dash is the first line of
    // the summary that is not blank, so the empty line and the line of spaces are skipped.
    EXPECT_EQ(read.buildToolResultCard(Json{{"content", {1, 2}}, {"summary", "\n  \nfirst line\nsecond"}}, false)->summary,
              QStringLiteral("Read 2 block(s) — first line"));
}

TEST(McpResourceTools, ListAndReadTheEverythingServer) {
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() || !QFileInfo::exists(everythingScript()))
        TL_PEER_MISSING() << "node or the npm packages of tests/services/mcp/servers are missing";
    McpServerConfig config;
    config.command = QStandardPaths::findExecutable(QStringLiteral("node"));
    config.args = QStringList{everythingScript(), QStringLiteral("stdio")};
    McpConnectionManager manager({});
    McpManagerToolSource connections(&manager);
    runTask(manager.updateConfig({{QStringLiteral("everything"), config}}));
    // The connection is awaited separately from updateConfig(), for up to 20 seconds while node
    // starts. The calls below need a live client, hence the assertion.
    ASSERT_TRUE(spinUntil([&] { return manager.connectedServerNames() == QStringList{QStringLiteral("everything")}; }, 20000));
    ListMcpResourcesTool list([&]() -> McpConnectionLookup * { return &connections; });
    ReadMcpResourceTool read([&]() -> McpConnectionLookup * { return &connections; });

    const Json listed = runTask(list.execute(Json::object())).data;
    ASSERT_GT(listed["count"].get<int>(), 0);
    // No server filter was given, so the result has no server_name of its own and the entry names
    // its server instead.
    EXPECT_FALSE(listed.contains("server_name"));
    const Json first = listed["resources"][0];
    EXPECT_EQ(first["server"], "everything");
    const std::string uri = first["uri"];

    const Json data = runTask(read.execute(Json{{"server_name", "everything"}, {"uri", uri}})).data;
    EXPECT_EQ(data["server_name"], "everything");
    // The item read carries a uri but no block type, so it is wrapped as "unknown" with the
    // original under raw, and the summary can show no more than a placeholder.
    ASSERT_EQ(data["content"].size(), 1u);
    EXPECT_EQ(data["content"][0]["type"], "unknown");
    EXPECT_EQ(data["content"][0]["raw"]["uri"], uri);
    EXPECT_EQ(data["summary"], "[unknown block]");
    runTask(manager.dispose());
}

}  // namespace TL_UNITY_ID

// The MCP providers: plugin servers under configured ones, the official registry's URLs, and
// a conversation's registry following the manager's tools.
#include "services/mcp/mcp_providers.h"
#include "support/test_paths.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "services/mcp/mcp_auth_tool.h"
#include "services/mcp/mcp_conversation_tools.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "tool_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

// Checks three parts that bring MCP servers into a conversation: the merge of plugin and
// configured server maps, the form in which registry URLs are compared, and a tool source that
// keeps a registry in step with the connection manager. The first two work on plain values. The
// third starts a Node.js fixture, and control there runs from updateConfig through the
// snapshotPublished signal to resync, which adds or removes tools in the followed registry.
McpServerConfig urlServer(const QString &url, ConfigScope scope) {
    McpServerConfig config;
    config.transport = McpTransport::http;
    config.url = url;
    config.scope = scope;
    return config;
}

// Keeps the map's own iteration order, so comparing the result with a list checks the order as
// well as the names.
QStringList namesOf(const McpServerMap &servers) {
    QStringList names;
    for (const auto &[name, config] : servers) names << name;
    return names;
}

TEST(McpProvidersTest, ConfiguredServersLieOverPluginServers) {
    McpConfig configured;
    configured.servers = {{QStringLiteral("docs"), urlServer(QStringLiteral("https://user.example"), ConfigScope::user)},
                          {QStringLiteral("mine"), urlServer(QStringLiteral("https://mine.example"), ConfigScope::local)}};
    configured.userConfigPath = QStringLiteral("/u/mcp.json");
    configured.pendingApproval = {{QStringLiteral("new"), urlServer(QStringLiteral("https://n.example"), ConfigScope::project)}};
    // The name docs is in both maps with different URLs, so the URL found after the merge tells
    // which side won.
    const McpServerMap plugins{{QStringLiteral("plugin:p:a"), urlServer(QStringLiteral("https://a.example"), ConfigScope::dynamic)},
                               {QStringLiteral("docs"), urlServer(QStringLiteral("https://plugin.example"), ConfigScope::dynamic)}};
    const McpConfig merged = mergeMcpConfigWithPlugins(configured, plugins, {QStringLiteral("p: broken")}, false);
    // The plugin's own name comes ahead of the configured ones and docs appears once. Sorted by
    // name, plugin:p:a would have come last.
    EXPECT_EQ(namesOf(merged.servers), (QStringList{"plugin:p:a", "docs", "mine"}));
    EXPECT_EQ(findServer(merged.servers, QStringLiteral("docs"))->url, QStringLiteral("https://user.example"));
    EXPECT_EQ(merged.errors, QStringList{QStringLiteral("p: broken")});
    EXPECT_EQ(merged.pendingApproval.size(), 1u);
    // With the last argument true the configured servers and the pending approvals drop out, so
    // docs now has the plugin's URL. The config path is still carried over.
    const McpConfig pluginOnly = mergeMcpConfigWithPlugins(configured, plugins, {}, true);
    EXPECT_EQ(namesOf(pluginOnly.servers), (QStringList{"plugin:p:a", "docs"}));
    EXPECT_EQ(findServer(pluginOnly.servers, QStringLiteral("docs"))->url, QStringLiteral("https://plugin.example"));
    EXPECT_TRUE(pluginOnly.pendingApproval.empty());
    EXPECT_EQ(pluginOnly.userConfigPath, QStringLiteral("/u/mcp.json"));
}

TEST(McpProvidersTest, OfficialRegistryUrlsCompareNormalized) {
    // The registry is reached through static calls and outlives a single test, so it is cleared
    // first. With nothing loaded, no URL counts as official.
    McpOfficialRegistry::resetForTesting();
    EXPECT_FALSE(McpOfficialRegistry::isOfficialUrl(QStringLiteral("https://mcp.example/sse")));
    // Scheme and host become lower case while the path keeps its capital P. The trailing slash,
    // the query and the fragment are dropped.
    EXPECT_EQ(McpOfficialRegistry::normalizeUrl(QStringLiteral("HTTPS://MCP.Example/Path/?q=1#f")),
              QStringLiteral("https://mcp.example/Path"));
    EXPECT_EQ(McpOfficialRegistry::normalizeUrl(QStringLiteral("not a url")), std::nullopt);
    // Odd entries are skipped one at a time: a remote without a url, the number 5, a server that
    // is a string, and the number 7. Two URLs remain.
    const auto urls = McpOfficialRegistry::parseListing(R"({"servers": [
        {"server": {"remotes": [{"url": "https://MCP.Example/sse/"}, {"type": "x"}, 5]}},
        {"server": "odd"}, 7,
        {"server": {"remotes": [{"url": "https://other.example:8443/mcp"}]}}]})");
    ASSERT_TRUE(urls.has_value());
    EXPECT_EQ(urls->size(), 2);
    EXPECT_TRUE(urls->contains(QStringLiteral("https://mcp.example/sse")));
    EXPECT_TRUE(urls->contains(QStringLiteral("https://other.example:8443/mcp")));
    // Wrong shapes end in three ways: a top-level array gives no value, an object without servers
    // gives an empty set, and servers of the wrong type throws.
    EXPECT_FALSE(McpOfficialRegistry::parseListing("[]").has_value());
    EXPECT_TRUE(McpOfficialRegistry::parseListing("{}")->isEmpty());
    EXPECT_THROW(McpOfficialRegistry::parseListing(R"({"servers": 3})"), std::exception);
}

TEST(McpProvidersTest, RegistriesFollowTheManagersTools) {
    const QString fixture = tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers/fixture_server.mjs");
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() ||
        !QFileInfo::exists(tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers/node_modules")))
        TL_PEER_MISSING() << "node or the npm packages of tests/services/mcp/servers are missing";
    McpConnectionManager manager({});
    const auto source = std::make_shared<McpManagerToolSource>(&manager);
    // The lambda holds its own shared_ptr, so the source lives as long as this connection does.
    QObject::connect(&manager, &McpConnectionManager::snapshotPublished, &manager, [source] { source->resync(); });
    auto registry = std::make_shared<ToolRegistry>();
    source->follow(registry, QStringLiteral("c1"));
    ASSERT_TRUE(registry->lookup(QStringLiteral("list_mcp_resources")));
    McpServerConfig stdio;
    stdio.command = QStringLiteral("node");
    stdio.args = {fixture, QStringLiteral("stdio")};
    McpServerConfig missingUrl;
    missingUrl.transport = McpTransport::http;
    // The map is the whole wanted set and not a change to it, which is why an empty map later
    // removes fx.
    runTask(manager.updateConfig({{QStringLiteral("fx"), stdio}, {QStringLiteral("broken"), missingUrl}}));
    // A server that came up after the registry was built joins it.
    ASSERT_TRUE(spinUntil([&] { return registry->lookup(QStringLiteral("mcp__fx__echo")) != nullptr; }, 15000));
    const McpConnectionState *broken = manager.snapshot().state(QStringLiteral("broken"));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, McpConnectionStatus::failed);
    EXPECT_TRUE(broken->error->contains(QStringLiteral("missing url")));
    // Removed from the configuration: its tools leave the registry; the resource tools stay.
    runTask(manager.updateConfig({}));
    // No spinning is needed here: the tools are gone by the time updateConfig has finished,
    // whereas a new server's tools arrive some time after it.
    EXPECT_EQ(registry->lookup(QStringLiteral("mcp__fx__echo")), nullptr);
    EXPECT_TRUE(registry->lookup(QStringLiteral("list_mcp_resources")));
    // MCP stopped (sign-out): the server tools leave, and a later change brings none back.
    runTask(manager.updateConfig({{QStringLiteral("fx"), stdio}}));
    // The tool must be back before withdraw, or the null checks that follow would pass without
    // proving anything.
    ASSERT_TRUE(spinUntil([&] { return registry->lookup(QStringLiteral("mcp__fx__echo")) != nullptr; }, 15000));
    source->withdraw();
    EXPECT_EQ(registry->lookup(QStringLiteral("mcp__fx__echo")), nullptr);
    // The manager still has fx in its configuration, so a source that had merely dropped its tools
    // once would bring them back now.
    source->resync();
    EXPECT_EQ(registry->lookup(QStringLiteral("mcp__fx__echo")), nullptr);
    runTask(manager.dispose());
}

}  // namespace

}  // namespace TL_UNITY_ID

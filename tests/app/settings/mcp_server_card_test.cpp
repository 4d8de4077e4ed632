// What a server card of the MCP settings page shows and offers, and the list model that keeps
// the cards in name order while configurations and snapshots come and go.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "app/settings/mcp_server_card.h"
#include "app/settings/mcp_server_list_model.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Checks the plain functions that turn a server configuration, with or without a connection state,
// into a card's status, badge, subtitle, menu and delete texts, and then the list model fed from
// them. The helpers build the inputs, so a test spells out just the fields it varies. In the list
// test mcpServerRows joins configurations, states and an optional official check into rows, and
// setRows compares them with the rows already held. The spies there outlive several setRows calls,
// so the order of the updates matters to the expected counts.
McpServerConfig stdioServer(std::optional<QString> command, QStringList args, ConfigScope scope = ConfigScope::user) {
    McpServerConfig c;
    c.transport = McpTransport::stdio;
    c.command = std::move(command);
    c.args = std::move(args);
    c.scope = scope;
    return c;
}

// With oauth set, an empty McpOAuthConfig is stored: the menu cases depend on the block being
// present, not on anything inside it.
McpServerConfig remoteServer(McpTransport transport, std::optional<QString> url, ConfigScope scope = ConfigScope::user,
                             bool oauth = false) {
    McpServerConfig c;
    c.transport = transport;
    c.url = std::move(url);
    c.scope = scope;
    if (oauth) c.oauth = McpOAuthConfig{};
    return c;
}

// The name is what ties a state to its server in mcpServerRows, so in the list test it must equal
// the map key. mcpCardStatus is handed the state directly.
McpConnectionState stateOf(const QString &name, McpConnectionStatus status, std::optional<QString> error = std::nullopt) {
    McpConnectionState s;
    s.name = name;
    s.status = status;
    s.error = std::move(error);
    return s;
}

// Joins each entry as "label=value", so one list comparison covers the label, the action id, the
// order, and any missing or extra entry.
QStringList menuValues(const McpServerConfig &config, McpConnectionStatus status) {
    QStringList out;
    for (const McpCardMenuItem &item : mcpOverflowItems(config, status)) out << item.label + QLatin1Char('=') + item.value;
    return out;
}

TEST(McpServerCard, StatusComesFromTheStateOrElseFromTheConfiguration) {
    McpServerConfig enabled = stdioServer(QStringLiteral("node"), {});
    // copyWith(true) sets the disabled flag on a copy; the checks below still expect "pending"
    // from the first configuration.
    McpServerConfig disabled = enabled.copyWith(true);
    EXPECT_EQ(mcpCardStatus(enabled, nullptr), McpConnectionStatus::pending);
    EXPECT_EQ(mcpStatusLabel(mcpCardStatus(enabled, nullptr)), QStringLiteral("连接中"));
    EXPECT_EQ(mcpStatusLabel(mcpCardStatus(disabled, nullptr)), QStringLiteral("已禁用"));
    const McpConnectionState failed = stateOf("a", McpConnectionStatus::failed);
    // A state at hand wins over the flag: the configuration is disabled, yet the card reports the
    // failure.
    EXPECT_EQ(mcpCardStatus(disabled, &failed), McpConnectionStatus::failed);
    const struct {
        McpConnectionStatus status;
        const char *label;
    } labels[] = {{McpConnectionStatus::connected, "已连接"},
                  {McpConnectionStatus::failed, "连接失败"},
                  {McpConnectionStatus::needsAuth, "需要授权"}};
    for (const auto &c : labels) EXPECT_EQ(mcpStatusLabel(c.status), QString::fromUtf8(c.label));
}

TEST(McpServerCard, BadgesAndTransportLines) {
    // User scope is the unmarked case and gets an empty badge. The dynamic scope is the one whose
    // badge differs from its name, "plugin".
    EXPECT_EQ(mcpScopeBadge(ConfigScope::user), QString());
    EXPECT_EQ(mcpScopeBadge(ConfigScope::project), QStringLiteral("project"));
    EXPECT_EQ(mcpScopeBadge(ConfigScope::local), QStringLiteral("local"));
    EXPECT_EQ(mcpScopeBadge(ConfigScope::dynamic), QStringLiteral("plugin"));
    EXPECT_EQ(mcpScopeBadge(ConfigScope::enterprise), QStringLiteral("enterprise"));

    // Arguments are joined with single spaces and no quoting, so "server everything" can't be told
    // from two arguments. With no arguments the space after the command stays, as in "uvx ". A
    // missing command or url gets a placeholder in parentheses, and the arguments still follow the
    // command's placeholder.
    const struct {
        McpServerConfig config;
        const char *line;
    } cases[] = {
        {stdioServer(QStringLiteral("npx"), {"-y", "server everything"}), "stdio · npx -y server everything"},
        {stdioServer(QStringLiteral("uvx"), {}), "stdio · uvx "},
        {stdioServer(std::nullopt, {"a"}), "stdio · (missing command) a"},
        {remoteServer(McpTransport::sse, QStringLiteral("https://x.example/sse")), "sse · https://x.example/sse"},
        {remoteServer(McpTransport::http, std::nullopt), "http · (missing url)"},
        {remoteServer(McpTransport::ws, QStringLiteral("wss://w.example")), "ws · wss://w.example"},
    };
    for (const auto &c : cases) EXPECT_EQ(mcpTransportSubtitle(c.config), QString::fromUtf8(c.line));
}

TEST(McpServerCard, OverflowMenuFollowsScopeTransportAndStatus) {
    using S = McpConnectionStatus;
    // Sign-in entries need a remote transport plus either an oauth block or the needsAuth status,
    // which is why the stdio server gets none even in needsAuth. Dynamic scope drops toggle and
    // delete but leaves sign-in alone. The toggle entry changes its label between 禁用 and 启用 while
    // its value stays "toggle".
    const struct {
        const char *name;
        McpServerConfig config;
        S status;
        QStringList items;
    } cases[] = {
        {"a user stdio server: no sign-in items, even when it asks for one", stdioServer("node", {}), S::needsAuth,
         {"重连=reconnect", "禁用=toggle", "删除=delete"}},
        {"a disabled server offers to enable it", stdioServer("node", {}).copyWith(true), S::disabled,
         {"重连=reconnect", "启用=toggle", "删除=delete"}},
        {"http without oauth while connected", remoteServer(McpTransport::http, "https://h"), S::connected,
         {"重连=reconnect", "禁用=toggle", "删除=delete"}},
        {"http without oauth that needs a sign-in", remoteServer(McpTransport::http, "https://h", ConfigScope::local), S::needsAuth,
         {"重连=reconnect", "禁用=toggle", "授权=authorize", "清除授权=clear_auth", "删除=delete"}},
        {"an oauth block offers sign-in in every status", remoteServer(McpTransport::sse, "https://h", ConfigScope::project, true),
         S::connected, {"重连=reconnect", "禁用=toggle", "授权=authorize", "清除授权=clear_auth", "删除=delete"}},
        {"a plugin server can only be reconnected", stdioServer("node", {}, ConfigScope::dynamic), S::failed, {"重连=reconnect"}},
        {"a plugin remote server may still sign in", remoteServer(McpTransport::http, "https://h", ConfigScope::dynamic, true),
         S::connected, {"重连=reconnect", "授权=authorize", "清除授权=clear_auth"}},
    };
    for (const auto &c : cases) {
        // The cases share one expectation, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(menuValues(c.config, c.status), c.items);
    }
}

TEST(McpServerCard, DeleteQuestionNamesTheScope) {
    EXPECT_EQ(mcpDeleteTitle(QStringLiteral("docs")), QStringLiteral("删除 docs？"));
    // Project scope has a sentence of its own about collaborators; the other two share one text
    // with the scope name filled in.
    EXPECT_EQ(mcpDeleteContent(ConfigScope::project), QStringLiteral("这是项目共享的 MCP 服务器，删除会影响所有协作者。"));
    EXPECT_EQ(mcpDeleteContent(ConfigScope::user), QStringLiteral("将从 user 作用域删除该 MCP 服务器。"));
    EXPECT_EQ(mcpDeleteContent(ConfigScope::local), QStringLiteral("将从 local 作用域删除该 MCP 服务器。"));
}

TEST(McpServerCard, NamedListsShowTwelveAndCountTheRest) {
    QStringList fifteen;
    for (int i = 1; i <= 15; ++i) fifteen << QStringLiteral("t%1").arg(i);
    const McpNamedListView view = mcpNamedListView(fifteen);
    // Count is the full length, not the shown part: 15 names give 12 shown and 15 - 12 = 3 more.
    EXPECT_EQ(view.count, 15);
    EXPECT_EQ(view.shown, fifteen.mid(0, 12));
    EXPECT_EQ(view.more, 3);
    EXPECT_EQ(mcpNamedListView({}), (McpNamedListView{0, {}, 0}));
    // Exactly twelve is the edge: everything is shown and nothing is left to count.
    EXPECT_EQ(mcpNamedListView(fifteen.mid(0, 12)).more, 0);
}

TEST(McpServerList, RowsSortByCodeUnitsAndUpdateInPlace) {
    McpServerListModel model;
    // The tester listens to the model's signals from before the first setRows, so an inconsistent
    // insert, remove or change in any later update stops the run at once.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The three servers cover three sources of a status: beta has a state, alpha has just its
    // disabled flag, and Zeta has neither.
    const McpServerMap servers{{"beta", stdioServer("b", {})},
                               {"Zeta", remoteServer(McpTransport::http, "https://z.example")},
                               {"alpha", stdioServer("a", {}).copyWith(true)}};
    model.setRows(mcpServerRows(servers, {stateOf("beta", McpConnectionStatus::connected)},
                                [](const QString &url) { return url == QStringLiteral("https://z.example"); }));
    ASSERT_EQ(model.rowCount(), 3);
    // Builds a new index on each call, so it stays usable after rows were inserted or removed.
    const auto at = [&](int row, McpServerListModel::Role role) { return model.data(model.index(row), role); };
    EXPECT_EQ(at(0, McpServerListModel::NameRole).toString(), QStringLiteral("Zeta"));  // upper case first
    EXPECT_TRUE(at(0, McpServerListModel::OfficialRole).toBool());
    // StatusRole gives the plain identifier; the translated text comes from StatusLabelRole.
    EXPECT_EQ(at(1, McpServerListModel::StatusRole).toString(), QStringLiteral("disabled"));
    EXPECT_EQ(at(2, McpServerListModel::StatusRole).toString(), QStringLiteral("connected"));

    // A new snapshot changes one row: no rows move, only that row reports a change.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // The spies start after the first fill and are never cleared. The next update adds no
    // insertions or removals, so the later counts of 1 and 2 come from the last update alone.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setRows(mcpServerRows(servers, {stateOf("beta", McpConnectionStatus::failed, QStringLiteral("boom"))}));
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    // beta's status and error changed; Zeta lost its official mark (no check was given).
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(at(2, McpServerListModel::ErrorRole).toString(), QStringLiteral("boom"));
    EXPECT_EQ(at(2, McpServerListModel::StatusLabelRole).toString(), QStringLiteral("连接失败"));

    // A server leaves and two arrive: removal and insertions at their sorted places.
    const McpServerMap next{{"gamma", stdioServer("g", {})}, {"Zeta", remoteServer(McpTransport::http, "https://z.example")},
                            {"beta", stdioServer("b", {})}, {"a0", stdioServer("x", {})}};
    // From Zeta, alpha, beta to Zeta, a0, beta, gamma: alpha goes in one removal, while a0 and
    // gamma aren't neighbours and so take two insertions. Zeta and beta keep their rows.
    model.setRows(mcpServerRows(next, {}));
    QStringList names;
    for (int i = 0; i < model.rowCount(); ++i) names << at(i, McpServerListModel::NameRole).toString();
    EXPECT_EQ(names, (QStringList{"Zeta", "a0", "beta", "gamma"}));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 2);
    // Lookup by name answers null for a server that has left, so callers must check the pointer.
    EXPECT_EQ(model.row(QStringLiteral("alpha")), nullptr);
}

}  // namespace

}  // namespace TL_UNITY_ID

/*
 * Stateless functions that turn a server's configuration and connection status into the texts and
 * menu of its card. The status from mcpCardStatus() is meant as input for the label and the menu,
 * while the scope decides the badge, the delete text and whether toggle and delete are offered.
 */
#include "app/settings/mcp_server_card.h"

namespace tl {

// A present state wins over the configuration, so a disabled entry whose state still says
// connected shows as connected.
McpConnectionStatus mcpCardStatus(const McpServerConfig &config, const McpConnectionState *state) {
    if (state) return state->status;
    return config.disabled ? McpConnectionStatus::disabled : McpConnectionStatus::pending;
}

QString mcpStatusLabel(McpConnectionStatus status) {
    switch (status) {
    case McpConnectionStatus::pending: return QStringLiteral("连接中");
    case McpConnectionStatus::connected: return QStringLiteral("已连接");
    case McpConnectionStatus::failed: return QStringLiteral("连接失败");
    case McpConnectionStatus::needsAuth: return QStringLiteral("需要授权");
    case McpConnectionStatus::disabled: return QStringLiteral("已禁用");
    }
    // Reached only by a value outside the enumerators; leaving out a default lets compilers warn
    // when a status is added.
    return {};
}

QString mcpScopeBadge(ConfigScope scope) {
    switch (scope) {
    case ConfigScope::user: return {};
    case ConfigScope::project: return QStringLiteral("project");
    case ConfigScope::local: return QStringLiteral("local");
    case ConfigScope::dynamic: return QStringLiteral("plugin");
    // Catches every scope not named above, including one added later.
    default: return QStringLiteral("enterprise");
    }
}

QString mcpTransportSubtitle(const McpServerConfig &config) {
    const QString name = mcpTransportName(config.transport);
    // Command npx with arguments -y and pkg reads "stdio · npx -y pkg". The placeholder stands in
    // for an unset command only, not for an empty one. The join is for display and does not quote
    // blanks.
    if (config.transport == McpTransport::stdio)
        return name + QStringLiteral(" · ") + config.command.value_or(QStringLiteral("(missing command)")) + QLatin1Char(' ') +
               config.args.join(QLatin1Char(' '));
    return name + QStringLiteral(" · ") + config.url.value_or(QStringLiteral("(missing url)"));
}

bool mcpServerEditable(ConfigScope scope) {
    return scope == ConfigScope::user || scope == ConfigScope::project || scope == ConfigScope::local;
}

// needsAuth lets a remote server without an OAuth block be authorized once it has asked for it.
bool mcpServerCanAuthorize(const McpServerConfig &config, McpConnectionStatus status) {
    return config.transport != McpTransport::stdio && (config.oauth.has_value() || status == McpConnectionStatus::needsAuth);
}

// A disabled user-scope HTTP server with OAuth gets 重连, 启用, 授权, 清除授权, 删除; a plugin's stdio server
// gets just 重连.
std::vector<McpCardMenuItem> mcpOverflowItems(const McpServerConfig &config, McpConnectionStatus status) {
    const bool editable = mcpServerEditable(config.scope);
    const bool authorizable = mcpServerCanAuthorize(config, status);
    std::vector<McpCardMenuItem> items{{QStringLiteral("重连"), QStringLiteral("reconnect")}};
    // The value is "toggle" in both directions, so the receiver has to take the direction from the
    // configuration.
    if (editable) items.push_back({config.disabled ? QStringLiteral("启用") : QStringLiteral("禁用"), QStringLiteral("toggle")});
    if (authorizable) {
        items.push_back({QStringLiteral("授权"), QStringLiteral("authorize")});
        items.push_back({QStringLiteral("清除授权"), QStringLiteral("clear_auth")});
    }
    if (editable) items.push_back({QStringLiteral("删除"), QStringLiteral("delete")});
    return items;
}

QString mcpDeleteTitle(const QString &name) { return QStringLiteral("删除 ") + name + QStringLiteral("？"); }

QString mcpDeleteContent(ConfigScope scope) {
    if (scope == ConfigScope::project) return QStringLiteral("这是项目共享的 MCP 服务器，删除会影响所有协作者。");
    return QStringLiteral("将从 ") + configScopeName(scope) + QStringLiteral(" 作用域删除该 MCP 服务器。");
}

McpNamedListView mcpNamedListView(const QStringList &items) {
    constexpr int kShown = 12;
    McpNamedListView view;
    view.count = int(items.size());
    view.shown = items.mid(0, kShown);
    // 15 items show 12 with 3 more; for 5 items the difference is -7 and becomes 0.
    view.more = std::max(0, view.count - kShown);
    return view;
}

}  // namespace tl

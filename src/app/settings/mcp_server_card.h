#pragma once
// What one server card of the MCP settings page shows and offers, worked out from the
// server's configuration and its connection state: the status, the scope badge, the transport
// line, the items of the overflow menu and the question before a delete.
#include <QString>
#include <QStringList>

#include <vector>

#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_connection_manager.h"

namespace tl {

/// The state's status; without a state, disabled for a disabled configuration, else pending.
McpConnectionStatus mcpCardStatus(const McpServerConfig &config, const McpConnectionState *state);
/// "连接中", "已连接", "连接失败", "需要授权" or "已禁用".
QString mcpStatusLabel(McpConnectionStatus status);
/// "project", "local", "plugin", "enterprise"; empty for the user scope (no badge).
QString mcpScopeBadge(ConfigScope scope);
/// "stdio · <command> <args…>" or "<transport> · <url>", with placeholders for what is missing.
QString mcpTransportSubtitle(const McpServerConfig &config);

/// Only the scopes with a file of their own can be toggled and deleted.
bool mcpServerEditable(ConfigScope scope);
/// A remote server with an OAuth block, or one that asks for a sign-in.
bool mcpServerCanAuthorize(const McpServerConfig &config, McpConnectionStatus status);

struct McpCardMenuItem {
    QString label;
    QString value;  // "reconnect", "toggle", "authorize", "clear_auth", "delete"
    bool operator==(const McpCardMenuItem &) const = default;
};
std::vector<McpCardMenuItem> mcpOverflowItems(const McpServerConfig &config, McpConnectionStatus status);

/// The delete question: "删除 <name>？" and the text that names what the delete reaches.
QString mcpDeleteTitle(const QString &name);
QString mcpDeleteContent(ConfigScope scope);

/// One list of the details panel: its first 12 entries and how many more there are.
struct McpNamedListView {
    int count = 0;
    QStringList shown;
    int more = 0;
    bool operator==(const McpNamedListView &) const = default;
};
McpNamedListView mcpNamedListView(const QStringList &items);

}  // namespace tl

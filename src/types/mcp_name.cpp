/*
 * Splits an MCP tool name at its double underscores: "mcp__a__b__c" gives server "a" and tool
 * "b__c", so a tool name may itself contain the separator.
 */
#include "types/mcp_name.h"

#include <QStringList>

namespace tl {

std::optional<McpNameInfo> mcpInfoFromString(const QString &name) {
    const QStringList parts = name.split(QStringLiteral("__"));
    if (parts.size() < 2 || parts[0] != QLatin1String("mcp") || parts[1].isEmpty()) return std::nullopt;
    McpNameInfo info{parts[1], std::nullopt};
    if (parts.size() > 2) info.toolName = parts.mid(2).join(QStringLiteral("__"));
    return info;
}

}  // namespace tl

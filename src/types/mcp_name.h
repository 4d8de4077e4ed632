#pragma once
// Splitting the model-facing name of an MCP tool ("mcp__" + server + "__" + tool).
#include <QString>

#include <optional>

namespace tl {

struct McpNameInfo {
    QString serverName;
    std::optional<QString> toolName;  // none for the server-wide form "mcp__" + server
    bool operator==(const McpNameInfo &) const = default;
};

/// Splits at "__": with at least two parts, the first "mcp" and a non-empty server name, the
/// server and the rest joined again with "__" (none when there is no third part); else none.
std::optional<McpNameInfo> mcpInfoFromString(const QString &name);

}  // namespace tl

#pragma once
// The names under which MCP tools reach the model: "mcp__" + server + "__" + tool, with both
// parts reduced to the characters that tool names allow.
#include <QString>

#include "types/mcp_name.h"

namespace tl {

/// The text by which the server names of hosted web-app connectors begin (a web domain
/// followed by one blank); only such names have their underscores collapsed and trimmed.
extern const QString kHostedConnectorNamePrefix;

/// Every UTF-16 unit other than an ASCII letter, digit, "_" or "-" becomes "_". Case and
/// length stay as they are.
QString normalizeNameForMcp(const QString &name);
/// "mcp__" + the normalised server name + "__".
QString getMcpPrefix(const QString &serverName);
QString buildMcpToolName(const QString &serverName, const QString &toolName);

}  // namespace tl

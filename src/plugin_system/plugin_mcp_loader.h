#pragma once
// The MCP servers that enabled plugins contribute: from ".mcp.json" in the plugin's folder and
// from the manifest's "mcpServers" (MCP JSON files, bundles, inline servers), with the plugin's
// folders, options and environment variables resolved, each named "plugin:<plugin>:<server>".
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_records.h"
#include "services/mcp/mcp_config.h"

namespace tl {

/// Every enabled plugin's servers under scoped names; problems are appended to `errors`.
QCoro::Task<McpServerMap> extractMcpServersFromPlugins(QList<LoadedPlugin> plugins, QString userId, QList<PluginError> *errors);
/// One plugin's unscoped, unresolved servers, or absent when it has none.
QCoro::Task<std::optional<McpServerMap>> loadPluginMcpServers(LoadedPlugin plugin, QList<PluginError> *errors);
/// Whether the specification names an MCP bundle (ends in .mcpb or .mcpb.dxt, any case; a
/// URL's "#sha256=" pin is not part of the name).
bool isMcpbSource(const QString &specification);
/// Throws (PluginFormatError for a missing option value) when the server cannot be resolved.
McpServerConfig resolvePluginMcpEnvironment(const McpServerConfig &config, const LoadedPlugin &plugin, const QString &userId,
                                            const std::optional<Json> &userConfig);
McpServerMap addPluginScopeToServers(const McpServerMap &servers, const QString &pluginName);

}  // namespace tl

#pragma once
// The language servers that enabled plugins declare: ".lsp.json" in the plugin's folder and the
// manifest's "lspServers" (files inside the plugin, or inline servers), resolved against the
// plugin's folders and options and named "plugin:<plugin>:<server>".
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_records.h"
#include "services/lsp/lsp_server_config.h"

namespace tl {

/// The servers of every enabled plugin under scoped names; problems go to `errors`.
LspServerConfigs extractLspServersFromPluginsNow(const QList<LoadedPlugin> &plugins, const QString &userId,
                                                 QList<PluginError> *errors);
QCoro::Task<LspServerConfigs> extractLspServersFromPlugins(QList<LoadedPlugin> plugins, QString userId, QList<PluginError> *errors);
std::optional<LspServerConfigs> getPluginLspServers(const LoadedPlugin &plugin, const QString &userId, QList<PluginError> *errors);
std::optional<LspServerConfigs> loadPluginLspServers(const LoadedPlugin &plugin, QList<PluginError> *errors);
/// Throws (a missing option value) when the server cannot be resolved.
LspServerConfig resolvePluginLspEnvironment(const LspServerConfig &config, const LoadedPlugin &plugin, const QString &userId,
                                            const std::optional<Json> &optionValues);
LspServerConfigs addPluginScopeToLspServers(const LspServerConfigs &servers, const QString &pluginName);

}  // namespace tl

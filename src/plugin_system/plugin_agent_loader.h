#pragma once
// The sub-agents a plugin brings: its Markdown agent files turned into sub-agent definitions
// whose type carries the plugin's name and the folders between the agents folder and the file.
#include <QString>

#include <functional>
#include <vector>

#include "plugin_system/plugin_records.h"
#include "services/agents/subagent_definition.h"

namespace tl {

/// The plugin's agents folder (with its sub-folders) and each extra agent path; a file is
/// loaded once however many entries reach it; files that fail are left out.
std::vector<SubagentDefinitionPtr> loadPluginAgents(const LoadedPlugin &plugin, const QString &userId);

/// The agents of every plugin of the list, in plugin order.
std::vector<SubagentDefinitionPtr> loadAgentsOfPlugins(const QList<LoadedPlugin> &plugins, const QString &userId);

}  // namespace tl

#pragma once
// The sub-agent side of a conversation's composition: the runners the Agent tool builds (the
// conversation's chat endpoint, a copy of its tools whose file tools keep their own record of
// what was read, its task registry, cost, permission context and hooks), the catalogue of
// sub-agent definitions, and the Agent and task tools themselves.
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "bootstrap/conversation_basics.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "plugin_system/plugin_records.h"
#include "services/agents/local_agent_runner.h"
#include "services/agents/subagent_definition.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {

class AiTool;
class ReadFileState;
class SkillRegistry;
class ToolRegistry;

/// What the sub-agent side reads of a conversation.
struct SubagentCompositionInputs : ConversationBasics {
    /// The signed-in user's enabled plugins, whose agents join the catalogue (unset: none).
    UserPluginsReader plugins;
    HookDispatcherPtr hookDispatcher;
    /// The work environment's text for a sub-agent's environment (unset or none: nothing deployed).
    std::function<std::optional<QString>()> workEnvironmentText;
    /// The permission context of one decision, from the conversation's live state.
    std::function<TlPermissionContext()> permissionContext;
    /// The conversation's skills, which an agent definition may preload (unset: none).
    std::function<std::shared_ptr<SkillRegistry>()> skillRegistry;
};

/// New file tools (read, write, edit) bound to the given read-file state.
using IsolatedFileToolsBuilder = std::function<std::vector<std::shared_ptr<AiTool>>(std::shared_ptr<ReadFileState> state)>;

/// A registry with the same tools, in order, except that each tool `fresh` builds a namesake of
/// replaces it; the tool-start and tool-end callbacks are carried over.
std::shared_ptr<ToolRegistry> isolateFileToolState(const ToolRegistry &registry, const IsolatedFileToolsBuilder &fresh);

/// A runner for the Agent tool: none without a chat client on the conversation's endpoint.
LocalAgentRunnerPtr buildLocalAgentRunner(const SubagentCompositionInputs &inputs, const ToolRegistry &registry,
                                          const IsolatedFileToolsBuilder &fresh);

/// The definitions of every source in load order (built-in first, then the agents of the user's
/// enabled `plugins`, the signed-in user's and the active project's agent files, then the
/// managed ones), with the active list.
AgentLoadResult loadAgentDefinitions(const QString &userId, const QString &projectId, const QList<LoadedPlugin> &plugins);
/// The conversation's active definitions; registers the kill functions of the task types the
/// conversation may hold, once per process.
SubagentRegistry subagentRegistryFor(const QString &userId, const QString &projectId, const QList<LoadedPlugin> &plugins);
/// What the conversation's agents are chosen from: its user's and project's, with its plugins.
SubagentRegistry subagentRegistryFor(const SubagentCompositionInputs &inputs);

/// Registers Agent, TaskOutput, TaskStop and SendMessage into the conversation's registry and
/// routes finished background tasks of the conversation to its command queue.
void registerSubagentTools(ToolRegistry &registry, std::weak_ptr<ToolRegistry> self, const SubagentCompositionInputs &inputs,
                           IsolatedFileToolsBuilder fresh);

}  // namespace tl

#pragma once
// The composition of one conversation: its tool registry (every tool built so far, bound to the
// conversation, its user, project and scope) and its agent service (the scope's state, the
// registry, hooks, a fresh permission context per decision, and an endpoint resolver read at
// the start of every turn, so a model change takes effect without recomposing).
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "services/api/chat_endpoint.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/permissions/capability_context.h"
#include "types/permission_mode.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/settings/project_meta.h"
#include "models/ai_model.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "bootstrap/conversation_basics.h"
#include "bootstrap/domain_tools_input.h"
#include "services/agent_memory/agent_memory.h"
#include "utils/project/instruction_paths.h"

#include <QList>
#include <qcoro/qcorotask.h>

namespace tl {

class AiService;
struct AfterTurnMemoryInputs;
struct AfterTurnMemoryServices;
struct BackgroundModelInputs;
struct MemoryCompositionInputs;
struct PluginInstallToolInputs;
struct SkillCompositionInputs;
struct SubagentCompositionInputs;
class AiSettingsSource;
struct AiServiceConfig;
class MemoryService;
class SessionMemory;
class StateStalenessTracker;
class LspRecommendationBoard;
class PromptSuggestionStore;
class SearchEngine;
class SkillRegistryComposer;
class ProjectPathStore;
class ToolRegistry;
struct SessionScope;
struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

/// Everything the signed-in scope hands a conversation's composition; each part of the
/// composition is given the small set of inputs it reads, made from these.
struct ConversationInputs : ConversationBasics {
    /// Each project's folders on this device, read at every use (none: no project has one).
    const ProjectPathStore *projectPaths = nullptr;
    /// The project's additional working directories on this device, read at each decision so a
    /// folder added in the settings counts in open conversations too (unset: none).
    std::function<QStringList()> additionalWorkingDirectories;
    /// The signed-in user's skill registries and the tools their skills allowed (gone: each
    /// registry is built alone and grants are not kept).
    std::weak_ptr<SkillRegistryComposer> skills;
    /// The signed-in user's enabled plugins: their agents and language servers, and their
    /// skills where no composer builds the registry (unset: no plugin's).
    UserPluginsReader plugins;
    /// Counts a use of a skill for the suggestions' ranking (unset: not counted).
    std::function<void(const QString &name)> recordSkillUsage;
    /// A new engine for each search tool (unset: the built-in search).
    std::function<std::shared_ptr<SearchEngine>()> searchEngine;
    /// Where a file the agent wrote offers a language-server plugin (none: never offered).
    QPointer<LspRecommendationBoard> lspRecommendations;
    /// Where the suggestion of what the user asks next goes after a turn (none: none is made).
    QPointer<PromptSuggestionStore> promptSuggestions;
    /// The signed-in user's e-mail address at each call (unset or none: not known).
    std::function<std::optional<QString>()> userEmail;
    std::function<PermissionMode()> defaultPermissionMode = [] { return PermissionMode::defaultMode; };
    /// The permission rules of the managed policy and of the project's settings layers (empty
    /// while the latter are not loaded yet).
    std::function<PermissionRuleSet()> policyPermissionRules;
    std::function<PermissionRuleSet()> projectPermissionRules;
    HookDispatcherPtr hookDispatcher;
    /// The user's projects, the active project id and the switch to another project (the
    /// projects controller); unset: no projects, nothing to switch.
    std::function<QList<ProjectMeta>()> projects;
    std::function<QString()> activeProjectId;
    std::function<QCoro::Task<void>(QString projectId)> switchProject;
    /// The settings document and its controller's update (unset: settings not loaded).
    std::function<UserSettingsPtr()> settingsReader;
    std::function<UserSettingsPtr(const std::function<UserSettingsPtr(const UserSettingsPtr &)> &)> settingsUpdater;
    /// Persona, system-prompt overrides and reply language (none: the defaults).
    AiSettingsSource *settings = nullptr;
    /// The user's inventory summary line for the turn's environment (unset or none: not shown).
    std::function<std::optional<QString>()> inventorySummary;
    /// The work environment's text for the turn's environment (unset or none: nothing deployed).
    std::function<std::optional<QString>()> workEnvironmentText;
    /// The application's small fast model, which the auto-mode classifier asks (unset: none).
    std::function<QCoro::Task<std::optional<AiModel>>()> smallFastModel;
    /// Records a call the auto-mode classifier refused, for the settings pages (unset: dropped).
    std::function<void(const AutoModeDenial &)> onAutoModeDenial;
    /// Shows whether the classifier is judging a call of this conversation (unset: not shown).
    std::function<void(bool)> onAutoModeChecking;
    /// The project's long-term memory (none: memory is off for the conversation).
    std::shared_ptr<MemoryService> memoryService;
    /// The signed-in user's session notes (none: the conversation keeps no notes).
    std::shared_ptr<SessionMemory> sessionMemory;
    /// Uploads an instruction file of the project, or its removal, after a file tool wrote or
    /// deleted it (path relative to the project's folder, project id, and the owner's id for a
    /// project another user shares, else empty); unset without sync: the change stays on this
    /// device.
    ProjectFileStep pushProjectFile;
    ProjectFileStep deleteProjectFile;
    /// Uploads a sub-agent's memory file, or its removal, after a file tool wrote or deleted it;
    /// unset without sync: the change stays on this device.
    std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> pushAgentMemoryFile;
    std::function<QCoro::Task<void>(AgentMemoryPathInfo file)> deleteAgentMemoryFile;
    /// After the install tool installed a plugin (id, scope name): enable it and reload
    /// plugins (unset: the plugin stays installed but not enabled).
    std::function<QCoro::Task<void>(QString pluginId, QString scopeName)> onPluginInstalled;
    /// What the after-turn memory producers use (none: no producers run after its turns).
    std::shared_ptr<const AfterTurnMemoryServices> afterTurnMemory;
    /// Test tools only: user conversations have no iteration cap.
    std::optional<int> maxIterations;
    /// The domain tools, registered before every other tool so that their names win.
    DomainToolsInput domainTools;
};

/// A conversation scope with every member in its initial state; `tracker` is the staleness
/// hub's tracker of the conversation (may be null).
std::shared_ptr<SessionScope> createSessionScope(std::shared_ptr<StateStalenessTracker> tracker = nullptr);

/// The inputs of each part of the composition, made from the conversation's.
MemoryCompositionInputs memoryInputsOf(const ConversationInputs &inputs);
AfterTurnMemoryInputs afterTurnMemoryInputsOf(const ConversationInputs &inputs);
BackgroundModelInputs backgroundModelInputsOf(const ConversationInputs &inputs);
PluginInstallToolInputs pluginInstallToolInputsOf(const ConversationInputs &inputs);
SubagentCompositionInputs subagentInputsOf(const ConversationInputs &inputs);
SkillCompositionInputs skillInputsOf(const ConversationInputs &inputs);

/// The conversation's tool registry. StateError "No authenticated user — cannot execute AI
/// tools." without a signed-in user.
std::shared_ptr<ToolRegistry> composeToolRegistry(const ConversationInputs &inputs);

/// The hooks around every call of the registry: the staleness tracker's tool writes and the
/// domains' success hook. The agent service's registry, and every rebuild of it, carries them.
void installToolHooks(const ConversationInputs &inputs, ToolRegistry &registry);

/// The permission context of one decision, built from the conversation's live state.
TlPermissionContext buildSessionPermissionContext(const ConversationInputs &inputs);

/// The system-prompt and per-turn context inputs of the conversation's agent service: persona,
/// overrides and language from the settings, the environment snapshot, and the instruction
/// files of the user and project.
void composePromptInputs(const ConversationInputs &inputs, AiServiceConfig &config);

/// The conversation's agent service over `registry` (usage kind "chat", no iteration cap).
std::shared_ptr<AiService> composeAiService(const ConversationInputs &inputs, std::shared_ptr<ToolRegistry> registry);

}  // namespace tl

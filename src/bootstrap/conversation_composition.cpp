/*
 * Builds one conversation's agent from a ConversationInputs: the SessionScope holding its mutable
 * state, its tool registry, the permission context of each decision, and the configuration of its
 * AiService. composeToolRegistry comes before composeAiService, which takes the finished registry
 * and hooks into its tool runs. Tools and configuration closures hold the same scope, so what a
 * tool records there, such as a touched path or a discovered tool name, is what the service reads
 * on a later turn. The project and its root are fixed at composition, while endpoint, settings and
 * permissions are read at call time.
 */
#include "bootstrap/conversation_composition.h"
#include "plugin_system/orphaned_plugin_filter.h"

#include "query/ai_service.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auto_mode_classifier_model.h"
#include "utils/permissions/auto_mode_classifier.h"
#include "utils/settings/user_settings.h"
#include "bootstrap/after_turn_memory_composition.h"
#include "bootstrap/background_model_composition.h"
#include "bootstrap/skill_registry_composition.h"
#include "bootstrap/memory_composition.h"
#include "bootstrap/plugin_install_composition.h"
#include "bootstrap/subagent_composition.h"
#include "memdir/data/memory_paths.h"
#include "prompts/instructions/tl_instructions_loader.h"
#include "prompts/personas/prompt_attachments.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/path_validation.h"
#include "query/command_queue.h"
#include "plugin_system/lsp_recommendation_board.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "services/mcp/mcp_conversation_tools.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/compact/auto_compact_tracking_state.h"
#include "services/compact/snip_nudge_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_skill_state.h"
#include "utils/permissions/auto_mode_state.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compactor.h"
#include "services/state/read_file_state.h"
#include "services/state/session_scope.h"
#include "services/state/state_staleness_tracker.h"
#include "tool_registry.h"
#include "tools/ask_user_choice_tool.h"
#include "tasks/tasks_provider.h"
#include "tools/bash_tool.h"
#include "tools/cron_tools.h"
#include "tools/plan_mode_tools.h"
#include "tools/todo_tools.h"
#include "services/cron/cron_scheduler.h"
#include "services/todos/todo_controller.h"
#include "tools/file_delete_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/file_write_tool.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/session_search_tool.h"
#include "tools/snip_tool.h"
#include "services/search/file_search_service.h"
#include "services/lsp/lsp_diagnostics.h"
#include "services/lsp/lsp_server_manager.h"
#include "tools/lsp_tool.h"
#include "tools/tool_search_tool.h"
#include "constants/prompt_library.h"
#include "bootstrap/startup_state.h"
#include "utils/file_tools_sandbox.h"
#include "tools/powershell_tool.h"
#include "tools/tool_path_resolver.h"
#include "tools/send_user_file_tool.h"
#include "tools/switch_project_tool.h"
#include "tools/update_user_settings_tool.h"
#include "tools/web_fetch/web_fetch_tool.h"
#include "utils/errors.h"
#include "utils/file_history.h"
#include "utils/hooks/hook_registry.h"
#include "utils/log.h"
#include "utils/permissions/session_rules_controller.h"
#include "utils/permissions/working_dir_set.h"
#include "utils/project/project_inference.h"
#include "utils/settings/project_path_store.h"
#include "feature_flags.h"

#include <QDir>
#include <QSysInfo>

namespace tl {
namespace {

const QString kNoUser = QStringLiteral("No authenticated user — cannot execute AI tools.");

// The WebFetch tool's secondary model: one plain user message to the conversation's own chat
// endpoint, no system prompt and no tools, its cost added to the conversation's.
WebFetchTool::Summariser webFetchSummariser(std::function<ChatEndpointPtr()> endpointOf, std::shared_ptr<SessionScope> scope,
                                            QString conversationId) {
    // The endpoint is resolved at each call, so a fetch after a model switch goes to the new
    // model. The OpenAI-compatible client is tried first, then the other one, and with neither the
    // call throws.
    return [endpointOf, scope, conversationId](QString prompt) -> QCoro::Task<QString> {
        const ChatEndpointPtr endpoint = endpointOf ? endpointOf() : nullptr;
        ChatCallOptions options;
        // The option is a raw pointer; the `scope` captured by the closure is what keeps the
        // accumulator alive.
        options.cost = scope->costAccumulator.get();
        options.sessionId = conversationId;
        if (endpoint && endpoint->openAiClient) {
            Json messages = Json::array({Json{{"role", "user"}, {"content", toStd(prompt)}}});
            auto call = endpoint->openAiClient->chatCompletionRaw(messages, options);
            co_return (co_await std::move(call)).content;
        }
        if (!endpoint || !endpoint->varavavavClient) throw StateError(QStringLiteral("No active chat client for web_fetch summariser"));
        VaravavavPack pack;
        // This client takes the content as an array of typed blocks, where the one above takes a
        // plain string. The other fields of the pack stay at their defaults, which is how the
        // request goes out without system prompt or tools.
        pack.messages = Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", toStd(prompt)}}})}}});
        auto call = endpoint->varavavavClient->chatCompletion(pack, options);
        co_return (co_await std::move(call)).content;
    };
}

// On Linux, QSysInfo::productType names the distribution, so Linux is the fallback and not a test
// of its own: "ubuntu" matches neither branch and becomes "linux". "osx" is the name older Qt
// releases give for macOS.
QString promptPlatformName() {
    const QString os = QSysInfo::productType();
    if (os == u"windows") return QStringLiteral("windows");
    if (os == u"macos" || os == u"osx") return QStringLiteral("macos");
    return QStringLiteral("linux");
}

// The servers' part of a turn's environment: the instructions of the connected servers and
// which of them run as local commands, the servers that failed or wait for a sign-in, and the
// project-shared ones awaiting the user's approval. Without MCP every list stays empty.
void fillMcpEnvironment(EnvSnapshot &snapshot, const std::shared_ptr<McpManagerToolSource> &source) {
    // Leaving here also skips the pending approvals further down, so a source without a manager
    // adds nothing at all.
    const McpConnectionManager *manager = source ? source->manager() : nullptr;
    if (!manager) return;
    for (const McpConnectionState &server : manager->snapshot().states) {
        // A missing error and an empty one are treated alike, so that the prompt shows a fixed
        // reason such as "failed to connect" and not a blank.
        const QString error = server.error.value_or(QString());
        switch (server.status) {
        case McpConnectionStatus::connected:
            if (server.instructions && !server.instructions->isEmpty())
                snapshot.mcpInstructions.push_back(McpInstructionBlock::make(server.name, *server.instructions));
            if (server.config.command) snapshot.mcpStdioServers << server.name;
            break;
        case McpConnectionStatus::failed:
            snapshot.mcpFailures.push_back({server.name, error.isEmpty() ? QStringLiteral("failed to connect") : error});
            break;
        case McpConnectionStatus::needsAuth:
            snapshot.mcpFailures.push_back({server.name, error.isEmpty() ? QStringLiteral("requires authentication") : error});
            break;
        // A server in some other state, for instance one still connecting, is left out: it has
        // neither instructions to offer nor a failure to report.
        default:
            break;
        }
    }
    if (source->pendingApprovals) {
        snapshot.mcpPendingApprovals = source->pendingApprovals();
        // Sorted so that the same set of servers gives the same prompt text, whatever order the
        // source lists them in.
        std::sort(snapshot.mcpPendingApprovals.begin(), snapshot.mcpPendingApprovals.end());
    }
}

// The user's projects with a folder on this device, as project inference walks them: in the
// project list's order when the list is known, else every project whose folders this device
// keeps, by id (named by their id).
std::vector<ProjectInferenceCandidate> projectInferenceCandidates(const ConversationInputs &in) {
    const QHash<QString, ProjectPaths> folders = in.projectPaths ? in.projectPaths->all() : QHash<QString, ProjectPaths>();
    QList<ProjectMeta> projects;
    if (in.projects) {
        projects = in.projects();
    } else {
        // QHash keeps its keys in no stable order; sorting makes the walk, and so the inferred
        // project, repeatable between runs.
        QStringList ids = folders.keys();
        std::sort(ids.begin(), ids.end());
        for (const QString &id : ids) projects << ProjectMeta{id, id, ProjectKind::user, std::nullopt};
    }
    std::vector<ProjectInferenceCandidate> candidates;
    for (const ProjectMeta &project : projects) {
        const auto paths = folders.constFind(project.id);
        // The test for constEnd has to come before `paths` is dereferenced. Example: of the user
        // projects a, b and c, where b has no entry and c an empty root folder, only a becomes a
        // candidate.
        if (project.kind != ProjectKind::user || paths == folders.constEnd() || paths->rootPath.isEmpty()) continue;
        candidates.push_back({project, paths->rootPath, paths->additionalDirs});
    }
    return candidates;
}

// Decides more than the platform name: off the desktop no language servers are set up, the
// permission mode is held at the default, and a platform rule denies Bash.
bool isDesktop(const CapabilityContext &capability) {
    return capability.platform == CapabilityPlatform::linux || capability.platform == CapabilityPlatform::windows ||
           capability.platform == CapabilityPlatform::macOS;
}

// The project's language servers start lazily; the manager is set up for every project with a
// local folder, whether or not the LSP tool is offered.
void startProjectLanguageServers(const ConversationInputs &in) {
    if (!isDesktop(in.capability) || in.projectRoot.isEmpty()) return;
    // The initialiser of a function-local static runs once per process, so the shutdown step is
    // registered a single time however many conversations are composed. It comes after the check
    // above, so a process that gets no further than that registers nothing.
    static const bool cleanupRegistered = [] {
        startup::registerCleanup([] { return shutdownLspServerManager(); });
        return true;
    }();
    (void)cleanupRegistered;
    const QList<LoadedPlugin> plugins = in.plugins ? in.plugins(in.userId) : QList<LoadedPlugin>();
    // The language-server road shows no plugin problems; the log lines trace them.
    initializeLspServerManager(collectLspServers(in.userId, extractLspServersFromPluginsNow(plugins, in.userId, nullptr)),
                               in.projectRoot);
}

// The LSP tool: workbench personas only, and only while the user switched it on.
bool lspToolWanted(const ConversationInputs &in) {
    // Evaluated while the registry is composed: switching the setting or the persona has no effect
    // on the offered tools until the registry is built again. Settings that are not loaded count
    // as switched off.
    const UserSettingsPtr settings = in.settingsReader ? in.settingsReader() : nullptr;
    if (!settings || !settings->lspEnabled) return false;
    const std::optional<QString> personaId = in.settings ? in.settings->activePersonaId() : std::nullopt;
    // With no persona chosen, "general" is looked up, and the answer then depends on that
    // persona's domains.
    const PersonaPtr persona = PromptComposer::getActivePersona(personaId.value_or(QStringLiteral("general")));
    return persona && persona->domainIds.contains(QStringLiteral("workbench"));
}

}  // namespace

// The holders are made up front because the tools and configuration closures dereference several
// of them, such as touchedFilePaths and costAccumulator, without a null test. Only the tracker
// comes from the caller and may be null; its users here test it. permissionMode is left unset,
// which lets buildSessionPermissionContext fall back to the settings' default.
std::shared_ptr<SessionScope> createSessionScope(std::shared_ptr<StateStalenessTracker> tracker) {
    auto scope = std::make_shared<SessionScope>();
    scope->readFileState = std::make_shared<ReadFileState>();
    scope->touchedFilePaths = std::make_shared<QSet<QString>>();
    scope->stalenessTracker = std::move(tracker);
    scope->sessionRules = std::make_shared<SessionRulesController>();
    scope->sessionDirectories = std::make_shared<QStringList>();
    scope->autoModeDenials = std::make_shared<AutoModeDenials>();
    scope->fileHistory = std::make_shared<FileHistoryState>();
    scope->costAccumulator = std::make_shared<SessionCostAccumulator>();
    scope->skillState = std::make_shared<SessionSkillState>();
    scope->discoveredToolNames = std::make_shared<QSet<QString>>();
    scope->commandQueue = std::make_shared<CommandQueue>();
    scope->snippedUuids = std::make_shared<QSet<QString>>();
    scope->snipNudgeState = std::make_shared<SnipNudgeState>();
    scope->snipTool = std::make_shared<SnipTool>();
    scope->autoCompactState = std::make_shared<AutoCompactTrackingState>();
    scope->sentSkillNames = std::make_shared<QSet<QString>>();
    scope->activatedConditionalSkills = std::make_shared<QSet<QString>>();
    return scope;
}

namespace {

// Assigning through the base reference copies just the ConversationBasics part of `in`. The fields
// the derived type adds keep their defaults until the caller sets them, so `Inputs` has to derive
// from ConversationBasics.
template <typename Inputs>
Inputs withBasics(const ConversationInputs &in) {
    Inputs part;
    static_cast<ConversationBasics &>(part) = in;
    return part;
}

// The closure keeps its own copy of the inputs, so it can outlive the caller's. The context is
// built anew at each call, and the scope inside the copy is shared, so changes of mode or session
// rules show up.
std::function<TlPermissionContext()> permissionContextOf(const ConversationInputs &in) {
    return [in] { return buildSessionPermissionContext(in); };
}

}  // namespace

// The fields are copied one by one. A field added to MemoryCompositionInputs has to be copied here
// too, or it silently keeps its default, with no compile error to point it out.
MemoryCompositionInputs memoryInputsOf(const ConversationInputs &in) {
    auto part = withBasics<MemoryCompositionInputs>(in);
    part.memoryService = in.memoryService;
    part.settings = in.settings;
    part.smallFastModel = in.smallFastModel;
    part.pushProjectFile = in.pushProjectFile;
    part.deleteProjectFile = in.deleteProjectFile;
    part.pushAgentMemoryFile = in.pushAgentMemoryFile;
    part.deleteAgentMemoryFile = in.deleteAgentMemoryFile;
    return part;
}

// Starts from memoryInputsOf through a base assignment, so a field added there reaches the
// after-turn memory work as well; only the additional fields are set here.
AfterTurnMemoryInputs afterTurnMemoryInputsOf(const ConversationInputs &in) {
    AfterTurnMemoryInputs part;
    static_cast<MemoryCompositionInputs &>(part) = memoryInputsOf(in);
    part.afterTurnMemory = in.afterTurnMemory;
    part.projectPaths = in.projectPaths;
    part.searchEngine = in.searchEngine;
    part.settingsReader = in.settingsReader;
    return part;
}

BackgroundModelInputs backgroundModelInputsOf(const ConversationInputs &in) {
    auto part = withBasics<BackgroundModelInputs>(in);
    part.projectPaths = in.projectPaths;
    part.sessionMemory = in.sessionMemory;
    part.settingsReader = in.settingsReader;
    part.promptSuggestions = in.promptSuggestions;
    part.permissionContext = permissionContextOf(in);
    return part;
}

// The tool installs for the project that is active when it runs, so it gets the activeProjectId
// reader beside the fixed projectId of the basics.
PluginInstallToolInputs pluginInstallToolInputsOf(const ConversationInputs &in) {
    auto part = withBasics<PluginInstallToolInputs>(in);
    part.activeProjectId = in.activeProjectId;
    part.onPluginInstalled = in.onPluginInstalled;
    return part;
}

SubagentCompositionInputs subagentInputsOf(const ConversationInputs &in) {
    auto part = withBasics<SubagentCompositionInputs>(in);
    part.plugins = in.plugins;
    part.hookDispatcher = in.hookDispatcher;
    part.workEnvironmentText = in.workEnvironmentText;
    part.permissionContext = permissionContextOf(in);
    // Has to stay a callback: skillInputsOf calls subagentInputsOf, so calling it directly here
    // would recurse without end. As a closure it runs only when someone asks for the skill
    // registry.
    part.skillRegistry = [in] { return skillRegistryOf(skillInputsOf(in)); };
    return part;
}

// The skill inputs derive from the sub-agent inputs, so those are built first and assigned as the
// base part; the fields below are what skills need on top.
SkillCompositionInputs skillInputsOf(const ConversationInputs &in) {
    SkillCompositionInputs part;
    static_cast<SubagentCompositionInputs &>(part) = subagentInputsOf(in);
    part.activeProjectId = in.activeProjectId;
    part.recordSkillUsage = in.recordSkillUsage;
    part.sessionMemory = in.sessionMemory;
    part.skills = in.skills;
    return part;
}

// The order of registration settles name clashes, because safeRegister keeps the first tool of a
// name. The domains' tools are added without a capability, so their isEnabled is not asked, while
// the core tools below pass `in.capability`. Throws StateError before anything is built when no
// user was signed in at composition.
std::shared_ptr<ToolRegistry> composeToolRegistry(const ConversationInputs &in) {
    if (in.userId.isEmpty()) throw StateError(kNoUser);
    const QString userId = in.userId;
    const QString projectRoot = in.projectRoot;
    auto scope = in.scope;
    auto registry = std::make_shared<ToolRegistry>();
    // The tools act for the user read at composition, even if `in.currentUserId` answers
    // differently later. Another user therefore needs a registry of their own.
    auto currentUserId = [userId]() -> QString {
        if (userId.isEmpty()) throw StateError(kNoUser);
        return userId;
    };
    // The domains' tools come first: a core tool of the same name is then skipped.
    if (in.domainTools.build)
        for (std::shared_ptr<AiTool> &tool : in.domainTools.build(in.conversationId, currentUserId)) safeRegister(*registry, std::move(tool));
    // A provider and not the object itself: the tools take the scope's pointer at each use, so a
    // replaced read-file state would be picked up.
    auto readState = [scope] { return scope->readFileState; };
    auto projectRootGetter = [projectRoot]() -> std::optional<QString> {
        if (projectRoot.isEmpty()) return std::nullopt;
        return projectRoot;
    };
    const ToolPathResolver resolver(userId, in.projectId, isDesktop(in.capability), in.projectPaths);
    // Reads and writes add their path to the set the agent service drains each turn.
    const SkillCompositionInputs skills = skillInputsOf(in);
    // Does two things at different times: the path waits in the set until drainTouchedFilePaths
    // empties it, while conditional skills for the path are activated at once. The read, write and
    // edit tools share it, those made for sub-agents included.
    auto touched = [scope, skills](const QString &absolutePath, const QString &) {
        scope->touchedFilePaths->insert(absolutePath);
        activateConditionalSkills(skills, absolutePath);
    };

    safeRegister(*registry, std::make_shared<AskUserChoiceTool>(), in.capability);
    // Filled by position, so the order of the callbacks has to match the struct. Both plan tools
    // get the same set and thus change the same scope; a conversation without a mode of its own
    // reports the default mode.
    PlanModeToolDeps plan{currentUserId, [projectId = in.projectId] { return projectId; },
                          [conversationId = in.conversationId] { return conversationId; }, [scope] { scope->enterPlanMode(); },
                          [scope] { return scope->permissionMode.value_or(PermissionMode::defaultMode); },
                          [scope](std::optional<PermissionMode> mode) { scope->exitPlanMode(mode); }};
    safeRegister(*registry, std::make_shared<EnterPlanModeTool>(plan), in.capability);
    // The second argument is true only when the bypass feature is on and the platform is a
    // desktop; either one alone is not enough.
    safeRegister(*registry, std::make_shared<ExitPlanModeTool>(plan, isBypassPermissionsEnabled() && isDesktop(in.capability)), in.capability);
    const QString conversationId = in.conversationId;
    // The list is looked up by user and conversation at each call. The task reminder in
    // composeAiService looks it up by the same two ids, which is what makes the reminder speak of
    // the tasks these tools write.
    TodoToolDeps todo{[userId, conversationId] { return todosFor(userId, conversationId); }, in.hookDispatcher,
                      [](HookEvent event, const QString &session) { return globalHookRegistry().bundleFor(event, session); },
                      [conversationId] { return conversationId; }};
    safeRegister(*registry, std::make_shared<TaskCreateTool>(todo), in.capability);
    safeRegister(*registry, std::make_shared<TaskGetTool>(todo.todos), in.capability);
    safeRegister(*registry, std::make_shared<TaskListTool>(todo.todos), in.capability);
    safeRegister(*registry, std::make_shared<TaskUpdateTool>(todo), in.capability);
    // Store and scheduler belong to the user, not to the conversation, so jobs are shared between
    // the user's conversations; the conversation id only goes along with the tools' calls.
    CronToolDeps cron{[userId] { return cronStoreFor(userId); }, [userId] { return cronSchedulerFor(userId); }, {}, conversationId};
    safeRegister(*registry, std::make_shared<CronCreateTool>(cron), in.capability);
    safeRegister(*registry, std::make_shared<CronDeleteTool>(cron), in.capability);
    safeRegister(*registry, std::make_shared<CronListTool>(cron), in.capability);
    // ripgrep when start-up found it, else the built-in search.
    const auto searchEngine = [&in]() -> SearchEnginePtr {
        return in.searchEngine ? in.searchEngine() : std::make_shared<FileSearchService>();
    };
    safeRegister(*registry, std::make_shared<GrepTool>(searchEngine(), resolver, currentUserId, orphanCacheExcludeGlobs), in.capability);
    const QString projectId = in.projectId;
    safeRegister(*registry,
                 std::make_shared<SessionSearchTool>([userId, projectId] { return FileToolsSandbox::projectSessionsPath(userId, projectId); }),
                 in.capability);
    safeRegister(*registry, std::make_shared<GlobTool>(searchEngine(), resolver, currentUserId, orphanCacheExcludeGlobs), in.capability);
    safeRegister(*registry, std::make_shared<FileReadTool>(readState, currentUserId, touched, resolver), in.capability);
    if (isSendUserFileEnabled()) safeRegister(*registry, std::make_shared<SendUserFileTool>(resolver), in.capability);
    // Memory notes written or deleted by the tools pass the write guard and update the index.
    const ConversationMemoryToolSeams memorySeams = conversationMemoryToolSeams(memoryInputsOf(in));
    // Used by the write and edit tools and copied into the sub-agents' file tools further down, so
    // all of its fields have to be set before the first of them is built.
    FileWriteSeams seams;
    seams.resolver = resolver;
    seams.writeContentGate = memorySeams.writeContentGate;
    seams.postWriteHook = memorySeams.postWriteHook;
    // A written or edited file may call for a language-server plugin.
    seams.conditionalSkillActivator = [touched, board = in.lspRecommendations, scope, userId, conversationId](
                                          const QString &absolutePath, const QString &base) {
        // The shared touch step comes first, so a new file is recorded and its skills are
        // activated before a plugin is considered for it.
        touched(absolutePath, base);
        maybeTriggerLspRecommendation(board, scope, userId, conversationId, absolutePath);
    };
    // Hands out a raw pointer; the captured scope keeps the history alive as long as the seams
    // exist.
    seams.fileHistoryProvider = [scope]() -> FileHistoryState * { return scope->fileHistory.get(); };
    seams.costProvider = [scope]() -> SessionCostAccumulator * { return scope->costAccumulator.get(); };
    // Set up before the write and edit tools exist, so that an edit they report through
    // notifyLspFileEdited finds the manager initialised for this project.
    startProjectLanguageServers(in);
    seams.notifyLspFileEdited = [projectRoot](const QString &, const QString &absolutePath, const QString &content) {
        notifyLspFileEdited(projectRoot, absolutePath, content);
    };
    safeRegister(*registry, std::make_shared<FileWriteTool>(readState, currentUserId, seams), in.capability);
    safeRegister(*registry, std::make_shared<FileEditTool>(readState, currentUserId, seams), in.capability);
    // Deleting has gates of its own, one for the path and one for the content, since it does not
    // go through the write seams above.
    safeRegister(*registry,
                 std::make_shared<FileDeleteTool>(resolver, memorySeams.deletePathGate, memorySeams.deleteContentGate,
                                                  memorySeams.postDeleteHook),
                 in.capability);
    safeRegister(*registry, std::make_shared<SwitchProjectTool>(in.projects, in.activeProjectId, in.switchProject), in.capability);
    safeRegister(*registry, std::make_shared<UpdateUserSettingsTool>(in.settingsReader, in.settingsUpdater), in.capability);
    // Background runs go to the conversation's task registry, where TaskOutput and TaskStop find them.
    const TasksProviderCallback conversationTasks = [conversationId] { return tasksFor(conversationId); };
    BashToolOptions bash;
    bash.sessionId = in.conversationId;
    bash.tasksProvider = conversationTasks;
    bash.displaySearchDirs = [resolver] { return resolver.displaySearchDirs(); };
    safeRegister(*registry, std::make_shared<BashTool>(projectRootGetter, currentUserId, bash), in.capability);
    safeRegister(*registry, std::make_shared<PowerShellTool>(projectRootGetter, currentUserId, conversationTasks, in.conversationId),
                 in.capability);
    if (lspToolWanted(in)) {
        // ToolSearch loads the deferred tools (LSP, the plan-mode tools): what it finds goes out
        // with its full definition from the next request on.
        std::weak_ptr<ToolRegistry> self = registry;
        // The search tool gets a weak pointer because the registry owns the tool: a strong one
        // would form a cycle, and neither would be freed. The names it finds are added to the
        // scope's set, which discoveredToolNamesProvider reads for later requests.
        safeRegister(*registry,
                     std::make_shared<ToolSearchTool>([self] { return self.lock().get(); },
                                                      [scope](const QSet<QString> &names) { *scope->discoveredToolNames += names; }),
                     in.capability);
        safeRegister(*registry, std::make_shared<LspTool>([projectRoot] { return projectRoot; }), in.capability);
    }
    // A null result needs no test here, because safeRegister skips a null tool.
    safeRegister(*registry, makePluginInstallTool(pluginInstallToolInputsOf(in)), in.capability);

    safeRegister(*registry, std::make_shared<WebFetchTool>(webFetchSummariser(in.currentEndpoint, scope, in.conversationId)), in.capability);
    // Last of the built-in tools; the same instance across rebuilds of the registry.
    if (!scope->snipTool) scope->snipTool = std::make_shared<SnipTool>();
    // Passed as a copy, not moved, so that the scope keeps its instance for the next rebuild of
    // the registry.
    safeRegister(*registry, scope->snipTool, in.capability);

    // The tools of the configured MCP servers, when MCP is on.
    if (const auto mcp = in.mcpTools ? in.mcpTools() : nullptr) mcp->follow(registry, in.conversationId);

    // The Agent and task tools; a sub-agent's file tools keep a read-file state of their own.
    IsolatedFileToolsBuilder freshFileTools = [resolver, currentUserId, touched, seams](std::shared_ptr<ReadFileState> state) {
        // A file the main conversation has read does not count as read for the sub-agent, nor the
        // other way round. `touched` and `seams` remain the conversation's own, so a sub-agent's
        // edits still reach its file history, its costs and its conditional skills.
        ReadFileStateProvider own = [state] { return state; };
        return std::vector<std::shared_ptr<AiTool>>{std::make_shared<FileReadTool>(own, currentUserId, touched, resolver),
                                                    std::make_shared<FileWriteTool>(own, currentUserId, seams),
                                                    std::make_shared<FileEditTool>(own, currentUserId, seams)};
    };
    // Registered after the tools above, so those are already in the registry that is handed over
    // for the sub-agents to draw on.
    registerSubagentTools(*registry, registry, skills, freshFileTools);
    registerSkillTool(*registry, registry, skills, freshFileTools);

    logLine(QStringLiteral("[TOOL_DUMP] total=%1: %2").arg(registry->toolCount()).arg(registry->toolNames().join(QStringLiteral(", "))));
    return registry;
}

namespace {

/// "auto" only while its feature flag is on and the user opted in; every other mode as it is.
PermissionMode gateAutoMode(PermissionMode mode, const UserSettingsPtr &settings) {
    // Applied again for each context, not once when the mode is chosen: withdrawing the opt-in
    // turns a stored "auto" into the default mode at the next decision, while the stored value
    // stays as it was.
    if (mode != PermissionMode::autoMode) return mode;
    // Settings that are not loaded count as no opt-in, so "auto" does not hold before they arrive.
    return isAutoModeEnabled() && settings && settings->permissions.autoModeOptIn ? mode : PermissionMode::defaultMode;
}

}  // namespace

// Built anew for each decision from the scope and the readers, and not cached, so a rule, folder
// or mode granted a moment ago already applies to the next tool call. The tool filter and the
// include check for instruction files build theirs here too, which keeps all of them on the same
// rules.
TlPermissionContext buildSessionPermissionContext(const ConversationInputs &in) {
    TlPermissionContext context;
    const auto &scope = in.scope;
    const UserSettingsPtr settings = in.settingsReader ? in.settingsReader() : nullptr;
    const bool desktop = isDesktop(in.capability);

    // The settings' default mode: "plan" is not a mode a conversation starts in.
    PermissionMode fallback = in.defaultPermissionMode ? in.defaultPermissionMode() : PermissionMode::defaultMode;
    if (fallback == PermissionMode::plan) fallback = PermissionMode::defaultMode;
    fallback = gateAutoMode(fallback, settings);
    // The platform goes first, then the conversation's own mode, then the settings' default. A
    // stored mode that fails the gate does not move on to the fallback: with "auto" stored and no
    // opt-in the result is the default mode, even if the settings name another one.
    if (!desktop) {
        context.mode = PermissionMode::defaultMode;
    } else if (scope->permissionMode) {
        context.mode = gateAutoMode(*scope->permissionMode, settings);
    } else {
        context.mode = fallback;
    }
    if (context.mode == PermissionMode::autoMode) {
        context.autoModeArmed = true;
    } else if (context.mode == PermissionMode::plan) {
        // In plan mode, auto stays armed when planning was entered from it. With no earlier mode
        // recorded the fallback decides, which has passed the gate already; a recorded mode is
        // compared here together with the feature flag.
        if (!scope->prePlanMode) context.autoModeArmed = fallback == PermissionMode::autoMode;
        else context.autoModeArmed = *scope->prePlanMode == PermissionMode::autoMode && isAutoModeEnabled();
    }

    // The user of this moment, who may differ from the one read at composition. When signed out,
    // context.userId stays unset and the scratchpad step below is skipped.
    const QString user = in.currentUserId ? in.currentUserId() : in.userId;
    if (!user.isEmpty()) context.userId = user;
    QStringList dirs;
    // The synchronous path is asked for only once the sandbox is warmed up. Before that the app
    // data folder is left out of the working folders, and a later context includes it.
    if (FileToolsSandbox::isWarmed()) dirs << FileToolsSandbox::appDataRootPathSync();
    if (!in.projectRoot.isEmpty()) dirs << in.projectRoot;
    if (in.additionalWorkingDirectories) dirs << in.additionalWorkingDirectories();
    // Folders granted during the conversation live in the scope, so they last for the conversation
    // and are not written to the settings here.
    for (const QString &dir : *scope->sessionDirectories) dirs << dir;
    context.workingDirs = WorkingDirSet(dirs);
    if (!user.isEmpty() && FileToolsSandbox::isWarmed()) {
        try {
            FileToolsSandbox::ensureProjectScratchpad(user, in.projectId);
        } catch (const std::exception &) {
            // A missing scratchpad only costs questions; the decision still goes on.
        }
        // Reached even when creating the folder failed: the path is still named as writable, so a
        // scratchpad that appears later needs no change here.
        context.internalWritableRoots = WorkingDirSet({FileToolsSandbox::projectScratchpadPath(user, in.projectId)});
    }

    context.rules.bundled = bundledDefaultRules();
    if (!desktop) context.rules.platform = PermissionRuleSet::empty().appendDeny(PermissionRule{QStringLiteral("Bash"), std::nullopt});
    // The layers are kept apart, not merged, so each keeps its source, and the include check in
    // composePromptInputs can set one layer alone. A layer whose reader is unset, or whose
    // settings are not loaded, stays as the context starts with it.
    if (in.policyPermissionRules) context.rules.policy = in.policyPermissionRules();
    if (settings) context.rules.user = settings->permissions.rules();
    if (in.projectPermissionRules) context.rules.project = in.projectPermissionRules();
    context.rules.session = scope->sessionRules->state();
    // The composer is held weakly, so these inputs do not prolong its life; once it is gone, no
    // tools are added to the always-allowed set.
    if (const std::shared_ptr<SkillRegistryComposer> skills = in.skills.lock())
        context.alwaysAllowTools.unite(skills->alwaysAllowedTools(in.conversationId));
    context.capability = in.capability;
    context.projectId = in.projectId;
    context.shellCwd = in.projectRoot;
    context.projectRoot = in.projectRoot;
    // The pointer is shared with the scope: denials recorded through one context are still there
    // in the next, although the context itself is rebuilt each time.
    context.autoModeDenials = scope->autoModeDenials;
    if (in.onAutoModeDenial) context.onAutoModeDenial = in.onAutoModeDenial;
    if (in.onAutoModeChecking) context.onAutoModeChecking = in.onAutoModeChecking;

    // The classifier's transcript is the running turn's; the turn loop hands it in.
    const AutoModeSettings lists = settings ? settings->permissions.autoMode : AutoModeSettings{};
    // Lets the classifier's model calls be charged to this conversation. The captured scope keeps
    // the accumulator behind the raw pointer alive.
    auto costOf = [scope]() -> SessionCostAccumulator * { return scope->costAccumulator.get(); };
    // A new classifier comes with each context, so edited allow, deny and environment lists apply
    // from the next decision on. Without settings all three lists are empty.
    context.autoModeClassifier = std::make_shared<AutoModeClassifier>(
        autoModeModelResolver(in.smallFastModel, costOf), AutoModeClassifier::MessageSource(), lists.allow,
        lists.softDeny, lists.environment);
    return context;
}

// Sets the providers a turn's prompt is made from. They capture `settings` as a raw pointer, so
// the settings source has to outlive the service that gets this configuration; a null source is
// allowed and leaves the related answers unset.
void composePromptInputs(const ConversationInputs &in, AiServiceConfig &config) {
    AiSettingsSource *settings = in.settings;
    config.activePersonaIdProvider = [settings] { return settings ? settings->activePersonaId() : std::nullopt; };
    config.systemPromptOverridesProvider = [settings]() -> std::optional<SystemPromptOverrides> {
        if (!settings) return std::nullopt;
        return SystemPromptOverrides{settings->customSystemPrompt(), settings->appendSystemPrompt()};
    };
    config.promptContextBuilder = [settings](const QSet<QString> &toolNames) -> std::optional<PromptContext> {
        PromptContext context;
        context.toolNames = toolNames;
        // The reply language chosen in the settings goes first, and the system locale's language
        // stands in when none is chosen.
        std::optional<QString> language = settings ? settings->replyLanguage() : std::nullopt;
        context.language = language ? language : getSystemLocaleLanguage();
        context.platform = promptPlatformName();
        return context;
    };
    // Permission explanations are written in the language the interface is shown in.
    config.localeProvider = [settings] { return settings ? settings->interfaceLanguage() : std::nullopt; };
    auto tracker = in.scope->stalenessTracker;
    // Runs when a snapshot is wanted, with its own copy of the inputs, so the model, the user, the
    // folders and the MCP servers are those of that moment and not those of composition. Readers
    // that are unset leave their fields at the defaults.
    config.envSnapshotBuilder = [in, tracker, settings](const MessageList &messages) -> std::optional<EnvSnapshot> {
        EnvSnapshot snapshot;
        snapshot.messages = messages;
        if (in.userEmail) snapshot.user = in.userEmail();
        if (const ChatEndpointPtr endpoint = in.currentEndpoint ? in.currentEndpoint() : nullptr)
            snapshot.model = endpoint->model.displayName.isEmpty() ? endpoint->model.id : endpoint->model.displayName;
        const std::optional<QString> personaId = settings ? settings->activePersonaId() : std::nullopt;
        snapshot.devEnvironment =
            PromptComposer::getActivePersona(personaId.value_or(QStringLiteral("general")))->includesDevEnvironment;
        snapshot.workingDirectory = in.projectRoot;
        // True only when a .git directory lies directly in the project root. A .git file, as
        // linked worktrees have, or a repository further up does not count.
        snapshot.isGitRepo = !in.projectRoot.isEmpty() && QFileInfo(QDir(in.projectRoot).filePath(QStringLiteral(".git"))).isDir();
        const QString user = in.currentUserId ? in.currentUserId() : in.userId;
        if (!user.isEmpty() && FileToolsSandbox::isWarmed()) {
            // A project folder that cannot be resolved leaves the instructions folder unset; the
            // rest of the snapshot is still built.
            try {
                snapshot.projectInstructionsDir = FileToolsSandbox::projectDirPathSync(user, in.projectId);
            } catch (const TlError &) {
            }
        }
        if (in.additionalWorkingDirectories) snapshot.additionalWorkingDirectories = in.additionalWorkingDirectories();
        snapshot.platform = promptPlatformName();
        const QString shell = qEnvironmentVariable("SHELL");
        const QString comspec = qEnvironmentVariable("COMSPEC");
        // SHELL goes before COMSPEC, which Windows sets. With SHELL unset and COMSPEC naming
        // cmd.exe, the snapshot reports cmd.exe; with both empty the field stays unset.
        if (!shell.isEmpty() || !comspec.isEmpty()) snapshot.shell = shell.isEmpty() ? comspec : shell;
        snapshot.osVersion = QSysInfo::prettyProductName();
        if (tracker) snapshot.changedData = tracker->staleChannels();
        if (in.inventorySummary) snapshot.inventorySummary = in.inventorySummary();
        if (in.workEnvironmentText) snapshot.workEnvironment = in.workEnvironmentText();
        fillMcpEnvironment(snapshot, in.mcpTools ? in.mcpTools() : nullptr);
        return snapshot;
    };
    // Includes never pull in what the file tools may not read: the bundled secret-file rules
    // and the user's Read deny rules hold for instruction files too.
    TlInstructionsLoader::IncludeGuard guard = [in](const QString &path) {
        // The loader's own path rule comes first, so the larger permission context is built only
        // for paths that pass it.
        if (!TlInstructionsLoader::isIncludeAllowedByDefault(path)) return false;
        TlPermissionContext context = buildSessionPermissionContext(in);
        context.rules.bundled = bundledDefaultRules();
        // Only a block that comes from a rule refuses the include. A path blocked for another
        // reason may still be pulled in, since an include is not a tool call that could ask the
        // user.
        return isPathAllowed(path, context, FileOperationType::read).blockReason != BlockReasonKind::rule;
    };
    const QString userId = in.userId;
    // Without a live reader the id from composition stands in, so the loader is always given a
    // callable function.
    auto currentUser = in.currentUserId ? in.currentUserId : std::function<QString()>([userId] { return userId; });
    auto loader = std::make_shared<TlInstructionsLoader>(currentUser, [projectId = in.projectId] { return projectId; },
                                                         std::move(guard), [id = in.conversationId] { return id; },
                                                         in.hookDispatcher);
    // The three callbacks share one loader, so instructionsInvalidate acts on the very object that
    // the other two load from; separate loaders would leave it without effect.
    config.instructionsBuilder = [loader] { return loader->load(); };
    config.instructionsInvalidate = [loader] { loader->invalidate(); };
    config.loadConditionalRules = [loader](const QStringList &paths, const QString &cwd) {
        return loader->loadConditionalRules(paths, cwd);
    };
}

// Brackets each tool run for the staleness tracker. The hooks are plain assignments, so they
// replace any that were set on this registry before.
void installToolHooks(const ConversationInputs &in, ToolRegistry &registry) {
    auto tracker = in.scope->stalenessTracker;
    registry.onToolStart = [tracker](const QString &) {
        if (tracker) tracker->beginToolWrite();
    };
    registry.onToolEnd = [tracker, succeeded = in.domainTools.onToolSucceeded](const QString &name, const Json &, const Json &data) {
        // The tool's write is closed before the domain's callback runs, so whatever that callback
        // changes falls outside the bracket.
        if (tracker) tracker->endToolWrite();
        if (succeeded) succeeded(name, data);
    };
}

// Expects the registry that composeToolRegistry built from the same inputs: tools and service then
// work on one scope. The registry is changed here, as its start and end hooks are set.
std::shared_ptr<AiService> composeAiService(const ConversationInputs &in, std::shared_ptr<ToolRegistry> registry) {
    auto scope = in.scope;
    auto tracker = scope->stalenessTracker;
    installToolHooks(in, *registry);

    AiServiceConfig config;
    config.costAccumulator = scope->costAccumulator;
    config.currentEndpoint = in.currentEndpoint;
    config.projectIdProvider = [projectId = in.projectId] { return projectId; };
    config.toolRegistry = registry;
    config.sessionIdProvider = [id = in.conversationId] { return id; };
    // This is the root known from start-up, not the folder of the conversation's project; that one
    // goes out through the environment snapshot and the permission context.
    config.projectRootProvider = [] { return startup::projectRoot(); };
    config.usageKind = QStringLiteral("chat");
    // Set before taskListSnapshotProvider further down, which takes a copy of it.
    config.userIdProvider = in.currentUserId ? in.currentUserId : std::function<QString()>([u = in.userId] { return u; });

    config.autoCompactor = std::make_shared<AutoCompactor>();
    auto endpointOf = in.currentEndpoint;
    const QString conversationId = in.conversationId;
    // Memory notes come back through the memory's own attachment, not as re-read files.
    config.compactor = std::make_shared<Compactor>(conversationCompactSummariser(endpointOf, scope, conversationId),
                                                   [](const QString &path) { return isMemoryNotePath(path); });
    // The same object the main file tools reach through their provider, so what they record as
    // read is what the service works with.
    config.readFileState = scope->readFileState;
    config.skills = scope->skillState;
    config.scope = scope;
    config.sessionMemory = in.sessionMemory;
    config.permissionContextProvider = [in]() { return std::optional<TlPermissionContext>(buildSessionPermissionContext(in)); };
    config.planModeFlagsProvider = [scope] { return PlanModeFlags{scope->hasExitedPlanMode, scope->needsPlanModeExitAttachment}; };
    // An argument without a value leaves its flag alone: called with true and nullopt, it sets
    // hasExitedPlanMode and does not touch needsPlanModeExitAttachment.
    config.planModeFlagsUpdater = [scope](std::optional<bool> exited, std::optional<bool> needsAttachment) {
        if (exited) scope->hasExitedPlanMode = *exited;
        if (needsAttachment) scope->needsPlanModeExitAttachment = *needsAttachment;
    };
    config.stateStalenessTracker = tracker;
    // Returns a copy of the set, so names that ToolSearch adds while a request is being made do
    // not change what the caller holds.
    config.discoveredToolNamesProvider = [scope] { return *scope->discoveredToolNames; };
    config.promptLibrary = PromptLibrary::shipped();
    config.drainTouchedFilePaths = [scope] {
        // Copied before the set is cleared, so each recorded path is handed out once. Example:
        // a.txt read twice and b.txt once give two paths, in no fixed order, and draining again at
        // once gives none.
        const QStringList paths(scope->touchedFilePaths->begin(), scope->touchedFilePaths->end());
        scope->touchedFilePaths->clear();
        return paths;
    };
    // Takes the denied tools from the same context that the decisions use, so a tool denied as a
    // whole by a rule in force now is already known when the tools of a request are filtered.
    config.toolFilterContextProvider = [in]() -> std::optional<ToolFilterContext> {
        ToolFilterContext filter;
        const TlPermissionContext context = buildSessionPermissionContext(in);
        const QStringList denied = context.rules.blanketDeniedTools();
        filter.deniedTools = QSet<QString>(denied.begin(), denied.end());
        filter.sessionContext.headless = false;
        return filter;
    };
    config.maxIterations = in.maxIterations;
    // The candidates are gathered at each lookup, so a project folder added after composition is
    // considered without building the service again.
    config.projectInferenceLookup = [in](const QString &path) -> std::optional<ProjectInferenceHit> {
        const auto found = inferProjectFromPath(path, projectInferenceCandidates(in), in.projectId);
        if (!found) return std::nullopt;
        return found->toHit();
    };
    config.lspDiagnosticsProvider = [root = in.projectRoot] { return lspDiagnosticsAttachmentText(root); };
    // The user is read per call: the conversation's task list belongs to whoever is signed in.
    config.taskListSnapshotProvider = [user = config.userIdProvider, conversationId] {
        return taskReminderTasksOf(user(), conversationId);
    };
    config.hookDispatcher = in.hookDispatcher;
    // This and the calls after it fill further fields of the same configuration, so they have to
    // run before it is moved into the service.
    composePromptInputs(in, config);
    composeMemoryPromptInputs(memoryInputsOf(in), config);
    composeBackgroundModelUses(backgroundModelInputsOf(in), config);
    composeAfterTurnMemory(afterTurnMemoryInputsOf(in), config);
    composeSkillInputs(skillInputsOf(in), config);
    // Without a dispatcher the registry reference stays unset too, so the service is not given
    // hooks that it has no way to run.
    if (in.hookDispatcher)
        config.hookRegistryRef = [](HookEvent event, const QString &sessionId) { return globalHookRegistry().bundleFor(event, sessionId); };
    // The configuration is moved away here; a field set after this point would not reach the
    // service.
    return std::make_shared<AiService>(std::move(config));
}

}  // namespace tl

/*
 * Gives a conversation its sub-agent tools and what they need to run. registerSubagentTools fills
 * an AgentToolDeps with closures over the conversation's inputs, so the endpoint, user, plugins
 * and MCP client are read when a tool asks, not at registration. To start an agent, the runner
 * factory locks the conversation's registry and buildLocalAgentRunner gives the runner a copy of
 * it from isolateFileToolState. Definitions take their own path: loadAgentDefinitions gathers the
 * sources and subagentRegistryFor keeps the active ones. One task registry serves the four tools,
 * and a process-wide map of command queues leads finished tasks back to their conversations.
 */
#include "bootstrap/subagent_composition.h"

#include <QHash>

#include "plugin_system/plugin_agent_loader.h"
#include "prompts/skills/skill_invoke_context.h"
#include "prompts/skills/skill_registry.h"
#include "prompts/personas/prompt_attachments.h"
#include "query/command_queue.h"
#include "query/tool_result_spiller.h"
#include "services/state/read_file_state.h"
#include "services/agents/custom_agent_loader.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/state/session_scope.h"
#include "services/todos/todo_controller.h"
#include "tasks/local_agent/local_agent_task.h"
#include "utils/task_notification_sink.h"
#include "tasks/tasks_provider.h"
#include "tool_registry.h"
#include "tools/agent_tool/agent_name_registry.h"
#include "tools/agent_tool/agent_tool.h"
#include "tools/agent_tool/task_tools.h"
#include "utils/errors.h"
#include "utils/hooks/hook_registry.h"
#include "utils/log.h"
#include "utils/permissions/auto_mode_classifier.h"

namespace tl {

namespace {

// One map per process, from conversation id to command queue, shared by the registrations and the
// sink installed below. Its entries are weak, so the map does not keep a queue alive once its
// conversation has let go of it.
QHash<QString, std::weak_ptr<CommandQueue>> &notificationQueues() {
    static QHash<QString, std::weak_ptr<CommandQueue>> queues;
    return queues;
}

/// Finished background tasks reach their conversation as a meta task-notification command.
/// Only where nothing else routes them (the agent driver): a signed-in chat installs a sink that
/// also wakes the conversation's controller, and that one must not be replaced.
void ensureNotificationRouting(const QString &conversationId, const std::shared_ptr<CommandQueue> &queue) {
    if (conversationId.isEmpty() || !queue) return;
    // This comes before the sink check so that a conversation registered after the sink exists can
    // still be found by it. Registering the same id again replaces the earlier queue.
    notificationQueues().insert(conversationId, queue);
    if (hasTaskNotificationSink()) return;
    installTaskNotificationSink([](const std::optional<QString> &sessionId, const QString &text) {
        if (!sessionId) return;
        // An unknown id yields an empty weak_ptr, which locks to null just like a queue that is
        // already gone; in both cases the notification is dropped.
        const std::shared_ptr<CommandQueue> target = notificationQueues().value(*sessionId).lock();
        if (!target) return;
        QueuedCommand command;
        command.mode = CommandMode::taskNotification;
        command.value = text;
        command.isMeta = true;
        target->enqueuePendingNotification(command);
    });
}

/// The auto-mode classifier's review of a finished sub-agent's work, by the conversation's own
/// classifier (its small fast model and the user's auto-mode lists).
QCoro::Task<HandoffReview> reviewHandoff(SubagentCompositionInputs in, MessageList history, AbortSignalPtr signal) {
    // The permission context is built at this moment, so the review uses the classifier in force
    // when the sub-agent finishes. The parameters are taken by value because the coroutine must
    // own them while the verdict is pending.
    const std::shared_ptr<AutoModeClassifier> classifier = in.permissionContext ? in.permissionContext().autoModeClassifier : nullptr;
    // Without a classifier the work is not blocked, but the third field marks the review as
    // unavailable, which tells this result apart from a verdict that let the work pass.
    if (!classifier) co_return HandoffReview{false, QString(), true};
    auto classifying = classifier->classifyHandoff(std::move(history), std::move(signal));
    const AutoModeClassifierResult verdict = co_await std::move(classifying);
    co_return HandoffReview{verdict.shouldBlock, verdict.reason, verdict.unavailable};
}

}  // namespace

// Works in two passes: it indexes the fresh tools by name, then walks the source registry and
// registers either the namesake or the original. With [read, search, edit] and fresh tools read'
// and edit', the result is [read', search, edit']. The source registry is left unchanged.
std::shared_ptr<ToolRegistry> isolateFileToolState(const ToolRegistry &registry, const IsolatedFileToolsBuilder &fresh) {
    auto isolated = std::make_shared<ToolRegistry>();
    isolated->onToolStart = registry.onToolStart;
    isolated->onToolEnd = registry.onToolEnd;
    QHash<QString, AiToolPtr> replacements;
    if (fresh) {
        // The builder is called once with one new ReadFileState, so the fresh tools share a record
        // among themselves and a read by one counts for an edit by another, while the parent's
        // record stays apart.
        for (const AiToolPtr &tool : fresh(std::make_shared<ReadFileState>()))
            if (tool) replacements.insert(tool->name(), tool);
    }
    // The loop runs over the source's tools, so a fresh tool without a namesake there is not
    // added: isolation cannot give a sub-agent a tool its parent lacks.
    for (const AiToolPtr &tool : registry.tools()) isolated->registerTool(replacements.value(tool->name(), tool));
    return isolated;
}

LocalAgentRunnerPtr buildLocalAgentRunner(const SubagentCompositionInputs &in, const ToolRegistry &registry, const IsolatedFileToolsBuilder &fresh) {
    const ChatEndpointPtr endpoint = in.currentEndpoint ? in.currentEndpoint() : nullptr;
    // Null is the one failure signal here, and the runner factory turns it into an error. Past
    // this line at least one of the two clients is set.
    if (!endpoint || (!endpoint->openAiClient && !endpoint->varavavavClient)) return nullptr;
    auto runner = std::make_shared<LocalAgentRunner>();
    runner->openAiClient = endpoint->openAiClient;
    // The runner gets exactly one client: the second is filled in only when the endpoint has no
    // openAiClient, even if it offers both.
    if (!runner->openAiClient) runner->varavavavClient = endpoint->varavavavClient;
    runner->packer = endpoint->packer;
    // The copy is taken now, so a tool registered in the conversation later does not reach a
    // runner that is already built.
    runner->toolRegistry = isolateFileToolState(registry, fresh);
    runner->taskRegistry = tasksFor(in.conversationId);
    runner->userId = in.currentUser();
    runner->projectId = in.projectId;
    runner->sessionId = in.conversationId;
    runner->costAccumulator = in.scope ? in.scope->costAccumulator : nullptr;
    runner->permissionContextProvider = in.permissionContext;
    // The chat session installs the parent conversation's handler for a sub-agent's confirm ask;
    // until it does, such asks are refused with the fixed text. Looked up per ask, so the
    // handler of whichever controller has the conversation open answers.
    std::weak_ptr<SessionScope> askScope = in.scope;
    runner->askHandlerProvider = [askScope] {
        const std::shared_ptr<SessionScope> scope = askScope.lock();
        return scope ? scope->subagentAskHandler : SubagentAskHandler();
    };
    runner->hookDispatcher = in.hookDispatcher;
    // The registry lookups are set together with the dispatcher; without one they stay unset.
    if (in.hookDispatcher) {
        runner->hookBundleFor = [](HookEvent event, const QString &sessionId) { return globalHookRegistry().bundleFor(event, sessionId); };
        runner->sessionHooksFor = [](HookEvent event, const QString &id) { return globalHookRegistry().sessionHooksFor(event, id); };
    }
    // A sub-agent works on its conversation's task list.
    runner->taskListProvider = [userId = runner->userId, conversationId = in.conversationId] {
        return taskReminderTasksOf(userId, conversationId);
    };
    // The text is fetched whenever the environment is built, not when the runner is, so a change
    // between the two shows up.
    runner->workEnvironmentBuilder = [text = in.workEnvironmentText] {
        EnvSnapshot snapshot;
        if (text) snapshot.workEnvironment = text();
        return buildWorkEnvironment(snapshot);
    };
    // The lambda is no coroutine itself: it passes its copy of the inputs by value into
    // reviewHandoff, whose frame then owns them for as long as the review takes.
    runner->handoffClassifier = [in](MessageList history, AbortSignalPtr signal) {
        return reviewHandoff(in, std::move(history), std::move(signal));
    };
    const QString spillUser = runner->userId;
    const QString spillProject = runner->projectId;
    runner->resultSpiller = [spillUser, spillProject](QString text, qint64 limit, QString toolUseId,
                                                      QString toolName) -> QCoro::Task<std::optional<QString>> {
        // The user and project were copied out of the runner above, so the closure stored in the
        // runner needs no pointer back to it, which would form a cycle if it were an owning one.
        auto spilling = ToolResultSpiller::maybeSpill(text, limit, spillProject, toolUseId, toolName, spillUser);
        const ToolResultSpillDecision decision = co_await std::move(spilling);
        if (decision.message) co_return decision.message;
        co_return std::nullopt;
    };
    return runner;
}

namespace {
// A skill an agent definition preloads: the exact name, then the name under the agent's
// own prefix ("plugin:agent" looks in "plugin:"), then any prefixed skill of that name.
PromptCommandPtr findAgentSkill(const SkillRegistry &skills, const QString &agentType, const QString &name) {
    if (PromptCommandPtr exact = skills.lookup(name)) return exact;
    // For "git:reviewer" the prefix is "git", so "lint" is tried as "lint", then "git:lint". A
    // type without a colon is its own prefix: "reviewer" leads to "reviewer:lint".
    const QString prefix = agentType.section(u':', 0, 0);
    if (!prefix.isEmpty())
        if (PromptCommandPtr prefixed = skills.lookup(prefix + u':' + name)) return prefixed;
    // The last resort takes the first match in the registry's order. The colon is part of the
    // suffix, so "web:lint" matches "lint" but "web:prelint" does not.
    for (const PromptCommandPtr &skill : skills.all())
        if (skill->name.endsWith(u':' + name)) return skill;
    return nullptr;
}

// The text a preloaded skill gives the sub-agent; its shell snippets are not run.
QCoro::Task<std::optional<QString>> preloadedSkillText(SubagentCompositionInputs in, QString agentType, QString name) {
    const std::shared_ptr<SkillRegistry> skills = in.skillRegistry ? in.skillRegistry() : nullptr;
    const PromptCommandPtr skill = skills ? findAgentSkill(*skills, agentType, name) : nullptr;
    if (!skill) co_return std::nullopt;
    // A skill without a prompt function gives its body, less the leading white space. A body of
    // nothing but white space yields an empty text, not nullopt, so it still counts as found.
    if (!skill->getPrompt) {
        qsizetype start = 0;
        while (start < skill->body.size() && skill->body.at(start).isSpace()) ++start;
        co_return skill->body.mid(start);
    }
    SkillInvokeContext context;
    context.sessionId = in.conversationId;
    context.shellRunner = [](QString command) -> QCoro::Task<PromptShellResult> {
        denyPromptShell(command);
        co_return PromptShellResult{};
    };
    const QString user = in.currentUser();
    if (!user.isEmpty()) context.userId = user;
    // The co_await has to stay inside the try, because an expansion may fail after it has
    // suspended as well as in the call itself.
    try {
        auto expanding = skill->getPrompt(QString(), context);
        co_return co_await std::move(expanding);
    } catch (const std::exception &e) {
        // A skill that cannot be expanded is left out; the agent still starts.
        logLine(QStringLiteral("[agent] preloaded skill ") + name + QStringLiteral(" failed: ") + QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
}
}  // namespace

// The order of the appends is the order of the list, and activeAgentDefinitions sees it whole, so
// a new source has to be placed with care and before that call. A signed-out user gets the
// built-in and managed agents alone.
AgentLoadResult loadAgentDefinitions(const QString &userId, const QString &projectId, const QList<LoadedPlugin> &plugins) {
    AgentLoadResult result;
    const SubagentRegistry builtIns = buildDefaultSubagentRegistry();
    for (const auto &definition : builtIns.all()) result.all.push_back(definition);
    // Each source loads inside its own try, so one that fails is logged and the rest still load.
    // As load() returns before the loop adds anything, a source that throws there contributes
    // nothing rather than a part of its list.
    auto append = [&result](const char *source, const std::function<std::vector<SubagentDefinitionPtr>()> &load) {
        try {
            for (const auto &definition : load()) result.all.push_back(definition);
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[agents] ") + QString::fromUtf8(source) + QStringLiteral(" agents not loaded: ") + QString::fromUtf8(error.what()));
        }
    };
    if (!userId.isEmpty()) append("plugin", [&] { return loadAgentsOfPlugins(plugins, userId); });
    if (!userId.isEmpty()) {
        // The restriction drops the user's and the project's files; plugin agents, loaded above,
        // and managed ones, loaded below, are not subject to it.
        if (!agentsRestrictedToPlugins()) {
            append("user", [&] { return loadUserAgents(userId); });
            // The project's "agents" folder holds only what was written on this device: the
            // project files sync takes nothing but instruction files from other members.
            if (!projectId.isEmpty()) append("project", [&] { return loadProjectAgents(userId, projectId); });
        }
    }
    append("managed", [] { return loadManagedAgents(); });
    result.active = activeAgentDefinitions(result.all);
    return result;
}

SubagentRegistry subagentRegistryFor(const QString &userId, const QString &projectId, const QList<LoadedPlugin> &plugins) {
    ensureDreamKillerRegistered();
    ensureRemoteAgentKillerRegistered();
    ensureMonitorMcpKillerRegistered();
    ensureInProcessTeammateKillerRegistered();
    ensureLocalWorkflowKillerRegistered();
    return SubagentRegistry(loadAgentDefinitions(userId, projectId, plugins).active);
}

// Reads the user once and uses the same id for the plugins and the agent files, so both belong to
// one user even if the sign-in changes meanwhile.
SubagentRegistry subagentRegistryFor(const SubagentCompositionInputs &in) {
    const QString userId = in.currentUser();
    return subagentRegistryFor(userId, in.projectId, in.plugins ? in.plugins(userId) : QList<LoadedPlugin>());
}

// The registry owns the tools and the tools own these closures, so `self` is weak: a strong
// pointer would keep the registry alive forever.
void registerSubagentTools(ToolRegistry &registry, std::weak_ptr<ToolRegistry> self, const SubagentCompositionInputs &in,
                           IsolatedFileToolsBuilder fresh) {
    const TaskRegistryPtr tasks = tasksFor(in.conversationId);
    // The same name registry goes to AgentTool and SendMessageTool, so both work on one set of
    // names.
    auto names = std::make_shared<AgentNameRegistry>();
    if (in.scope) ensureNotificationRouting(in.conversationId, in.scope->commandQueue);

    AgentToolDeps deps;
    auto userOf = [in]() -> QString { return in.currentUser(); };
    // The catalogue is rebuilt on each call, so newly enabled plugins and edited agent files count
    // without registering the tools again.
    deps.subagents = [in] { return subagentRegistryFor(in); };
    deps.tasks = tasks;
    deps.runnerFactory = [in, self, fresh, userOf]() -> LocalAgentRunnerPtr {
        const std::shared_ptr<ToolRegistry> parent = self.lock();
        // A registry that is gone, a signed-out user or an empty conversation id ends in an
        // exception here, before a runner is built.
        if (!parent || userOf().isEmpty() || in.conversationId.isEmpty())
            throw StateError(QStringLiteral("Agent tool requires an active conversation + signed-in user."));
        LocalAgentRunnerPtr runner = buildLocalAgentRunner(in, *parent, fresh);
        if (!runner) throw StateError(QStringLiteral("No active chat client for Agent subagent."));
        return runner;
    };
    deps.userId = [userOf]() -> QString {
        const QString user = userOf();
        // Throwing keeps an empty id from reaching the tools that call this getter.
        if (user.isEmpty()) throw StateError(QStringLiteral("No authenticated user — cannot execute AI tools."));
        return user;
    };
    deps.skillText = [in](QString agentType, QString skillName) {
        return preloadedSkillText(in, std::move(agentType), std::move(skillName));
    };
    deps.conversationId = [id = in.conversationId] { return id; };
    deps.permissionContext = in.permissionContext;
    deps.names = names;
    deps.parentModelName = [in]() -> QString {
        const ChatEndpointPtr endpoint = in.currentEndpoint ? in.currentEndpoint() : nullptr;
        if (!endpoint) return QString();
        // The display name is preferred and the id stands in when it is empty; without an endpoint
        // the result is an empty string.
        return endpoint->model.displayName.isEmpty() ? endpoint->model.id : endpoint->model.displayName;
    };
    // The MCP client of the moment: a sub-agent started after sign-in connects through it.
    deps.connectMcpServers = [mcpTools = in.mcpTools](std::vector<AgentMcpServerSpec> specs) -> QCoro::Task<AgentMcpConnections> {
        const auto source = mcpTools ? mcpTools() : nullptr;
        McpConnectionManager *manager = source ? source->manager() : nullptr;
        // No source, no manager or a disposed one gives an empty set of connections instead of an
        // error.
        if (!manager || manager->isDisposed()) co_return AgentMcpConnections{};
        auto connecting = manager->connectAgentServers(std::move(specs));
        co_return co_await std::move(connecting);
    };
    auto taskGetter = [tasks] { return tasks; };
    // AgentTool is given `deps` as an lvalue because `deps.userId` is still needed for
    // TaskOutputTool; moving it here would leave that getter unspecified.
    safeRegister(registry, std::make_shared<AgentTool>(deps), in.capability);
    safeRegister(registry, std::make_shared<TaskOutputTool>(taskGetter, deps.userId), in.capability);
    safeRegister(registry, std::make_shared<TaskStopTool>(taskGetter), in.capability);
    safeRegister(registry, std::make_shared<SendMessageTool>(taskGetter, names), in.capability);
}

}  // namespace tl

/*
 * Turns one tool call into a sub-agent run and its outcome into tool data or a task notification.
 * validateInput turns bad input away early; execute repeats the checks on the kind, gathers all
 * the run needs in a shared Launch, registers a task and picks a path. A foreground call awaits
 * runSteps and settles the task itself, while a background call starts runAsync, which wraps the
 * same runSteps and settles the task later. A foreground run can also be detached midway and carry
 * on through runAsync. The task must be registered before the run starts, because abort checks,
 * progress and messages find it by agent id.
 */
#include "tools/agent_tool/agent_tool.h"

#include <QRegularExpression>

#include "prompts/personas/persona.h"
#include "services/agent_memory/agent_memory.h"
#include "services/agents/fork_subagent.h"
#include "utils/messages.h"
#include "utils/model/model_selection.h"
#include "services/sync/session_store/session_paths.h"
#include "tasks/local_agent/local_agent_task.h"
#include "tools/agent_tool/agent_name_registry.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/subagent_tool_filter.h"

namespace tl {

namespace {

// A missing key and a value that is not a string both give an empty string, so callers need a
// single isEmpty() test. Text made of blanks counts as empty too: "  " fails the required checks
// in validateInput.
QString trimmedString(const Json &input, const char *key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<QString>().trimmed() : QString();
}

// Keeps "absent" apart from "present but empty" and does not trim. A subagent_type of " " is
// therefore a kind to look up, not an omitted one.
std::optional<QString> optionalString(const Json &input, const char *key) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<QString>();
}

Json textBlock(const QString &text) { return Json{{"type", "text"}, {"text", text}}; }

}  // namespace

/// One call of the tool, from its checks to the end of its run.
struct AgentTool::Launch {
    // A copy of the definition, so it outlives the registry object it was found in, which execute
    // drops early.
    SubagentDefinition definition;
    QString agentId;
    QString description;  // trimmed, without the fork prefix
    QString prompt;
    QString systemPrompt;
    // Filled for typed agents and left empty for a fork, whose tools travel as the parent's exact
    // schemas in the run options.
    QStringList toolNames;
    QString outputFile;
    bool isFork = false;
    bool background = false;
    std::optional<QString> name;
    TaskRegistryPtr tasks;
    std::shared_ptr<TurnCancelToken> cancelToken;
    AgentEventSink onEvent;
    // Set for a fork and empty otherwise; execute tests it when it fills in the context options.
    std::optional<ForkSpawnContext> fork;
    std::optional<MessageList> forkedPromptMessages;
    MessageList preloadedSkills;
    std::function<LocalAgentRunnerPtr()> runnerFactory;
    std::function<QCoro::Task<AgentMcpConnections>(std::vector<AgentMcpServerSpec>)> connectMcpServers;

    // Two sources can stop a run: its own task's abort controller and the cancel token of the turn
    // that spawned it. The task is looked up afresh at each call, so a kill that happens mid-run
    // is seen. If the lookup finds no local agent task, the token alone decides.
    bool abortedNow() const {
        const auto task = std::dynamic_pointer_cast<const LocalAgentTaskState>(tasks->get(agentId));
        const bool taskAborted = task && task->abortController && task->abortController->aborted;
        return taskAborted || (cancelToken && cancelToken->isCancelled());
    }
};

// Built once on first use and shared by later callers, so the reference stays valid for the life
// of the process. execute copies it into the Launch instead of looking a fork up in the registry.
const SubagentDefinition &AgentTool::forkDefinition() {
    static const SubagentDefinition definition = [] {
        SubagentDefinition d;
        d.agentType = QStringLiteral("fork");
        d.whenToUse = QStringLiteral(
            "Implicit fork — inherits full conversation context. Not selectable via subagent_type; triggered by omitting "
            "subagent_type when the fork experiment is active.");
        d.tools = QStringList{QStringLiteral("*")};
        d.model = QStringLiteral("inherit");
        d.maxTurns = 200;
        // Makes execute leave shouldAvoidPermissionPrompts false on a fork's runner, although a
        // fork runs in the background.
        d.allowBackgroundPrompts = true;
        return d;
    }();
    return definition;
}

AgentTool::AgentTool(AgentToolDeps deps) : _deps(std::move(deps)) { ensureLocalAgentKillerRegistered(); }

// Reads the permission context anew at each call, so a rule changed between two calls takes
// effect. Without a context, without a matching rule, or with a matching rule of another behavior,
// the kind is not denied.
bool AgentTool::isAgentDenied(const QString &agentType) const {
    if (!_deps.permissionContext) return false;
    const TlPermissionContext context = _deps.permissionContext();
    const auto match = context.rules.match(agentType, QStringLiteral("Agent"));
    return match && match->behavior == QStringLiteral("deny");
}

Json AgentTool::parametersSchema() const {
    // The flag is read at each build and must agree with what execute does with an omitted
    // subagent_type: fork when it is on, general-purpose when it is off.
    const bool fork = isForkSubagentEnabled();
    Json properties = Json::object();
    properties["description"] = Json{{"type", "string"}, {"description", "A short (3-5 word) description of the task"}};
    properties["prompt"] = Json{{"type", "string"}, {"description", "The task for the agent to perform"}};
    properties["subagent_type"] =
        Json{{"type", "string"},
             {"description", fork ? "Which subagent kind to spawn. Omit it to fork yourself (inherit the full conversation context)."
                                  : "Which subagent kind to spawn. Defaults to \"general-purpose\"."}};
    properties["model"] = Json{{"type", "string"},
                               {"description", "Optional model alias override for this spawn. Ignored on a fork (a fork must reuse the parent model)."}};
    // With the fork flag on, execute sends each launch to the background whatever the call says,
    // so the parameter would have no effect and is not offered.
    if (!fork) {
        properties["run_in_background"] =
            Json{{"type", "boolean"},
                 {"description", "When true, return immediately with an agentId. The subagent continues; you receive a "
                                 "<task-notification> message when it terminates."}};
    }
    properties["name"] = Json{{"type", "string"},
                              {"description", "Optional addressable name for SendMessage routing. When set, the agent can be continued "
                                              "via SendMessage with `to` set to this name instead of its agentId."}};
    return Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"description", "prompt"})}};
}

// Checks run from cheap to costly and the first failure answers, each with its own code: 1 for the
// description, 2 for the prompt, 4 for a denied kind, 3 for an unknown one. The deny check comes
// before the registry lookup, so a denied kind is reported as denied even if it is not spawnable
// either.
QCoro::Task<ToolValidation> AgentTool::validateInput(const Json &input) {
    if (trimmedString(input, "description").isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("`description` is required (3-5 words)."), 1);
    if (trimmedString(input, "prompt").isEmpty())
        co_return ToolValidation::invalid(QStringLiteral("`prompt` is required — describe what the subagent should do."), 2);
    const QString type = optionalString(input, "subagent_type").value_or(QString());
    // An omitted kind is valid here under both settings of the flag. Whether a fork is possible is
    // decided in execute, which has the conversation at hand.
    if (type.isEmpty()) co_return ToolValidation::valid();
    if (isAgentDenied(type))
        co_return ToolValidation::invalid(QStringLiteral("Agent type '") + type + QStringLiteral("' has been denied by permission rules."), 4);
    const SubagentRegistry registry = _deps.subagents ? _deps.subagents() : SubagentRegistry();
    if (!registry.isSpawnable(type)) {
        co_return ToolValidation::invalid(QStringLiteral("subagent_type '") + type + QStringLiteral("' not found. Available: ") +
                                              registry.spawnableTypes().join(QStringLiteral(", ")),
                                          3);
    }
    co_return ToolValidation::valid();
}

// Takes the definition by value because the coroutine suspends while each skill's text is
// produced, and a reference could dangle by then. Messages keep the order of the definition's
// skill list.
QCoro::Task<MessageList> AgentTool::preloadedSkillMessages(SubagentDefinition definition) const {
    MessageList messages;
    if (definition.skills.isEmpty() || !_deps.skillText) co_return messages;
    for (const QString &skill : definition.skills) {
        auto rendering = _deps.skillText(definition.agentType, skill);
        const std::optional<QString> text = co_await std::move(rendering);
        // A skill whose text is not found is left out and does not stop the launch.
        if (!text) continue;
        messages.push_back(metaUserMessage(QStringLiteral("<command-message>") + skill + QStringLiteral("</command-message>\n<command-name>") +
                                              skill + QStringLiteral("</command-name>\n<skill-format>true</skill-format>\n\n") + *text));
    }
    co_return messages;
}

// Makes the agent reachable after its launch: by name when the call gave one, and by agent id for
// resuming in either case. Both paths in execute call it before the run starts, so the agent can
// be addressed while it is still running.
void AgentTool::wireNameAndResume(const Launch &launch) const {
    if (!_deps.names) return;
    if (launch.name) _deps.names->registerName(*launch.name, launch.agentId);
    AgentResumeDeps deps;
    deps.runnerFactory = launch.runnerFactory;
    // The sink of the turn that resumes, not of the one that spawned.
    std::weak_ptr<AgentTurnBinding> binding = _binding;
    deps.eventSink = [binding]() -> AgentEventSink {
        const auto current = binding.lock();
        return current ? current->onEvent : AgentEventSink();
    };
    _deps.names->registerResumeDeps(launch.agentId, deps);
}

// Builds the answer of a call that returns before its agent ends, both for background launches and
// for runs detached midway. buildToolResultCard recognises it by the status "async_launched" and
// reads "agentId" from it.
Json AgentTool::asyncResultData(const Launch &launch, const LocalAgentRunner &runner) {
    // Hints about the output file make sense only if a tool can open it. Either Read or Bash in
    // the runner's registry is enough; with neither, the text omits the path and just asks the
    // model to end its response.
    const bool canRead = runner.toolRegistry &&
                         (runner.toolRegistry->lookup(QStringLiteral("Read")) || runner.toolRegistry->lookup(QStringLiteral("Bash")));
    QString text = QStringLiteral("Async agent launched successfully.\nagentId: ") + launch.agentId +
                   QStringLiteral(" (internal ID - do not mention to user. Use SendMessage with to: '") + launch.agentId +
                   QStringLiteral("' to continue this agent.)\nThe agent is working in the background. You will be notified automatically when it completes.\n");
    if (canRead) {
        text += QStringLiteral(
                    "Do not duplicate this agent's work — avoid working with the same files or topics it is using. Work on "
                    "non-overlapping tasks, or briefly tell the user what you launched and end your response.\noutput_file: ") +
                launch.outputFile +
                QStringLiteral("\nIf asked, you can check progress before completion by using the Read or Bash tool to tail the output file.");
    } else {
        text += QStringLiteral(
            "Briefly tell the user what you launched and end your response. Do not generate any other text — agent results "
            "will arrive in a subsequent message.");
    }
    Json data = Json::object();
    data["status"] = "async_launched";
    data["agentId"] = launch.agentId;
    data["description"] = launch.description;
    data["prompt"] = launch.prompt;
    data["outputFile"] = launch.outputFile;
    data["canReadOutputFile"] = canRead;
    data["content"] = Json::array({textBlock(text)});
    return data;
}

QCoro::Task<ToolOutcome> AgentTool::execute(Json input) {
    // Shared, because the run and its abort callback can outlive this coroutine when the agent
    // goes on in the background.
    auto launch = std::make_shared<Launch>();
    launch->description = trimmedString(input, "description");
    launch->prompt = trimmedString(input, "prompt");
    QString type = optionalString(input, "subagent_type").value_or(QString());
    // The type is tested before the conversion, since get<bool>() throws on a value such as the
    // string "true". Such a value counts as false.
    const bool runInBackground = input.contains("run_in_background") && input["run_in_background"].is_boolean() &&
                                 input["run_in_background"].get<bool>();
    const std::optional<QString> requestedModel = optionalString(input, "model");
    const QString name = trimmedString(input, "name");
    if (!name.isEmpty()) launch->name = name;
    const std::optional<QString> toolUseId = optionalString(input, "_tool_use_id");
    const bool forkFlag = isForkSubagentEnabled();

    // An omitted kind means a fork with the flag on and general-purpose with it off. A kind given
    // by name is never a fork.
    if (type.isEmpty()) {
        if (forkFlag) launch->isFork = true;
        else type = QStringLiteral("general-purpose");
    }
    if (launch->isFork) {
        if (!_binding->fork) {
            throw StateError(QStringLiteral(
                "Fork subagent requires parent conversation context, which is unavailable. Fork only works when spawned from "
                "the main conversation loop."));
        }
        // A forked worker inherits its parent's messages, so the boilerplate tag in a user message
        // shows that this conversation is itself a fork. Forks are therefore one level deep.
        for (const MessagePtr &message : _binding->fork->messages) {
            const auto *user = message->as<UserMessage>();
            if (user && user->content.contains(QStringLiteral("<fork-boilerplate>")))
                throw StateError(QString::fromUtf8("Fork is not available inside a forked worker. Complete your task directly using your tools."));
        }
        qint64 estimate = 0;
        // Estimates one token per four units of each message's serialized length, rounded up: a
        // line of length 10 counts (10 + 3) / 4 = 3. A total of exactly 50000 still passes, 50001
        // is refused.
        for (const MessagePtr &message : _binding->fork->messages) estimate += (message->toJsonLine().size() + 3) / 4;
        if (estimate > 50000) {
            throw StateError(QStringLiteral("Cannot fork: the conversation context is too large (") + QString::number(estimate) +
                             QStringLiteral(" estimated tokens exceeds the 50000 limit). Spawn a normal subagent instead and restate the "
                                            "task for it — that starts a fresh, bounded context."));
        }
        launch->definition = forkDefinition();
        launch->fork = _binding->fork;
    } else {
        // Both checks are made again although validateInput has them, because the rules and the
        // registry are read anew and may have changed since.
        if (isAgentDenied(type))
            throw StateError(QStringLiteral("Agent type '") + type + QStringLiteral("' has been denied by permission rules."));
        const SubagentRegistry registry = _deps.subagents ? _deps.subagents() : SubagentRegistry();
        if (!registry.isSpawnable(type))
            throw StateError(QStringLiteral("Agent type '") + type + QStringLiteral("' is internal and cannot be spawned."));
        // The lookup is dereferenced without a test, relying on isSpawnable having accepted the
        // same type on the same registry object.
        launch->definition = *registry.find(type);
    }
    // Refers into the Launch, which this coroutine holds, so it stays valid across each co_await
    // below.
    const SubagentDefinition &definition = launch->definition;

    const QString userId = _deps.userId ? _deps.userId() : QString();
    // The user id goes into the output path, the memory and the transcript path, so an empty one
    // stops the launch before an agent id exists.
    if (userId.isEmpty()) throw StateError(QStringLiteral("No authenticated user — cannot execute AI tools."));
    launch->agentId = generateTaskId(TaskType::LocalAgent);
    auto pathing = taskOutputPath(userId, launch->agentId);
    launch->outputFile = co_await std::move(pathing);
    // Any one of the three is enough: the call asks for it, the definition demands it, or the fork
    // flag is on. With the flag on, even a typed agent with run_in_background false goes to the
    // background.
    launch->background = runInBackground || definition.background || forkFlag;
    // A fork gets no model of its own, so a model named in the call has no effect on it.
    const std::optional<QString> model = launch->isFork ? std::nullopt : resolveModel(definition, requestedModel);

    // Copied out of the tool because runSteps and runAsync are static and work from the Launch
    // alone. A later bindTurn can then replace the binding without changing a run already under
    // way.
    launch->tasks = _deps.tasks;
    launch->cancelToken = _binding->cancelToken;
    launch->onEvent = _binding->onEvent;
    launch->runnerFactory = _deps.runnerFactory;
    launch->connectMcpServers = _deps.connectMcpServers;
    // Only builds the state. The task enters the registry further down, through registerAsyncAgent
    // or registerAgentForeground, so an exception before that point leaves no running task behind.
    auto task = newLocalAgentTaskState(definition.agentType,
                                       launch->isFork ? QStringLiteral("fork: ") + launch->description : launch->description,
                                       launch->background, launch->outputFile, launch->prompt, launch->agentId, model, toolUseId);
    LocalAgentRunnerPtr runner = _deps.runnerFactory();
    runner->isForkChild = launch->isFork;
    runner->onEvent = launch->onEvent;
    // A definition that allows background prompts may ask in either mode. Otherwise a foreground
    // agent may ask and a background one avoids it.
    runner->shouldAvoidPermissionPrompts = definition.allowBackgroundPrompts ? false : launch->background;

    if (!launch->isFork) {
        launch->toolNames = filterToolNamesForSubagent(definition.disallowedTools, definition.tools, runner->toolRegistry->toolNames(),
                                                       launch->background, definition.source == SubagentSource::builtIn);
        QStringList sections{definition.getSystemPrompt()};
        if (definition.memory) {
            // A user-scope memory starts from the shared snapshot when the agent has none yet.
            if (*definition.memory == AgentMemoryScope::user) {
                const std::pair<QString, std::optional<QString>> snapshot =
                    checkAgentMemorySnapshot(userId, runner->projectId, definition.agentType);
                if (snapshot.first == QStringLiteral("initialize") && snapshot.second) {
                    auto seeding = initializeFromSnapshot(userId, runner->projectId, definition.agentType, *snapshot.second);
                    // Awaited before the memory prompt is loaded below, so that the prompt is read
                    // after the seeding has finished.
                    co_await std::move(seeding);
                }
            }
            sections << loadAgentMemoryPrompt(definition.agentType, *definition.memory, runner->projectId, userId);
        }
        // The environment block names the resolved model or, when there is none, the parent's.
        // With neither known, the name is empty.
        const QString envModel = model ? *model : (_deps.parentModelName ? _deps.parentModelName() : QString());
        launch->systemPrompt = PromptComposer::enhanceWithEnvDetails(sections, envModel).join(QStringLiteral("\n\n"));
        auto preloading = preloadedSkillMessages(definition);
        launch->preloadedSkills = co_await std::move(preloading);
    } else {
        // A fork takes the parent's system prompt unchanged, with no environment or memory
        // sections added. Its task travels in the forked messages built from the parent's
        // assistant message.
        launch->systemPrompt = launch->fork->systemPrompt;
        launch->forkedPromptMessages = buildForkedMessages(launch->prompt, launch->fork->assistantMessage);
    }

    const QString conversationId = _deps.conversationId ? _deps.conversationId() : QString();
    const QString sidechain = SessionPaths::sidechainFile(userId, runner->projectId, conversationId, launch->agentId);
    // Ties the task's output file to the sidechain transcript of this agent. It is done before the
    // run starts, since the launch text may send the model to that file.
    initTaskOutputAsSymlink(launch->outputFile, sidechain);
    if (launch->onEvent) launch->onEvent(AgentSubagentStartEvent{});

    LocalAgentRunOptions options;
    options.maxTurns = definition.maxTurns;
    // A typed sub-agent talks to the model its definition (or the call) names, read as a skill's
    // model is: a bare family name the alias table does not know stays on the parent's model
    // rather than failing at the endpoint. A fork keeps the parent's model and effort.
    options.model = resolveSkillModelOverride(model);
    if (!launch->isFork && definition.effort) options.effort = parseEffortValue(*definition.effort);
    if (launch->fork) {
        options.forkContextMessages = launch->fork->messages;
        options.exactToolSchemas = launch->fork->toolSchemas;
        options.forkedPromptMessages = launch->forkedPromptMessages;
    }
    options.preloadedSkillMessages = launch->preloadedSkills;
    options.signal = launch->cancelToken ? launch->cancelToken->signal() : nullptr;
    // Captures the shared pointer, which keeps the Launch alive for as long as the options exist.
    options.isAborted = [launch] { return launch->abortedNow(); };

    if (launch->background) {
        // Registration and wiring come first because a QCoro task starts at once and runs up to
        // its first suspension inside the runAsync call, where it may already look its task up.
        registerAsyncAgent(launch->tasks, task);
        wireNameAndResume(*launch);
        // Not tied to the turn: only killing its task stops a run started in the background.
        LocalAgentRunOptions background = options;
        // An empty isAborted makes runAsync install a check that looks at the task alone. Without
        // this line, cancelling the turn would also stop the agent.
        background.isAborted = nullptr;
        background.signal = nullptr;
        runAsync(launch, runner, background);  // not awaited: the run reports through its task
        co_return ToolOutcome::fromData(asyncResultData(*launch, *runner));
    }

    wireNameAndResume(*launch);
    runner->partialResultOnError = true;
    const ForegroundHandle handle = registerAgentForeground(launch->tasks, task);
    options.backgroundSignal = handle.backgroundSignal;
    // C++ does not allow co_await inside a catch handler, and the abort branch has to await the
    // kill. The exception is therefore stored here and sorted out after the handler.
    std::exception_ptr failure;
    AgentToolResult result;
    try {
        auto running = runSteps(launch, runner, options);
        result = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        enum class Ending { aborted, detached, failed } ending = Ending::failed;
        QString errorText = QStringLiteral("Unknown error");
        // Rethrown just to learn its type. The two specific types are caught ahead of
        // std::exception so that a common base class cannot hide them; anything else keeps the
        // text "Unknown error".
        try {
            std::rethrow_exception(failure);
        } catch (const SubagentAbortedException &) {
            ending = Ending::aborted;
        } catch (const SubagentDetachedException &) {
            ending = Ending::detached;
        } catch (const std::exception &error) {
            errorText = exceptionText(error);
        } catch (...) {
        }
        // The task is settled as killed and leaves the foreground before the original exception
        // goes on to the caller, who thus still sees an abort and not a plain failure.
        if (ending == Ending::aborted) {
            auto killing = killAsyncAgent(launch->agentId, launch->tasks);
            co_await std::move(killing);
            unregisterAgentForeground(launch->agentId);
            std::rethrow_exception(failure);
        }
        if (ending == Ending::detached) {
            // The interrupted runner is not used again; a new one takes over under the same agent
            // id and Launch, so the task, the name and the output file stay the same.
            LocalAgentRunnerPtr detachedRunner = launch->runnerFactory();
            detachedRunner->isForkChild = launch->isFork;
            detachedRunner->onEvent = launch->onEvent;
            // Set to true whatever the definition allows, unlike in the first setup above.
            detachedRunner->shouldAvoidPermissionPrompts = true;
            launch->tasks->updateTaskState<LocalAgentTaskState>(launch->agentId, [](LocalAgentTaskState &state) {
                state.isBackgrounded = true;
            });
            // The run is in the background already, so it gets no signal to detach a second time.
            options.backgroundSignal = nullptr;
            runAsync(launch, detachedRunner, options);  // not awaited: it ends with a notification
            unregisterAgentForeground(launch->agentId);
            // The caller gets the same answer as for a background launch, and the result arrives
            // later as a notification.
            co_return ToolOutcome::fromData(asyncResultData(*launch, *detachedRunner));
        }
        failAgentTask(errorText, launch->tasks, launch->agentId);
        unregisterAgentForeground(launch->agentId);
        std::rethrow_exception(failure);
    }
    // The task is marked complete before it leaves the foreground, and the tool data is built from
    // the result afterwards.
    completeAgentTask(launch->tasks, result, launch->agentId);
    unregisterAgentForeground(launch->agentId);

    Json content = Json::array({textBlock(result.text)});
    // With 1200 tokens, 3 tool uses and 4500 ms this reads "total_tokens: 1200", "tool_uses: 3"
    // and "duration_ms: 4500" on separate lines inside one usage tag.
    const QString usageText = QStringLiteral("\n<usage>total_tokens: ") + QString::number(result.totalTokens) +
                              QStringLiteral("\ntool_uses: ") + QString::number(result.toolUses) + QStringLiteral("\nduration_ms: ") +
                              QString::number(result.durationMs) + QStringLiteral("</usage>");
    // The trailer depends on the kind: session-memory is told it cannot be resumed, Explore gets
    // no trailer and so no usage text, and other kinds get the id to continue with.
    if (definition.agentType == QStringLiteral("session-memory")) {
        content.push_back(textBlock(QStringLiteral("agentId: ") + launch->agentId + QStringLiteral(" (this agent cannot be resumed)") + usageText));
    } else if (definition.agentType != QStringLiteral("Explore")) {
        content.push_back(textBlock(QStringLiteral("agentId: ") + launch->agentId + QStringLiteral(" (use SendMessage with to: '") +
                                    launch->agentId + QStringLiteral("' to continue this agent)") + usageText));
    }
    Json data = Json::object();
    data["status"] = "completed";
    data["agent_id"] = launch->agentId;
    data["agent_type"] = definition.agentType;
    data["prompt"] = launch->prompt;
    data["total_tokens"] = result.totalTokens;
    data["tool_uses"] = result.toolUses;
    data["duration_ms"] = result.durationMs;
    if (result.usage) data["usage"] = *result.usage;
    data["content"] = content;
    co_return ToolOutcome::fromData(data);
}

// The part shared by foreground and background runs: it sets up what belongs to one run, runs it,
// and takes it down again. It does not touch the task's final state, which is left to the caller.
// Being static, it needs no live tool object, so a background run does not depend on one.
QCoro::Task<AgentToolResult> AgentTool::runSteps(std::shared_ptr<Launch> launch, LocalAgentRunnerPtr runner, LocalAgentRunOptions options) {
    const QString agentId = launch->agentId;
    const TaskRegistryPtr tasks = launch->tasks;
    // The callbacks capture the id and the registry by value, so they remain usable whatever
    // happens to this coroutine's locals.
    options.onProgressUpdate = [agentId, tasks](const AgentProgress &progress) { updateAgentProgress(agentId, progress, tasks); };
    options.onMessageAppend = [agentId, tasks](const QString &text) { appendMessageToLocalAgent(agentId, text, tasks); };
    options.onDrainPendingMessages = [agentId, tasks] { return drainPendingMessages(agentId, tasks); };
    AgentMcpConnections mcp;
    const std::optional<std::vector<AgentMcpServerSpec>> &servers = launch->definition.mcpServers;
    if (servers && !servers->empty() && launch->connectMcpServers) {
        auto connecting = launch->connectMcpServers(*servers);
        // A connection failure leaves from here, before any hooks are registered.
        mcp = co_await std::move(connecting);
        options.extraTools.insert(options.extraTools.end(), mcp.tools.begin(), mcp.tools.end());
    }
    const bool hooks = launch->definition.hooks && launch->definition.hooks->is_object() && !launch->definition.hooks->empty();
    if (hooks) {
        // The definition's "Stop" hooks are what ends a sub-agent: they run as SubagentStop.
        Json renamed = Json::object();
        for (auto it = launch->definition.hooks->begin(); it != launch->definition.hooks->end(); ++it)
            renamed[it.key() == "Stop" ? std::string("SubagentStop") : it.key()] = it.value();
        // Registered under the agent id, the same key that clearSessionHooks uses after the run.
        globalHookRegistry().registerSkillHooks(agentId, hooksSettingsFromJson(renamed));
    }
    std::exception_ptr failure;
    AgentToolResult result;
    try {
        auto running = runner->run(agentId, launch->toolNames, launch->prompt, launch->systemPrompt, options);
        result = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // The run's own connections close whatever its outcome.
    if (mcp.cleanup) {
        auto closing = mcp.cleanup();
        co_await std::move(closing);
    }
    if (hooks) globalHookRegistry().clearSessionHooks(agentId);
    // Rethrown only after the connections are closed and the hooks cleared, so a failed or aborted
    // run goes through the same steps as a successful one.
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Runs an agent nobody awaits. An exception from the run would reach no caller, so it is turned
// into a task state, and the notification is how the outcome gets back to the conversation.
QCoro::Task<void> AgentTool::runAsync(std::shared_ptr<Launch> launch, LocalAgentRunnerPtr runner, LocalAgentRunOptions options) {
    const QString agentId = launch->agentId;
    const TaskRegistryPtr tasks = launch->tasks;
    // Filled in only when the caller left it empty, as a background launch does. A detached run
    // arrives with the check that execute gave it and keeps that one.
    if (!options.isAborted) {
        options.isAborted = [agentId, tasks] {
            const auto task = std::dynamic_pointer_cast<const LocalAgentTaskState>(tasks->get(agentId));
            return task && task->abortController && task->abortController->aborted;
        };
    }
    std::exception_ptr failure;
    try {
        auto running = runSteps(launch, runner, options);
        const AgentToolResult result = co_await std::move(running);
        // Inside the try on purpose: if recording the result throws, the task is marked failed
        // instead of staying open.
        completeAgentTask(tasks, result, agentId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool aborted = false;
        QString errorText = QStringLiteral("Unknown error");
        try {
            std::rethrow_exception(failure);
        } catch (const SubagentAbortedException &) {
            aborted = true;
        } catch (const std::exception &error) {
            errorText = exceptionText(error);
        } catch (...) {
        }
        if (aborted) {
            auto killing = killAsyncAgent(agentId, tasks);
            co_await std::move(killing);
        } else {
            failAgentTask(errorText, tasks, agentId);
        }
    }
    // Reached after completion, failure and abort alike, and placed last so that the task has its
    // final state when the notification is queued.
    enqueueAgentNotification(tasks, agentId);
}

// ---- Presentation ----

QString AgentTool::userFacingName(const Json &input) const {
    const QString type = optionalString(input, "subagent_type").value_or(QString());
    return type.isEmpty() || type == QStringLiteral("general-purpose") ? QStringLiteral("Agent") : type;
}

std::optional<QString> AgentTool::renderToolUseMessage(const Json &input, bool) const {
    const QString description = trimmedString(input, "description");
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = description.split(blanks, Qt::SkipEmptyParts);
    // A description of 31 words becomes its first 30, joined by single spaces, and an ellipsis.
    // One of 30 or fewer keeps its inner spacing.
    if (words.size() > 30) return words.mid(0, 30).join(u' ') + QStringLiteral("…");
    return description;
}

std::optional<QString> AgentTool::getActivityDescription(const Json &input) const {
    return QStringLiteral("Running ") + optionalString(input, "subagent_type").value_or(QStringLiteral("general-purpose")) +
           QStringLiteral(" subagent");
}

std::optional<QString> AgentTool::getToolUseSummary(const Json &input) const { return optionalString(input, "description"); }

std::optional<ToolCardResult> AgentTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    // The object test comes first because value() throws on JSON that is not an object. Data of
    // any other shape or status falls through to "Agent finished".
    if (data.is_object() && data.value("status", std::string()) == "async_launched") {
        card.summary = QStringLiteral("Agent launched: ") + optionalString(data, "agentId").value_or(QString());
    } else {
        card.summary = QStringLiteral("Agent finished");
    }
    return card;
}

// Puts kind and mode in front of the prompt: type "Explore", mode "plan" and prompt "find x" give
// "(Explore, mode=plan): find x". With neither, the result is ": find x". A call without a prompt
// string gives nothing.
std::optional<QString> AgentTool::toAutoClassifierInput(const Json &input) const {
    const std::optional<QString> prompt = optionalString(input, "prompt");
    if (!prompt) return std::nullopt;
    QStringList parts;
    if (auto type = optionalString(input, "subagent_type")) parts << *type;
    if (auto it = input.find("mode"); it != input.end() && !it->is_null())
        parts << QStringLiteral("mode=") + (it->is_string() ? it->get<QString>() : QString::fromStdString(it->dump()));
    return (parts.isEmpty() ? QStringLiteral(": ") : QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral("): ")) + *prompt;
}

}  // namespace tl

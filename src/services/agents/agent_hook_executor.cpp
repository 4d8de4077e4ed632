/*
 * Runs a sub-agent to judge a hook's condition and turns its answer into a hook result. The run
 * checks its dependencies, copies the conversation's tools into a new registry beside an answer
 * tool, and configures a runner with the conversation's project, cost and permissions. The answer
 * tool is shared state: its execute stores the verdict, the stop gate checks that one exists, and
 * the code after the run reads it. A separate abort signal joins the timeout with the caller's
 * cancellation.
 */
#include "services/agents/agent_hook_executor.h"

#include <QDateTime>
#include <QTimer>

#include "services/agents/local_agent_runner.h"
#include "services/hooks/prompt_hook_executor.h"
#include "tool_registry.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hook_result.h"
#include "utils/hooks/hooks_outside_loop.h"

namespace tl {

QString HookStructuredOutputTool::description() const {
    return QStringLiteral("Use this tool to return your verification result. You MUST call this tool exactly once at the end of your response.");
}

Json HookStructuredOutputTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"ok", {{"type", "boolean"}, {"description", "Whether the condition is met"}}},
                  {"reason", {{"type", "string"}, {"description", "Reason, if the condition was not met"}}}}},
                {"required", Json::array({"ok"})},
                {"additionalProperties", false}};
}

// Arguments are checked before the assignment, so a rejected call leaves an earlier verdict
// untouched, while a later valid call replaces it.
QCoro::Task<ToolOutcome> HookStructuredOutputTool::execute(Json input) {
    auto ok = input.find("ok");
    if (ok == input.end() || !ok->is_boolean()) throw ToolArgumentError(QStringLiteral("\"ok\" must be a boolean"));
    Json stored{{"ok", ok->get<bool>()}};
    // An empty or non-string reason is dropped rather than refused: {"ok": false, "reason": ""} is
    // stored as {"ok": false}. Other keys are not copied either.
    if (auto reason = input.find("reason"); reason != input.end() && reason->is_string() && !reason->get<std::string>().empty())
        stored["reason"] = *reason;
    result = stored;
    co_return ToolOutcome::fromData(Json{{"ok", true}});
}

// The tool name written into this text has to match HookStructuredOutputTool::name(), or the model
// is told to answer through a tool it does not have.
QString AgentHookExecutor::systemPrompt(const std::optional<QString> &transcriptPath) {
    QString text = QStringLiteral("You are verifying a stop condition in the app. Your task is to verify that the agent completed the given plan. ");
    if (transcriptPath && !transcriptPath->isEmpty()) {
        text += QStringLiteral("The conversation transcript is available at: ") + *transcriptPath +
                QStringLiteral("\nYou can read this file to analyze the conversation history if needed.\n\n");
    } else {
        text += u'\n';
    }
    text += QStringLiteral(
        "Use the available tools to inspect the codebase and verify the condition.\nUse as few steps as possible - be efficient "
        "and direct.\n\nWhen done, return your result using the StructuredOutput tool with:\n- ok: true if the condition is "
        "met\n- ok: false with reason if the condition is not met");
    return text;
}

const QString &AgentHookExecutor::stopNudge() {
    static const QString text = QStringLiteral("You MUST call the StructuredOutput tool to complete this request. Call this tool now.");
    return text;
}

QCoro::Task<HookExecutionResult> AgentHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int>,
                                                        HookPromptCallback, AbortSignalPtr signal) {
    // The cast also yields null for a null config, so both cases end in the same non-blocking
    // result.
    const auto *agent = dynamic_cast<const AgentHookConfig *>(config.get());
    if (!agent) {
        co_return HookExecutionResult::nonBlocking(u"agent:?"_qs, u"AgentHookExecutor received non-agent config: "_qs +
                                                                      (config ? hookConfigName(*config) : u"null"_qs));
    }
    const QString label = u"agent:"_qs + shortenHookText(agent->prompt);
    const QString notReady = u"Agent hook failed: LLM client or tool registry not initialized"_qs;
    ChatEndpointPtr endpoint;
    if (_deps.smallFastEndpoint) {
        auto resolving = _deps.smallFastEndpoint();
        endpoint = co_await std::move(resolving);
    }
    const QString userId = _deps.userId ? _deps.userId() : QString();
    // Without a session id no conversation is looked up, and the check below then ends the run as
    // non-blocking.
    const std::optional<AgentHookConversation> conversation =
        _deps.conversation && !input->sessionId.isEmpty() ? _deps.conversation(input->sessionId) : std::nullopt;
    if (!endpoint || (!endpoint->openAiClient && !endpoint->varavavavClient) || !conversation || !conversation->registry ||
        userId.isEmpty())
        co_return HookExecutionResult::nonBlocking(label, notReady);

    // The event's JSON goes into the prompt the sub-agent receives; the label and blockingCommand
    // keep the configured prompt as written.
    const QString userText = substituteHookArguments(agent->prompt, QString::fromStdString(inputToJson(*input).dump()));
    auto output = std::make_shared<HookStructuredOutputTool>();
    auto tools = std::make_shared<ToolRegistry>();
    // These names stay registered in the copied registry but are left out of the list offered to
    // the sub-agent.
    static const QSet<QString> excluded{u"Agent"_qs, u"TaskOutput"_qs, u"TaskStop"_qs, u"AskUserQuestion"_qs, u"EnterPlanMode"_qs, u"ExitPlanMode"_qs};
    QStringList offered;
    QString setupError;
    try {
        for (const AiToolPtr &tool : conversation->registry->tools()) tools->registerTool(tool);
        tools->registerTool(output);
    } catch (const std::exception &error) {
        setupError = QString::fromUtf8(error.what());
    }
    if (!setupError.isEmpty()) co_return HookExecutionResult::nonBlocking(label, u"Agent hook execution failed: "_qs + setupError);
    for (const QString &name : tools->toolNames())
        if (!excluded.contains(name)) offered << name;
    const std::optional<QString> transcript = transcriptPathFor(input->sessionId);

    auto runner = std::make_shared<LocalAgentRunner>();
    runner->openAiClient = endpoint->openAiClient;
    // The second client is set only when the first is absent; the earlier check ensures that one
    // of them exists.
    if (!runner->openAiClient) runner->varavavavClient = endpoint->varavavavClient;
    runner->packer = endpoint->packer;
    runner->toolRegistry = tools;
    runner->taskRegistry = conversation->tasks;
    runner->userId = userId;
    runner->projectId = conversation->projectId;
    runner->sessionId = input->sessionId;
    runner->costAccumulator = conversation->cost;
    auto permissionContext = conversation->permissionContext;
    // The conversation's permissions are read again at every call, so later changes reach the
    // sub-agent. The mode becomes dontAsk, and a transcript at /tmp/s.jsonl adds the entry
    // "Read(/tmp/s.jsonl)".
    runner->permissionContextProvider = [permissionContext, transcript] {
        const TlPermissionContext base = permissionContext ? permissionContext() : TlPermissionContext();
        QSet<QString> allowed = base.alwaysAllowTools;
        if (transcript && !transcript->isEmpty()) allowed.insert(u"Read("_qs + *transcript + u')');
        return base.copyWith(PermissionMode::dontAsk, allowed);
    };
    if (HookDispatcherPtr dispatcher = _deps.dispatcher ? _deps.dispatcher() : nullptr) {
        runner->hookDispatcher = dispatcher;
        runner->hookBundleFor = [](HookEvent event, const QString &sessionId) { return globalHookRegistry().bundleFor(event, sessionId); };
    }
    // Yields the nudge until a verdict is stored, whether that verdict is true or false.
    runner->stopGate = [output](const MessageList &) -> std::optional<QString> {
        if (output->result) return std::nullopt;
        return stopNudge();
    };

    const QString agentId = u"hook-agent-"_qs + QString::number(QDateTime::currentMSecsSinceEpoch());
    // The run gets its own signal so that a timeout aborts the sub-agent without aborting the
    // caller's signal. With no configured timeout the timer fires after 60 seconds, that is 60000
    // ms.
    AbortSignalPtr fresh = makeAbortSignal();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [fresh] { fresh->abort(); });
    timer.start(std::chrono::milliseconds(std::chrono::seconds(config->timeout.value_or(std::chrono::seconds(60)))));
    if (signal) {
        // The listener can outlive this run on the caller's signal, so it holds a weak reference;
        // once the run's signal is gone it does nothing.
        std::weak_ptr<AbortSignal> weak = fresh;
        signal->addAbortListener([weak] {
            if (auto target = weak.lock()) target->abort();
        });
    }
    LocalAgentRunOptions options;
    options.maxTurns = 50;
    // The answer tool only records the verdict; under dontAsk it would otherwise be refused.
    options.extraAlwaysAllowTools = {output->name()};
    options.model = agent->model;
    options.isAborted = [fresh] { return fresh->aborted(); };
    options.signal = fresh;
    QString failure;
    try {
        auto running = runner->run(agentId, offered, userText, systemPrompt(transcript), options);
        co_await std::move(running);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    timer.stop();
    // Order matters here: an abort can also surface as an exception, and testing it first reports
    // cancelled instead of a failure. It also takes precedence over a verdict already stored.
    if (fresh->aborted()) co_return HookExecutionResult::withOutcome(label, HookOutcome::cancelled);
    if (!failure.isEmpty()) co_return HookExecutionResult::nonBlocking(label, u"Agent hook execution failed: "_qs + failure);
    // Ending without a verdict counts as cancelled, so a silent sub-agent does not block.
    if (!output->result) co_return HookExecutionResult::withOutcome(label, HookOutcome::cancelled);
    if (output->result->value("ok", false)) co_return HookExecutionResult::withOutcome(label, HookOutcome::success);
    // Only an explicit ok of false gets here. The reason is optional, so the message may end right
    // after the colon.
    HookExecutionResult result = HookExecutionResult::withOutcome(label, HookOutcome::blocking);
    result.error = u"Agent hook condition was not met: "_qs + QString::fromStdString(output->result->value("reason", std::string()));
    result.blockingCommand = agent->prompt;
    co_return result;
}

}  // namespace tl

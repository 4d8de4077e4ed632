// A sub-agent's tool calls go through the same pipeline as the main agent's. What differs: only
// the tools the sub-agent was offered may run (its registry holds the parent's too), a forked
// worker cannot fork again, its permission context adds the run's always-allowed tools, and it
// has no user of its own: a confirm question goes to the parent conversation's handler, any
// other question (or one nobody can answer) is refused with a text the model can act on. Every
// call is answered and appended before the next one is taken, so an abort stops between calls.
#include "services/agents/local_agent_runner.h"
#include "services/agents/local_agent_run.h"

#include "services/tool_calls/tool_call_pipeline.h"
#include "received_tool_call.h"
#include "utils/hooks/hook_input.h"

namespace tl {

namespace {

const char *const kForkGuard = "Fork is not available inside a forked worker. Complete your task directly using your tools.";

Json cannotAskEnvelope(const ToolCallQuestion &question) {
    const auto *confirm = std::get_if<PermissionAskConfirm>(&question.ask);
    const QString asked = confirm ? confirm->title + QStringLiteral(" — ") + confirm->message : question.reason;
    return Json{{"ok", false},
                {"error", "PermissionRequired"},
                {"message", asked + QStringLiteral(". A subagent cannot prompt for approval — retry this operation from the "
                                                   "main conversation where the user can approve it, or skip it.")}};
}

}  // namespace

class LocalAgentRunner::CallHost : public ToolCallHost {
public:
    CallHost(LocalAgentRunner &runner, std::shared_ptr<Run> run) : _runner(runner), _run(std::move(run)) {}

    std::shared_ptr<ToolRegistry> registry() const override { return _runner.toolRegistry; }

    std::optional<TlPermissionContext> permissionContext() const override {
        TlPermissionContext context = _runner.permissionContext();
        context.shouldAvoidPermissionPrompts = _runner.shouldAvoidPermissionPrompts;
        context.alwaysAllowTools.unite(_run->alwaysAllow);
        return context;
    }

    AbortSignalPtr cancelSignal() const override { return _run->options.signal; }
    std::optional<QString> agentId() const override { return _run->agentId; }

    std::optional<Json> refusalOnArrival(const ToolCall &call, const AiToolPtr &tool) const override {
        if (_runner.isForkChild && call.name == QStringLiteral("Agent")) return Json{{"ok", false}, {"error", kForkGuard}};
        const QStringList offered = _run->offeredToolNames();
        if (!tool || !offered.contains(tool->name())) return unknownToolEnvelope(call.name, offered);
        return std::nullopt;
    }

    void beforeCall() override {
        if (_run->options.isAborted && _run->options.isAborted()) throw SubagentAbortedException();
    }
    bool oneCallAtATime() const override { return true; }

    QCoro::Task<ToolCallAnswer> answer(ToolCallQuestion question) override {
        const SubagentAskHandler handler = _runner.askHandlerProvider ? _runner.askHandlerProvider() : SubagentAskHandler();
        const auto *confirm = std::get_if<PermissionAskConfirm>(&question.ask);
        if (!handler || !confirm) co_return ToolCallAnswer::refuse(cannotAskEnvelope(question));
        auto asking = handler(question.call.name, question.runArguments, *confirm, question.explanation, question.path);
        const bool allowed = co_await std::move(asking);
        if (allowed) co_return ToolCallAnswer::allow();
        co_return ToolCallAnswer::refuse(
            Json{{"ok", false}, {"error", "PermissionDenied"}, {"message", "The user denied this action."}});
    }

    bool hasHooks(HookEvent event) const override { return _runner.hasHooksFor(event, _run->agentId); }

    void fillHookBase(HookInput &input) const override {
        _runner.fillHookBase(*_run, input);
        input.permissionMode = _wirePermissionMode(_runner.permissionContext().mode);
    }

    QCoro::Task<AggregatedHookResult> dispatchHooks(HookInputPtr input, HookEvent event, QString matchQuery,
                                                    bool) override {
        auto dispatching = _runner.dispatchHooks(_run, std::move(input), event, matchQuery);
        AggregatedHookResult result = co_await std::move(dispatching);
        co_return result;
    }

    void callArrived(const ToolCall &call, const Json &input) override {
        _run->tracker.recordToolCall(call.name, input);
        _runner.sendEvent(AgentSubagentToolCallEvent{});
    }

    QCoro::Task<std::optional<QString>> spill(QString content, qint64 limit, ToolCall call) override {
        if (!_runner.resultSpiller) co_return std::nullopt;
        auto spilling = _runner.resultSpiller(content, limit, call.id, call.name);
        std::optional<QString> replacement = co_await std::move(spilling);
        co_return replacement;
    }

    // Hook reminders reach the model but not the sidechain; results reach both.
    void append(MessagePtr message) override { _run->append(std::move(message)); }
    void appendToolResult(const FinishedToolCall &finished, const QString &content) override {
        _runner.appendToolResult(*_run, finished.call, content);
    }

private:
    LocalAgentRunner &_runner;
    std::shared_ptr<Run> _run;
};

QCoro::Task<bool> LocalAgentRunner::runToolCalls(std::shared_ptr<Run> r, const std::vector<ToolCall> &calls) {
    CallHost host(*this, r);
    ToolCallPipeline pipeline(host, calls);
    auto running = pipeline.run();
    const ToolBatchEnd end = co_await std::move(running);
    co_return end.stopped;
}

void LocalAgentRunner::appendToolResult(Run &r, const ToolCall &call, const QString &text) const {
    auto resultMessage = std::make_shared<UserMessage>(text);
    resultMessage->toolCallId = call.id;
    resultMessage->toolName = call.name;
    r.appendAndPersist(resultMessage);
    sendEvent(AgentSubagentToolResultEvent{});
}

}  // namespace tl

#pragma once
// The main agent's side of the tool-call pipeline: its calls use the conversation's registry,
// hooks and permission context, report every step to the turn's event sink, and leave their
// questions for the user's card (the turn ends; the answer comes back as a confirmed run).
#include <memory>

#include <qcoro/qcorotask.h>

#include "query/query_loop.h"
#include "services/tool_calls/tool_call_host.h"

namespace tl {

class TurnToolCallHost : public ToolCallHost {
public:
    /// `turn` must outlive the host.
    explicit TurnToolCallHost(QueryLoop::Turn &turn) : _turn(turn) {}

    std::shared_ptr<ToolRegistry> registry() const override;
    std::optional<TlPermissionContext> permissionContext() const override;
    AbortSignalPtr cancelSignal() const override;
    QCoro::Task<ToolCallAnswer> answer(ToolCallQuestion question) override;
    void announce(const ToolCallQuestion &question) override;
    std::optional<QString> locale() const override;
    bool hasHooks(HookEvent event) const override;
    void fillHookBase(HookInput &input) const override;
    QCoro::Task<AggregatedHookResult> dispatchHooks(HookInputPtr input, HookEvent event, QString matchQuery,
                                                    bool withRequestPrompt) override;
    void callArrived(const ToolCall &call, const Json &input) override;
    void report(const AgentEvent &event) override;
    void log(const QString &text) override;
    void noticePath(const QString &path) override;
    void resultsKnown(const std::vector<FinishedToolCall> &finished) override;
    QCoro::Task<std::optional<QString>> spill(QString content, qint64 limit, ToolCall call) override;
    void append(MessagePtr message) override;
    void appendToolResult(const FinishedToolCall &finished, const QString &content) override;
    void appendExtraMessage(const ExtraMessage &extra) override;

private:
    QueryLoop::Turn &_turn;
};

/// Runs one call the user answered, after the answer: validation of the model's input, then
/// execution with `hostInput`'s keys merged in, PostToolUse hooks, result formatting and
/// spilling, the tool-result message appended to `messages`, and the events on `onEvent`.
QCoro::Task<void> runConfirmedToolCall(AiService *service, ToolCall call, Json hostInput,
                                       std::shared_ptr<MessageList> messages, AgentEventSink onEvent,
                                       std::shared_ptr<TurnCancelToken> cancel);

}  // namespace tl

#pragma once
// The tool calls of one model answer on their way through the turn. Each call is taken in the
// order the model wrote it, through these steps:
//   decode      its argument text is parsed once; every later step takes that value
//   validate    the schema and the tool's own input check
//   PreToolUse  hooks may add context, stop the turn, decide, or rewrite the input
//   decide      after a hook allow only the permission rules are asked; else the hook's
//               verdict or the permission engine's
//   deny/ask    a refusal goes to the PermissionDenied hooks, a question first to the
//               PermissionRequest hooks, then to the user
//   execute     allowed calls go to the executor, which runs them side by side where it may
// When every call has an answer, the batch finishes: PostToolUse hooks, snips, the questions,
// the tool-result messages in call order and the messages the tools asked to add.
//
// A call the user confirmed comes back through `runConfirmedToolCall`: it skips the hooks and
// the decision that led to the question, and takes every step after them. The approval keys
// ("confirmed", "mode_choice") are the host's: the model's own are dropped on arrival, and
// only a confirmed run sets them.
#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "query/query_loop.h"
#include "services/tool_execution/streaming_tool_executor.h"
#include "tool_registry.h"
#include "types/agent_event.h"
#include "types/llm_response.h"
#include "types/permission_decision.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/tool_arguments.h"

namespace tl {

struct AggregatedHookResult;

/// How the tool calls of an answer ended for the turn.
struct ToolBatchEnd {
    int asks = 0;                       // calls waiting for the user's answer
    bool stopped = false;               // a hook stopped the turn
    std::optional<QString> stopReason;  // the hook's reason, if it gave one
};

/// Runs one call the user answered, after the answer: validation of the model's input, then
/// execution with `hostInput`'s keys merged in, PostToolUse hooks, result formatting and
/// spilling, the tool-result message appended to `messages`, and the events on `onEvent`.
QCoro::Task<void> runConfirmedToolCall(AiService *service, ToolCall call, Json hostInput,
                                       std::shared_ptr<MessageList> messages, AgentEventSink onEvent,
                                       std::shared_ptr<TurnCancelToken> cancel);

class ToolCallPipeline {
public:
    /// `turn` and `response` must outlive `run`.
    ToolCallPipeline(QueryLoop::Turn &turn, const LlmResponse &response);
    ~ToolCallPipeline();
    ToolCallPipeline(const ToolCallPipeline &) = delete;
    ToolCallPipeline &operator=(const ToolCallPipeline &) = delete;

    /// Takes every call of the answer through the steps and appends their results.
    QCoro::Task<ToolBatchEnd> run();
    /// Takes the answer's one call as confirmed by the user: no PreToolUse hooks and no
    /// permission decision; its input gets `hostInput`'s keys.
    QCoro::Task<void> runConfirmed(Json hostInput);

private:
    /// One call between its arrival and its answer.
    struct CallInFlight {
        ToolCall call;                   // as the model wrote it
        DecodedToolArguments arguments;  // its arguments, decoded once
        AiToolPtr tool;                  // null for a name no tool has
        QStringList hostKeys;            // host-only keys the model's call held, refused by its tool
        ToolCall runCall;                // what runs: the model's call, or one with a hook's input
        DecodedToolArguments runArguments;
        std::optional<TlPermissionContext> context;

        /// The model's input as hooks and questions see it: {} when it did not decode.
        Json input() const { return arguments.inputOrEmpty(); }
        void rewriteInput(const Json &input);
    };
    /// What the PreToolUse hooks decided about a call, if anything.
    struct HookVerdict {
        std::optional<PermissionDecision> decision;
        bool denied = false;
    };
    /// A call waiting for the user's answer.
    struct AskedCall {
        ToolCall call;
        PermissionAsk ask;
        std::optional<PermissionExplanation> explanation;
        std::optional<QString> ruleContent;
    };
    /// A call with its answer, and the input it ran (or would have run) with.
    struct FinishedCall {
        ToolCall call;
        Json input;
        DispatchResult result;
    };
    /// Shared with the executor's callback.
    struct Results {
        std::vector<FinishedCall> finished;  // in the order the answers became known
        std::deque<Json> running;            // inputs of the calls handed to the executor, in call order
    };

    // One call, step by step.
    QCoro::Task<void> take(const ToolCall &call);
    QCoro::Task<void> takeConfirmed(const ToolCall &call, const Json &hostInput);
    QCoro::Task<void> finishBatch();
    CallInFlight decode(const ToolCall &call) const;
    void reportProjectInference(const CallInFlight &call) const;
    QCoro::Task<bool> validate(const CallInFlight &call);
    QCoro::Task<HookVerdict> preToolUseHooks(CallInFlight &call);
    HookVerdict verdictOf(const AggregatedHookResult &result, const CallInFlight &call) const;
    QCoro::Task<PermissionOutcome> decide(CallInFlight &call, const HookVerdict &verdict) const;
    QCoro::Task<PermissionOutcome> ruleCheckAfterHookAllow(const CallInFlight &call) const;
    QCoro::Task<PermissionOutcome> engineDecision(const CallInFlight &call) const;
    QCoro::Task<void> refuse(const CallInFlight &call, const PermissionDeny &deny, bool byHook);
    QCoro::Task<void> askUser(CallInFlight &call, const PermissionOutcome &outcome);
    QCoro::Task<bool> permissionRequestHooks(CallInFlight &call, const PermissionOutcome &outcome);
    AskedCall question(const CallInFlight &call, const PermissionOutcome &outcome) const;
    void execute(const CallInFlight &call);
    void record(const CallInFlight &call, const Json &envelope);

    // The batch, once every call has an answer.
    QCoro::Task<void> postToolUseHooks();
    HookInputPtr postHookInput(const FinishedCall &finished, bool failed) const;
    QCoro::Task<void> postHooksOf(FinishedCall &finished, const HookEventBundle &hooks, bool failed);
    void applySnips();
    void announceQuestions() const;
    void sortByCallOrder();
    QCoro::Task<void> appendResults();
    QCoro::Task<QString> resultContent(const FinishedCall &finished, const QString &projectId,
                                       const QString &userId) const;
    void appendExtraMessages();

    QueryLoop::Turn &_turn;
    const LlmResponse &_response;
    std::shared_ptr<Results> _results = std::make_shared<Results>();
    StreamingToolExecutor _executor;
    QSet<QString> _executed;  // ids of the calls handed to the executor
    std::vector<AskedCall> _asked;
    bool _stopped = false;
    std::optional<QString> _stopReason;
};

}  // namespace tl

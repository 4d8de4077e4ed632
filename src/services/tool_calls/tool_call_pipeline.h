#pragma once
// The tool calls of one model answer on their way through a turn: the main agent's, a
// sub-agent's and a background loop's alike. Each call is taken in the order the model wrote it,
// through these steps:
//   decode      its argument text is parsed once; every later step takes that value. The
//               approval keys ("confirmed", "mode_choice") are the host's: a model's own refuse
//               the call, and only a confirmed run sets them
//   validate    the schema and the tool's own input check
//   PreToolUse  hooks may add context, stop the turn, decide, or rewrite the input
//   decide      after a hook allow only the permission rules are asked; else the hook's
//               verdict or the permission engine's
//   deny/ask    a refusal goes to the PermissionDenied hooks, a question first to the
//               PermissionRequest hooks, then to the caller's host (the user's card, the parent
//               conversation, or a refusal where nobody can answer)
//   execute     allowed calls go to the executor, which runs them side by side where it may
// When every call has an answer, the batch finishes: PostToolUse hooks, the questions left
// pending, the tool-result messages in call order (spilled to a file when too long) and the
// messages the tools asked to add.
//
// A call the user confirmed comes back through `runConfirmed`: it skips the hooks and the
// decision that led to the question, and takes every step after them.
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/tool_calls/tool_call_host.h"
#include "services/tool_execution/streaming_tool_executor.h"
#include "utils/tool_arguments.h"

namespace tl {

/// How the tool calls of an answer ended for the caller.
struct ToolBatchEnd {
    int asks = 0;                       // calls waiting for the user's answer
    bool stopped = false;               // a hook stopped the turn
    std::optional<QString> stopReason;  // the hook's reason, if it gave one
};

class ToolCallPipeline {
public:
    /// `host` and `calls` must outlive the pipeline.
    ToolCallPipeline(ToolCallHost &host, const std::vector<ToolCall> &calls);
    ~ToolCallPipeline();
    ToolCallPipeline(const ToolCallPipeline &) = delete;
    ToolCallPipeline &operator=(const ToolCallPipeline &) = delete;

    /// Takes every call through the steps and appends their results.
    QCoro::Task<ToolBatchEnd> run();
    /// Takes the calls as confirmed by the user: no PreToolUse hooks and no permission
    /// decision; the input of the application's own tools gets `hostInput`'s keys.
    QCoro::Task<void> runConfirmed(Json hostInput);

private:
    /// One call between its arrival and its answer.
    struct CallInFlight {
        ToolCall call;                   // as the model wrote it
        DecodedToolArguments arguments;  // its arguments, decoded once, without the host's keys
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
    /// Shared with the executor's callback.
    struct Results {
        std::vector<FinishedToolCall> finished;  // in the order the answers became known
        std::deque<Json> running;                // inputs of the calls handed to the executor, in call order
    };

    // One call, step by step.
    QCoro::Task<void> take(const ToolCall &call);
    QCoro::Task<void> takeConfirmed(const ToolCall &call, const Json &hostInput);
    QCoro::Task<void> flush();
    CallInFlight decode(const ToolCall &call) const;
    /// True when the call was answered on arrival (cancelled, stopped, refused).
    bool answeredOnArrival(const CallInFlight &call);
    void reportProjectInference(const CallInFlight &call) const;
    QCoro::Task<bool> validate(const CallInFlight &call);
    QCoro::Task<HookVerdict> preToolUseHooks(CallInFlight &call);
    HookVerdict verdictOf(const AggregatedHookResult &result, const CallInFlight &call) const;
    QCoro::Task<PermissionOutcome> decide(CallInFlight &call, const HookVerdict &verdict) const;
    QCoro::Task<PermissionOutcome> ruleCheckAfterHookAllow(const CallInFlight &call) const;
    QCoro::Task<PermissionOutcome> engineDecision(const CallInFlight &call) const;
    QCoro::Task<void> refuse(const CallInFlight &call, const PermissionDeny &deny, bool byHook);
    QCoro::Task<void> ask(CallInFlight &call, const PermissionOutcome &outcome);
    QCoro::Task<bool> permissionRequestHooks(CallInFlight &call, const PermissionOutcome &outcome);
    ToolCallQuestion question(const CallInFlight &call, const PermissionOutcome &outcome) const;
    void execute(const CallInFlight &call);
    void record(const CallInFlight &call, const Json &envelope);

    // The batch, once every call has an answer.
    QCoro::Task<void> postToolUseHooks();
    HookInputPtr postHookInput(const FinishedToolCall &finished, bool failed) const;
    QCoro::Task<void> postHooksOf(FinishedToolCall &finished, bool failed);
    void sortByCallOrder();
    QCoro::Task<void> appendResults();
    QCoro::Task<QString> resultContent(const FinishedToolCall &finished);
    void appendExtraMessages();

    ToolCallHost &_host;
    const std::vector<ToolCall> &_calls;
    std::shared_ptr<Results> _results = std::make_shared<Results>();
    StreamingToolExecutor _executor;
    QSet<QString> _executed;                // ids of the calls handed to the executor
    std::vector<ToolCallQuestion> _pending;  // questions left for the user, not yet announced
    int _asks = 0;
    bool _stopped = false;
    std::optional<QString> _stopReason;
};

}  // namespace tl

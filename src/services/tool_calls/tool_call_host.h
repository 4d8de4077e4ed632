#pragma once
// What differs between the callers of the tool-call pipeline: the main agent's turn, a
// sub-agent, and the background loops (memory, session notes, suggestions). The pipeline does the
// same steps for all of them; a host says which registry and hooks they use, where events and
// results go, and how a question is answered: left for the user's card, forwarded to the parent
// conversation, or refused because nobody can answer it.
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "tool_registry.h"
#include "types/agent_event.h"
#include "types/llm_response.h"
#include "types/message.h"
#include "types/permission_decision.h"
#include "utils/abort_signal.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_result.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {

/// A call the permission decision (or a hook) wants the user to approve.
struct ToolCallQuestion {
    ToolCall call;              // as the model wrote it
    QString runArguments;       // the argument text that would run (a hook may have rewritten it)
    PermissionAsk ask;
    QString reason;             // why the decision asks, for logs and refusals
    std::optional<PermissionExplanation> explanation;
    std::optional<QString> path;         // the path the call touches, if any
    std::optional<QString> ruleContent;  // what an "always allow" rule would name
};

/// How a host answered a question.
struct ToolCallAnswer {
    enum class Kind {
        pending,  // waits for the user; the turn ends and the answer comes back as a confirmed run
        allow,    // run it now
        refuse,   // answered with `envelope`
    };
    Kind kind = Kind::pending;
    Json envelope;

    static ToolCallAnswer pending() { return {}; }
    static ToolCallAnswer allow() { return {Kind::allow, Json()}; }
    static ToolCallAnswer refuse(Json envelope) { return {Kind::refuse, std::move(envelope)}; }
};

/// One call with its answer, and the input it ran (or would have run) with.
struct FinishedToolCall {
    ToolCall call;
    Json input;
    DispatchResult result;
};

class ToolCallHost {
public:
    virtual ~ToolCallHost() = default;

    // ---- Tools and permissions ----

    virtual std::shared_ptr<ToolRegistry> registry() const = 0;
    /// None: only each tool's own permission check is asked.
    virtual std::optional<TlPermissionContext> permissionContext() const = 0;
    /// Races the decision and the tools; null when nothing can stop them.
    virtual AbortSignalPtr cancelSignal() const = 0;
    bool cancelled() const {
        const AbortSignalPtr signal = cancelSignal();
        return signal && signal->aborted();
    }
    /// The agent the tools run for (none: the main conversation).
    virtual std::optional<QString> agentId() const { return std::nullopt; }
    /// A refusal this caller gives before any other step (a tool it was not offered).
    virtual std::optional<Json> refusalOnArrival(const ToolCall &, const AiToolPtr &) const { return std::nullopt; }
    /// Called before each call is taken; may throw to end the caller's run.
    virtual void beforeCall() {}
    /// True: each call is answered, hooked and appended before the next one is taken.
    virtual bool oneCallAtATime() const { return false; }

    // ---- Questions ----

    virtual QCoro::Task<ToolCallAnswer> answer(ToolCallQuestion question) = 0;
    /// A question left pending, once the batch's results are in.
    virtual void announce(const ToolCallQuestion &) {}
    /// The language of permission explanations (none: the default).
    virtual std::optional<QString> locale() const { return std::nullopt; }

    // ---- Hooks ----

    virtual bool hasHooks(HookEvent) const { return false; }
    /// Fills the fields every hook input of this caller shares.
    virtual void fillHookBase(HookInput &) const {}
    virtual QCoro::Task<AggregatedHookResult> dispatchHooks(HookInputPtr input, HookEvent event, QString matchQuery,
                                                            bool withRequestPrompt);

    // ---- Where events and results go ----

    /// A call arrived; `input` is its decoded input without the host's keys.
    virtual void callArrived(const ToolCall &, const Json &) {}
    virtual void report(const AgentEvent &) {}
    virtual void log(const QString &) {}
    /// A call touches `path` (the conversation may learn its project from it).
    virtual void noticePath(const QString &) {}
    /// Every call of the batch has its answer, before the results are appended.
    virtual void resultsKnown(const std::vector<FinishedToolCall> &) {}
    /// Writes an over-long result somewhere and gives the text that replaces it (none: kept).
    virtual QCoro::Task<std::optional<QString>> spill(QString content, qint64 limit, ToolCall call);
    virtual void append(MessagePtr message) = 0;
    virtual void appendToolResult(const FinishedToolCall &finished, const QString &content) = 0;
    /// A message a tool asked to add after the results (a skill's instructions).
    virtual void appendExtraMessage(const ExtraMessage &) {}
};

}  // namespace tl

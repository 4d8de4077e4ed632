#pragma once
// What one turn of the agent reports while it runs, delivered in order to one event sink on
// the event-loop thread. Events are plain values; the messages they carry are the
// conversation's own message objects.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <variant>

#include "types/llm_response.h"
#include "types/loop_continue.h"
#include "types/message.h"
#include "types/permission_decision.h"
#include "utils/json.h"

namespace tl {

/// How one hook run ended; its values belong to the hooks.
enum class HookOutcome;

/// A question to the user: a confirmation or a choice.
using PermissionAsk = std::variant<PermissionAskConfirm, PermissionAskChoice>;

struct AgentIterationStartEvent {
    std::optional<LoopContinue> transition;  // none on the first iteration
};
struct AgentThinkingEvent {};
struct AgentTextDeltaEvent {
    QString text;
};
struct AgentReasoningDeltaEvent {
    QString text;
};
struct AgentAssistantMessageEvent {
    MessagePtr message;  // the AssistantMessage just appended
};
struct AgentMessageEvent {
    QString content;
};
struct AgentMetaMessageEvent {
    MessagePtr message;  // the meta UserMessage carrying the memory attachment
};
struct AgentUserInputEvent {
    MessagePtr message;  // a queued UserMessage injected mid-turn
};
struct AgentSystemMessageEvent {
    MessagePtr message;  // a SystemMessage of background memory work
};
struct AgentToolCallEvent {
    ToolCall call;
};
struct AgentToolResultEvent {
    QString toolCallId;
    Json result;  // the result envelope
};
struct AgentToolResultMessageEvent {
    MessagePtr message;  // the tool-result UserMessage just appended
};
struct AgentProjectInferenceEvent {};
struct AgentPermissionAskEvent {
    QString toolCallId;
    QString toolName;
    PermissionAsk ask;
    std::optional<PermissionExplanation> explanation;
    std::optional<QString> ruleContent;
};
struct AgentHookBlockEvent {
    QString hookName;
    QString reason;
};
struct AgentHookProgressEvent {
    QString label;
    std::optional<HookOutcome> outcome;  // none while the hook runs
};
struct AgentErrorEvent {
    QString message;
};
struct AgentMaxIterationsEvent {};
struct AgentSnipBoundaryEvent {
    QStringList removedUuids;
    std::optional<QString> reason;
};
struct AgentCompactStartEvent {};
struct AgentCompactDoneEvent {};
struct AgentCompactErrorEvent {};
struct AgentSubagentStartEvent {};
struct AgentSubagentMessageEvent {};
struct AgentSubagentToolCallEvent {};
struct AgentSubagentToolResultEvent {};
struct AgentSubagentDoneEvent {};

using AgentEvent =
    std::variant<AgentIterationStartEvent, AgentThinkingEvent, AgentTextDeltaEvent, AgentReasoningDeltaEvent,
                 AgentAssistantMessageEvent, AgentMessageEvent, AgentMetaMessageEvent, AgentUserInputEvent,
                 AgentSystemMessageEvent, AgentToolCallEvent, AgentToolResultEvent, AgentToolResultMessageEvent,
                 AgentProjectInferenceEvent, AgentPermissionAskEvent, AgentHookBlockEvent, AgentHookProgressEvent,
                 AgentErrorEvent, AgentMaxIterationsEvent, AgentSnipBoundaryEvent, AgentCompactStartEvent,
                 AgentCompactDoneEvent, AgentCompactErrorEvent, AgentSubagentStartEvent, AgentSubagentMessageEvent,
                 AgentSubagentToolCallEvent, AgentSubagentToolResultEvent, AgentSubagentDoneEvent>;

/// The sink a turn reports to; called synchronously, never awaited.
using AgentEventSink = std::function<void(const AgentEvent &event)>;

/// The kind's type name ("AgentToolCallEvent", ...), for logs and the last-event record.
QString agentEventKindName(const AgentEvent &event);

}  // namespace tl

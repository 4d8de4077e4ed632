#include "types/agent_event.h"

namespace tl {

namespace {
const char *const kNames[] = {
    "AgentIterationStartEvent", "AgentThinkingEvent",         "AgentTextDeltaEvent",
    "AgentReasoningDeltaEvent", "AgentAssistantMessageEvent", "AgentMessageEvent",
    "AgentMetaMessageEvent",    "AgentUserInputEvent",        "AgentSystemMessageEvent",
    "AgentToolCallEvent",       "AgentToolResultEvent",       "AgentToolResultMessageEvent",
    "AgentProjectInferenceEvent", "AgentPermissionAskEvent",  "AgentHookBlockEvent",
    "AgentHookProgressEvent",   "AgentErrorEvent",            "AgentMaxIterationsEvent",
    "AgentSnipBoundaryEvent",   "AgentCompactStartEvent",     "AgentCompactDoneEvent",
    "AgentCompactErrorEvent",   "AgentSubagentStartEvent",    "AgentSubagentMessageEvent",
    "AgentSubagentToolCallEvent", "AgentSubagentToolResultEvent", "AgentSubagentDoneEvent",
};
static_assert(std::size(kNames) == std::variant_size_v<AgentEvent>);
}  // namespace

QString agentEventKindName(const AgentEvent &event) { return QString::fromLatin1(kNames[event.index()]); }

}  // namespace tl

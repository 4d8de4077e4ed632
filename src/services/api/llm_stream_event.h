#pragma once
// The events a streaming chat call delivers, whatever the wire protocol: any number of deltas
// and tool calls, then exactly one LlmStreamDone, always last.
#include <QString>

#include <variant>

#include "types/llm_response.h"
#include "utils/json.h"

namespace tl {

/// The next piece of the answer's text (never empty).
struct LlmTextDelta {
    QString text;
    bool operator==(const LlmTextDelta &) const = default;
};
/// The next piece of the model's reasoning text (never empty).
struct LlmReasoningDelta {
    QString text;
    bool operator==(const LlmReasoningDelta &) const = default;
};
/// One complete tool call, ready to run.
struct LlmToolCallReady {
    ToolCall toolCall;
    bool operator==(const LlmToolCallReady &) const = default;
};
/// The end of a successful answer. `finishReason` uses the OpenAI vocabulary where the
/// protocols differ; `raw` has the shape of the provider's non-streamed response.
struct LlmStreamDone {
    QString finishReason;
    Json raw = Json::object();
    bool operator==(const LlmStreamDone &) const = default;
};

using LlmStreamEvent = std::variant<LlmTextDelta, LlmReasoningDelta, LlmToolCallReady, LlmStreamDone>;

}  // namespace tl

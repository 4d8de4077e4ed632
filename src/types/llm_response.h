#pragma once
// The outcome of one model call, shared by the model clients and the turn loop.
#include <QString>

#include <optional>
#include <vector>

#include "utils/json.h"

namespace tl {

/// One tool call requested by the model.
struct ToolCall {
    QString id;         // the call id the model gave; empty when the provider gave none
    QString name;       // the tool name as the model wrote it
    QString arguments;  // JSON text exactly as received or encoded; "{}" when none was given

    bool operator==(const ToolCall &) const = default;

    /// Reads an element of an OpenAI-compatible "tool_calls" list. Throws std::invalid_argument
    /// when "id", "function" or "function"."name" is missing or of another kind.
    static ToolCall fromOpenAiJson(const Json &object);
    /// {"id", "name", "arguments"} in this order.
    Json toJson() const;
    /// {"id", "type": "function", "function": {"name", "arguments"}} in this order.
    Json toOpenAiJson() const;
};

struct LlmResponse {
    QString content;                          // reply text; empty when none
    std::vector<ToolCall> toolCalls;          // in the provider's order
    QString finishReason = QStringLiteral("stop");  // OpenAI vocabulary
    Json raw = Json::object();                // provider response, or the stream end event's map
    std::optional<QString> reasoningContent;  // null when the provider sent none

    bool hasToolCalls() const { return !toolCalls.empty(); }
    bool operator==(const LlmResponse &) const = default;
};

}  // namespace tl

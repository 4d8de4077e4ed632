/*
 * Keeps a sub-agent's running counters: tool calls and usage objects are folded into one tracker,
 * whose fields snapshot() copies out as a plain value.
 */
#include "tasks/local_agent/agent_tool_result.h"

namespace tl {

namespace {
// Returns none for a missing or non-numeric entry, so callers can tell absent from zero; 12.9 is
// cut to 12.
std::optional<qint64> usageCount(const Json &usage, const char *key) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return std::nullopt;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}
}  // namespace

void ProgressTracker::recordToolCall(const QString &toolName, const Json &input) {
    ++toolUseCount;
    recentActivities.append(ToolActivity{toolName, input});
    while (recentActivities.size() > kMaxRecentActivities) recentActivities.removeFirst();
}

bool ProgressTracker::recordUsage(const Json &usage) {
    if (!usage.is_object()) return false;
    std::optional<qint64> input = usageCount(usage, "input_tokens");
    if (!input) input = usageCount(usage, "prompt_tokens");
    std::optional<qint64> output = usageCount(usage, "output_tokens");
    if (!output) output = usageCount(usage, "completion_tokens");
    // Without an input count the previous size stays. 100 input, 20 creation and 300 read tokens
    // give 420.
    if (input) {
        latestInputTokens = *input + usageCount(usage, "cache_creation_input_tokens").value_or(0) +
                            usageCount(usage, "cache_read_input_tokens").value_or(0);
    }
    if (output) outputTokens += *output;
    return true;
}

AgentProgress ProgressTracker::snapshot() const {
    return AgentProgress{toolUseCount, latestInputTokens, outputTokens, recentActivities};
}

}  // namespace tl

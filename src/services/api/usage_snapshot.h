#pragma once
// Token usage of one model response, read from the "usage" entry of either wire protocol.
#include <optional>

#include "utils/json.h"

namespace tl {

struct UsageSnapshot {
    qint64 inputTokens = 0;  // input not counting cache reads or cache creation
    qint64 outputTokens = 0;
    qint64 cacheCreationInputTokens = 0;
    qint64 cacheReadInputTokens = 0;
    qint64 webSearchRequests = 0;

    bool operator==(const UsageSnapshot &) const = default;

    /// None when `usage` is not an object or carries none of "input_tokens", "output_tokens",
    /// "prompt_tokens", "completion_tokens".
    static std::optional<UsageSnapshot> fromRawUsage(const Json &usage);
};

}  // namespace tl

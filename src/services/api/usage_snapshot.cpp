/*
 * Turns the usage object of either protocol into one set of counts, choosing the field names by
 * which keys are present; input_tokens and output_tokens are tried first.
 */
#include "services/api/usage_snapshot.h"

namespace tl {
namespace {
qint64 count(const Json &obj, const char *key) {
    auto it = obj.find(key);
    // A missing or non-numeric entry counts as 0; a fraction is cut, 12.7 to 12.
    if (it == obj.end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}
bool has(const Json &obj, const char *key) { return obj.contains(key); }
}  // namespace

std::optional<UsageSnapshot> UsageSnapshot::fromRawUsage(const Json &usage) {
    if (!usage.is_object()) return std::nullopt;
    UsageSnapshot s;
    if (has(usage, "input_tokens") || has(usage, "output_tokens")) {
        s.inputTokens = count(usage, "input_tokens");
        s.outputTokens = count(usage, "output_tokens");
        s.cacheCreationInputTokens = count(usage, "cache_creation_input_tokens");
        s.cacheReadInputTokens = count(usage, "cache_read_input_tokens");
    } else if (has(usage, "prompt_tokens") || has(usage, "completion_tokens")) {
        qint64 cacheRead = 0;
        auto details = usage.find("prompt_tokens_details");
        // cached_tokens wins when present, even if it is 0.
        if (details != usage.end() && details->is_object() && details->contains("cached_tokens"))
            cacheRead = count(*details, "cached_tokens");
        else if (has(usage, "prompt_cache_hit_tokens"))
            cacheRead = count(usage, "prompt_cache_hit_tokens");
        s.cacheReadInputTokens = cacheRead;
        // prompt_tokens includes the cached part here: 1000 with 800 cached gives 200 input and
        // 800 cache reads, so no token is counted twice.
        s.inputTokens = count(usage, "prompt_tokens") - cacheRead;
        s.outputTokens = count(usage, "completion_tokens");
    } else {
        return std::nullopt;
    }
    auto tool = usage.find("server_tool_use");
    if (tool != usage.end() && tool->is_object()) s.webSearchRequests = count(*tool, "web_search_requests");
    return s;
}

}  // namespace tl

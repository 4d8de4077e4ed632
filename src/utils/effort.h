#pragma once
// How much reasoning a call asks for: a named level or a token count, and what each wire
// protocol makes of it.
#include <QString>

#include <optional>
#include <variant>

#include "utils/json.h"

namespace tl {

enum class EffortLevel { low, medium, high, max };

struct EffortLevelValue {
    EffortLevel level;
    bool operator==(const EffortLevelValue &) const = default;
};
struct EffortNumericValue {
    qint64 tokens;
    bool operator==(const EffortNumericValue &) const = default;
};
using EffortValue = std::variant<EffortLevelValue, EffortNumericValue>;

/// Reads an effort from none, a string or a number: "low", "medium", "high", "max" in any
/// letter case, or an integer (a whole real number counts; a fraction does not). Text is not
/// trimmed. Everything else gives none.
std::optional<EffortValue> parseEffortValue(const Json &value);
std::optional<EffortValue> parseEffortValue(const QString &value);

/// The "reasoning_effort" of an OpenAI-compatible request: "medium", "high" or none.
std::optional<QString> effortReasoningLevel(const std::optional<EffortValue> &effort);
/// The extended-thinking token budget of a Messages API request, or none.
std::optional<qint64> effortThinkingBudget(const std::optional<EffortValue> &effort);

}  // namespace tl

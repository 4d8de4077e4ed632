#pragma once
// Whether a configured hook applies to one occurrence of its event: the matcher against the
// event's match query, and the "if" condition (permission-rule syntax) against the tool call.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "utils/hooks/hook_input.h"
#include "utils/json.h"

namespace tl {

/// Empty or "*" matches everything; a pattern of letters, digits, "_" and "|" compares exactly
/// (one of the "|" alternatives); anything else is an unanchored regular expression. An
/// invalid expression never matches and is logged.
bool matchesHookPattern(const QString &query, const std::optional<QString> &pattern);

/// What a condition needs to know of a conversation's tool: its registered name and the path a
/// call with a given input acts on.
struct HookToolInfo {
    QString name;
    std::function<std::optional<QString>(const Json &input)> getPath;
};
/// Resolves a tool name to the tool of the conversation's registry, or none.
using HookToolResolver = std::function<std::optional<HookToolInfo>(const QString &toolName)>;

/// Whether `condition` holds for the input, given the conversation's tool resolver (none when
/// the conversation's tool registry is not loaded): the rule's tool must be the call's tool,
/// and a rule with content must match the call as a permission rule would (any of the Bash
/// command's rule candidates, else the path or the fetched domain).
bool hookConditionHolds(const QString &condition, const HookInput &input,
                        const std::optional<HookToolResolver> &tools);

}  // namespace tl

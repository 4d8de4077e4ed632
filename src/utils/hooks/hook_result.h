#pragma once
// The result of one hook run and the combined result of all hooks of one event.
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "utils/hooks/hook_config.h"
#include "utils/json.h"

namespace tl {

enum class HookOutcome { success, blocking, nonBlockingError, cancelled, asyncDetached };
/// "HookOutcome." plus the value's name.
QString hookOutcomeToString(HookOutcome outcome);

/// In precedence order: a later value overrides an earlier one when results are combined.
enum class HookPermissionBehavior { passthrough, allow, ask, deny };
QString hookPermissionBehaviorToString(HookPermissionBehavior behavior);

struct HookExecutionResult {
    QString hookName;
    HookOutcome outcome = HookOutcome::success;
    HookPermissionBehavior permissionBehavior = HookPermissionBehavior::passthrough;
    std::optional<QString> permissionDecisionReason;
    std::optional<QString> additionalContext;
    std::optional<QString> systemMessage;
    std::optional<QString> output;
    std::optional<QString> error;
    std::optional<QString> blockingCommand;
    std::optional<Json> updatedInput;          // an object
    std::optional<Json> updatedMCPToolOutput;  // any JSON value
    bool preventContinuation = false;
    std::optional<QString> stopReason;
    std::optional<bool> retry;
    std::optional<QStringList> watchPaths;
    std::optional<QString> initialUserMessage;
    std::optional<Json> elicitationResponse;  // {"action", optional "content"}

    bool operator==(const HookExecutionResult &) const = default;

    static HookExecutionResult nonBlocking(const QString &hookName, const QString &error) {
        HookExecutionResult r;
        r.hookName = hookName;
        r.outcome = HookOutcome::nonBlockingError;
        r.error = error;
        return r;
    }
    static HookExecutionResult withOutcome(const QString &hookName, HookOutcome outcome) {
        HookExecutionResult r;
        r.hookName = hookName;
        r.outcome = outcome;
        return r;
    }
};

struct AggregatedHookResult {
    HookPermissionBehavior permissionBehavior = HookPermissionBehavior::passthrough;
    std::optional<QString> permissionDecisionReason;
    QStringList additionalContexts;
    QStringList systemMessages;
    QStringList outputs;
    QStringList blockingErrors;
    std::vector<std::optional<QString>> blockingCommands;  // parallel to blockingErrors
    QStringList nonBlockingErrors;
    std::vector<HookExecutionResult> results;  // internal hooks first, then in start order
    std::optional<Json> updatedInput;
    std::optional<Json> updatedMCPToolOutput;
    bool preventContinuation = false;
    std::optional<QString> stopReason;
    std::optional<bool> retry;
    QStringList watchPaths;
    std::optional<QString> initialUserMessage;
    std::optional<Json> elicitationResponse;
    std::optional<QString> blockingHookName;

    /// A blocking error, or a deny.
    bool hasBlock() const {
        return !blockingErrors.isEmpty() || permissionBehavior == HookPermissionBehavior::deny;
    }
    bool operator==(const AggregatedHookResult &) const = default;

    /// The shared result of a dispatch with nothing to run.
    static const AggregatedHookResult &empty();
};

/// Folds results in order into one aggregate (the empty result when there are none).
AggregatedHookResult aggregateHookResults(const std::vector<HookExecutionResult> &results);

/// "command:", "prompt:" or "agent:" plus the shortened text, "http:" plus the URL, else "callback".
QString hookConfigName(const HookConfig &config);
/// The status message when non-empty, else the command, prompt or URL.
QString hookDisplayText(const HookConfig &config);
/// Line feeds become blanks, then trimmed; longer than 25 characters: the first 22 and "...".
QString shortenHookText(const QString &text);

}  // namespace tl

#include "utils/hooks/hook_result.h"

namespace tl {

QString hookOutcomeToString(HookOutcome outcome) {
    static const char *names[] = {"success", "blocking", "nonBlockingError", "cancelled", "asyncDetached"};
    return QStringLiteral("HookOutcome.") + QString::fromLatin1(names[static_cast<int>(outcome)]);
}

QString hookPermissionBehaviorToString(HookPermissionBehavior behavior) {
    static const char *names[] = {"passthrough", "allow", "ask", "deny"};
    return QStringLiteral("HookPermissionBehavior.") + QString::fromLatin1(names[static_cast<int>(behavior)]);
}

const AggregatedHookResult &AggregatedHookResult::empty() {
    static const AggregatedHookResult result;
    return result;
}

AggregatedHookResult aggregateHookResults(const std::vector<HookExecutionResult> &results) {
    if (results.empty()) return AggregatedHookResult::empty();
    AggregatedHookResult agg;
    for (const auto &r : results) {
        if (static_cast<int>(r.permissionBehavior) > static_cast<int>(agg.permissionBehavior)) {
            agg.permissionBehavior = r.permissionBehavior;
            if (r.permissionDecisionReason) agg.permissionDecisionReason = r.permissionDecisionReason;
        }
        if (r.additionalContext && !r.additionalContext->isEmpty()) agg.additionalContexts << *r.additionalContext;
        if (r.systemMessage && !r.systemMessage->isEmpty()) agg.systemMessages << *r.systemMessage;
        if (r.output && !r.output->isEmpty()) agg.outputs << *r.output;
        if (r.outcome == HookOutcome::blocking) {
            agg.blockingErrors << ((r.error && !r.error->isEmpty())
                                       ? *r.error
                                       : QStringLiteral("[") + r.hookName + QStringLiteral("] hook blocked"));
            agg.blockingCommands.push_back(r.blockingCommand);
            if (!agg.blockingHookName) agg.blockingHookName = r.hookName;
        } else if (r.outcome == HookOutcome::nonBlockingError && r.error && !r.error->isEmpty()) {
            agg.nonBlockingErrors << *r.error;
        }
        if (r.updatedInput && r.permissionBehavior != HookPermissionBehavior::deny) agg.updatedInput = r.updatedInput;
        if (r.preventContinuation) agg.preventContinuation = true;
        if (r.updatedMCPToolOutput) agg.updatedMCPToolOutput = r.updatedMCPToolOutput;
        if (r.stopReason) agg.stopReason = r.stopReason;
        if (r.retry) agg.retry = r.retry;
        if (r.initialUserMessage) agg.initialUserMessage = r.initialUserMessage;
        if (r.elicitationResponse) agg.elicitationResponse = r.elicitationResponse;
        if (r.watchPaths) agg.watchPaths << *r.watchPaths;
        agg.results.push_back(r);
    }
    return agg;
}

QString shortenHookText(const QString &text) {
    QString t = text;
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    t = t.trimmed();
    if (t.size() <= 25) return t;
    return t.left(22) + QStringLiteral("...");
}

QString hookConfigName(const HookConfig &config) {
    switch (config.kind()) {
    case HookConfig::Kind::command:
        return QStringLiteral("command:") + shortenHookText(static_cast<const CommandHookConfig &>(config).command);
    case HookConfig::Kind::prompt:
        return QStringLiteral("prompt:") + shortenHookText(static_cast<const PromptHookConfig &>(config).prompt);
    case HookConfig::Kind::agent:
        return QStringLiteral("agent:") + shortenHookText(static_cast<const AgentHookConfig &>(config).prompt);
    case HookConfig::Kind::http:
        return QStringLiteral("http:") + static_cast<const HttpHookConfig &>(config).url;
    }
    return QStringLiteral("callback");
}

QString hookDisplayText(const HookConfig &config) {
    if (config.statusMessage && !config.statusMessage->isEmpty()) return *config.statusMessage;
    switch (config.kind()) {
    case HookConfig::Kind::command: return static_cast<const CommandHookConfig &>(config).command;
    case HookConfig::Kind::prompt: return static_cast<const PromptHookConfig &>(config).prompt;
    case HookConfig::Kind::agent: return static_cast<const AgentHookConfig &>(config).prompt;
    case HookConfig::Kind::http: return static_cast<const HttpHookConfig &>(config).url;
    }
    return QStringLiteral("callback");
}

}  // namespace tl

#pragma once
// The one road by which any part of the system runs the hooks of an event: internal hooks one
// after another, then the selected configured hooks all at once, folded into one result.
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/abort_signal.h"
#include "utils/hooks/hook_executor.h"
#include "utils/hooks/hook_matcher.h"
#include "utils/hooks/hook_result.h"

namespace tl {

/// A hook written into the system rather than configured (the secret scanner, session memory).
struct InternalHookEntry {
    HookEvent event = HookEvent::postSampling;
    QString name;  // unique among internal hooks
    std::function<QCoro::Task<HookExecutionResult>(HookInputPtr)> callback;
};
using InternalHookList = std::vector<InternalHookEntry>;

/// Called when each hook starts (outcome none) and when it ends (its outcome).
using HookProgressListener = std::function<void(HookEvent event, const QString &hookName, const QString &displayText,
                                                std::optional<HookOutcome> outcome)>;

struct HookDispatchOptions {
    /// Further session-scoped configurations (a sub-agent's own hooks).
    HookConfigList extraSessionHooks;
    /// The dispatch runs outside a model turn: prompt and agent hooks are skipped.
    bool outsideLoop = false;
    HookProgressListener progressListener;
    HookPromptCallback requestPrompt;
    AbortSignalPtr signal;
};

/// Awaits the entry's callback; a callback that throws gives a non-blocking error result.
QCoro::Task<HookExecutionResult> defaultInternalHookCallback(InternalHookEntry entry, HookInputPtr input);

class HookDispatcher {
public:
    using ExecutorFor = std::function<HookExecutorPtr(const HookConfig &)>;
    /// The conversation's tools for "if" conditions; none while its registry is not loaded.
    using ToolRegistryFor = std::function<std::optional<HookToolResolver>(const QString &sessionId)>;
    using SessionHooksFor = std::function<HookConfigList(HookEvent, const QString &sessionId)>;
    using OnOnceHookSucceeded = std::function<void(const HookConfigPtr &config, const QString &sessionId)>;

    HookDispatcher(ExecutorFor executorFor, ToolRegistryFor toolRegistryFor, SessionHooksFor sessionHooksFor,
                   OnOnceHookSucceeded onOnceHookSucceeded);

    /// Runs the hooks of one occurrence. `internal`, `plugin` and `user` are the lists of the
    /// event's bundle; `matchQuery` is what matchers are tested against (empty: all match).
    /// Throws only when an executor breaks its promise not to, after every started run ended.
    QCoro::Task<AggregatedHookResult> dispatch(HookInputPtr input, InternalHookList internal, QString matchQuery,
                                               HookConfigList plugin, HookConfigList user,
                                               HookDispatchOptions options = {}) const;

private:
    ExecutorFor _executorFor;
    ToolRegistryFor _toolRegistryFor;
    SessionHooksFor _sessionHooksFor;
    OnOnceHookSucceeded _onOnceHookSucceeded;
};

using HookDispatcherPtr = std::shared_ptr<HookDispatcher>;

}  // namespace tl

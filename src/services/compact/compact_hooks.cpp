/*
 * Runs the hooks around a compaction and turns their results into conversation messages or display
 * lines. dispatchCompactHooks() is the common path: it decides whether there is anything to run,
 * and an empty optional tells the caller that nothing was dispatched. runSessionStartHooks()
 * builds its input and goes through the same path.
 */
#include "services/compact/compact_hooks.h"

#include "services/compact/compaction_result.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_outside_loop.h"

namespace tl {

// The parameters are taken by value because a coroutine keeps its own copies across suspension,
// whereas references could dangle.
QCoro::Task<std::optional<AggregatedHookResult>> dispatchCompactHooks(std::shared_ptr<HookDispatcher> dispatcher,
                                                                      HookRegistryRef registry,
                                                                      std::shared_ptr<const HookInput> input,
                                                                      QString matchQuery) {
    if (!dispatcher || !registry || !input) co_return std::nullopt;
    const HookEventBundle bundle = registry(input->event(), input->sessionId);
    // Session hooks are looked up separately so that a session whose bundle is empty still
    // dispatches when it has hooks of its own.
    const HookConfigList session = globalHookRegistry().sessionHooksFor(input->event(), input->sessionId);
    if (bundle.isEmpty() && session.empty()) co_return std::nullopt;
    HookDispatchOptions options;
    options.outsideLoop = true;
    auto task = dispatcher->dispatch(input, bundle.internal, matchQuery, bundle.plugin, bundle.user, options);
    AggregatedHookResult result = co_await std::move(task);
    co_return result;
}

QCoro::Task<MessageList> runSessionStartHooks(std::shared_ptr<HookDispatcher> dispatcher, HookRegistryRef registry,
                                              QString sessionId) {
    MessageList out;
    auto input = std::make_shared<SessionStartInput>();
    input->sessionId = sessionId;
    input->source = QStringLiteral("compact");
    input->transcriptPath = transcriptPathFor(sessionId);
    auto task = dispatchCompactHooks(dispatcher, registry, input, QStringLiteral("compact"));
    const std::optional<AggregatedHookResult> result = co_await std::move(task);
    // Nothing dispatched gives an empty list, not an error.
    if (!result) co_return out;
    for (const QString &output : result->outputs) out.push_back(compactMetaMessage(output));
    if (!result->additionalContexts.isEmpty())
        out.push_back(compactMetaMessage(result->additionalContexts.join(QStringLiteral("\n\n"))));
    co_return out;
}

QStringList hookDisplayLines(const QString &eventName, const AggregatedHookResult &result) {
    QStringList lines;
    for (const HookExecutionResult &run : result.results) {
        QString line = eventName + QStringLiteral(" [") + run.hookName + QStringLiteral("] ");
        switch (run.outcome) {
        case HookOutcome::success: {
            // Trimming just decides whether there is output to show; the text itself is appended
            // untrimmed.
            const QString output = run.output.value_or(QString());
            line += output.trimmed().isEmpty() ? QStringLiteral("completed successfully")
                                               : QStringLiteral("completed successfully: ") + output;
            break;
        }
        // Both outcomes read the same to the user: a hook "lint" with error "exit 2" gives
        // "PreCompact [lint] failed: exit 2", and a blank error gives just "failed".
        case HookOutcome::blocking:
        case HookOutcome::nonBlockingError: {
            const QString error = run.error.value_or(QString());
            line += error.trimmed().isEmpty() ? QStringLiteral("failed") : QStringLiteral("failed: ") + error;
            break;
        }
        case HookOutcome::cancelled: line += QStringLiteral("failed: Hook cancelled"); break;
        case HookOutcome::asyncDetached: line += QStringLiteral("completed successfully"); break;
        }
        lines << line;
    }
    return lines;
}

}  // namespace tl

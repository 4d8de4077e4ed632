/*
 * Carries one hook occurrence from its lists of hooks to an aggregated result. Internal hooks are
 * awaited in turn and may end the dispatch; configured hooks are then merged, filtered and started
 * together, and their results are collected in start order. The collaborators arrive as callbacks,
 * and each may be empty: without an executor lookup no configured hook runs, and the other three
 * are simply not consulted.
 */
#include "utils/hooks/hook_dispatcher.h"

#include <QHash>

#include <exception>
#include <typeinfo>

namespace tl {

// Parameters are taken by value so that they live in the coroutine frame while the callback is
// suspended. An entry "scan" throwing "boom" yields: internal hook "scan" threw: boom, then a
// newline and the exception's type name.
QCoro::Task<HookExecutionResult> defaultInternalHookCallback(InternalHookEntry entry, HookInputPtr input) {
    QString failure;
    try {
        co_return co_await entry.callback(input);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what()) + QStringLiteral("\n") + QString::fromLatin1(typeid(e).name());
    } catch (...) {
        failure = QStringLiteral("unknown error\n");
    }
    co_return HookExecutionResult::nonBlocking(
        entry.name, QStringLiteral("internal hook \"") + entry.name + QStringLiteral("\" threw: ") + failure);
}

HookDispatcher::HookDispatcher(ExecutorFor executorFor, ToolRegistryFor toolRegistryFor, SessionHooksFor sessionHooksFor,
                               OnOnceHookSucceeded onOnceHookSucceeded)
    : _executorFor(std::move(executorFor)),
      _toolRegistryFor(std::move(toolRegistryFor)),
      _sessionHooksFor(std::move(sessionHooksFor)),
      _onOnceHookSucceeded(std::move(onOnceHookSucceeded)) {}

namespace {

// Everything is passed by value because the loop variables in dispatch are gone before a suspended
// run resumes. The listener hears the outcome when this run ends, which may be before earlier runs
// end.
QCoro::Task<HookExecutionResult> runStarted(HookExecutorPtr executor, HookConfigPtr config, HookInputPtr input, int index,
                                            HookPromptCallback requestPrompt, AbortSignalPtr signal,
                                            HookProgressListener listener) {
    auto result = co_await executor->run(config, input, index, requestPrompt, signal);
    if (listener) listener(input->event(), hookConfigName(*config), hookDisplayText(*config), result.outcome);
    co_return result;
}

}  // namespace

QCoro::Task<AggregatedHookResult> HookDispatcher::dispatch(HookInputPtr input, InternalHookList internal,
                                                           QString matchQuery, HookConfigList plugin, HookConfigList user,
                                                           HookDispatchOptions options) const {
    const HookEvent event = input->event();
    HookConfigList session = _sessionHooksFor ? _sessionHooksFor(event, input->sessionId) : HookConfigList{};
    // Extra session hooks go last, so on an equal key they replace the registered ones.
    session.insert(session.end(), options.extraSessionHooks.begin(), options.extraSessionHooks.end());
    if (internal.empty() && user.empty() && plugin.empty() && session.empty()) co_return AggregatedHookResult::empty();

    std::vector<HookExecutionResult> results;
    for (const auto &entry : internal) {
        results.push_back(co_await defaultInternalHookCallback(entry, input));
        // A blocking internal hook ends the dispatch here: later internal hooks and the configured
        // ones never start.
        if (results.back().outcome == HookOutcome::blocking) co_return aggregateHookResults(results);
    }

    // Candidates in order user, plugin, session; a later duplicate takes the earlier one's place.
    HookConfigList candidates;
    // Maps a key to its index in candidates. User A, B and then session A2 with A's key give A2,
    // B: the newer configuration in the older position.
    QHash<QString, std::size_t> positions;
    for (const auto *list : {&user, &plugin, &session}) {
        for (const auto &config : *list) {
            const QString key = hookDedupKey(*config);
            if (auto it = positions.constFind(key); it != positions.constEnd()) {
                candidates[*it] = config;
            } else {
                positions.insert(key, candidates.size());
                candidates.push_back(config);
            }
        }
    }

    // An unset outer optional means not asked yet; a set one holding none means the lookup gave no
    // tools, and it is not repeated.
    std::optional<std::optional<HookToolResolver>> tools;  // looked up once, on first need
    HookConfigList started;
    std::vector<QCoro::Task<HookExecutionResult>> runs;
    for (const auto &config : candidates) {
        if (!matchQuery.isEmpty() && !matchesHookPattern(matchQuery, config->matcher)) continue;
        const auto kind = config->kind();
        if (kind == HookConfig::Kind::http && (event == HookEvent::sessionStart || event == HookEvent::setup)) continue;
        if (options.outsideLoop && (kind == HookConfig::Kind::prompt || kind == HookConfig::Kind::agent)) continue;
        if (config->condition) {
            if (!tools) tools = _toolRegistryFor ? _toolRegistryFor(input->sessionId) : std::nullopt;
            if (!hookConditionHolds(*config->condition, *input, *tools)) continue;
        }
        HookExecutorPtr executor = _executorFor ? _executorFor(*config) : nullptr;
        if (!executor) continue;
        // Skipped hooks use up no index: if the second of three candidates is filtered out, the
        // others get 0 and 1.
        const int index = static_cast<int>(started.size());
        started.push_back(config);
        if (options.progressListener)
            options.progressListener(event, hookConfigName(*config), hookDisplayText(*config), std::nullopt);
        // A QCoro task begins running when it is created, so this line starts the hook, and
        // awaiting the tasks later does not serialise them.
        runs.push_back(runStarted(executor, config, input, index, options.requestPrompt, options.signal,
                                  options.progressListener));
    }

    std::exception_ptr failure;
    // The index pairs runs[i] with started[i], so both must grow together. An exception is kept
    // until the remaining runs have been awaited.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        try {
            auto result = co_await std::move(runs[i]);
            if (started[i]->once && result.outcome == HookOutcome::success && _onOnceHookSucceeded)
                _onOnceHookSucceeded(started[i], input->sessionId);
            results.push_back(std::move(result));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    co_return aggregateHookResults(results);
}

}  // namespace tl

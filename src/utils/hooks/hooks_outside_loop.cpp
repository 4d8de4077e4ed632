/*
 * Runs hooks for events that fall outside a model turn and keeps, by session id, what those runs
 * need. Set-up binds a session to a weakly held dispatcher, records its settings and transcript
 * path, then starts the SessionStart run; that run leaves messages for the next turn to drain, and
 * a one-shot event lets the turn wait for its end. A dispatch takes its dispatcher and hook bundle
 * up front, which is why eviction can start the SessionEnd hooks first and clear the state right
 * after. The maps sit in one static with no lock around them.
 */
#include "utils/hooks/hooks_outside_loop.h"

#include <QDir>
#include <QHash>
#include <QTimer>

#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/executors/hook_shell_services.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/internal/post_sampling_hook.h"
#include "utils/log.h"
#include "utils/shell/one_shot_event.h"

namespace tl {

namespace {
struct OutsideLoopState {
    QHash<QString, std::weak_ptr<HookDispatcher>> sessionDispatchers;
    QHash<QString, QString> transcriptPaths;
    std::optional<QString> latestSessionId;
    QHash<QString, std::vector<HookUserMessage>> pendingSessionStartMessages;
    /// The SessionStart run a session's setup started, until it has finished.
    QHash<QString, std::shared_ptr<OneShotEvent>> runningSessionStarts;
};
OutsideLoopState &outsideLoopState() {
    static OutsideLoopState s;
    return s;
}
}  // namespace

// A null dispatcher removes the binding; a second bind for the same session replaces the first.
void bindSessionHookDispatcher(const QString &sessionId, const HookDispatcherPtr &dispatcher) {
    if (dispatcher) outsideLoopState().sessionDispatchers.insert(sessionId, dispatcher);
    else outsideLoopState().sessionDispatchers.remove(sessionId);
}

HookDispatcherPtr sessionHookDispatcher(const QString &sessionId) {
    // An unknown id yields an empty weak pointer, so a session that was not bound and one whose
    // dispatcher has died both come out as null.
    return outsideLoopState().sessionDispatchers.value(sessionId).lock();
}

void unbindHookDispatcher(const HookDispatcherPtr &dispatcher) {
    auto &bound = outsideLoopState().sessionDispatchers;
    for (auto it = bound.begin(); it != bound.end();) {
        const HookDispatcherPtr held = it->lock();
        // Entries whose dispatcher has already died are swept out along with the ones being
        // unbound. The iterator returned by erase already points at the next entry, so only the
        // other branch advances it.
        if (!held || held == dispatcher) it = bound.erase(it);
        else ++it;
    }
}

QCoro::Task<std::optional<AggregatedHookResult>> dispatchOutsideLoop(HookInputPtr input, QString matchQuery,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
    // Looked up before the first suspension: an eviction that follows this call does not take
    // the dispatcher away from it.
    HookDispatcherPtr dispatcher = sessionHookDispatcher(input->sessionId);
    auto dispatching = dispatchOutsideLoop(std::move(dispatcher), std::move(input), std::move(matchQuery), timeout);
    co_return co_await std::move(dispatching);
}

QCoro::Task<std::optional<AggregatedHookResult>> dispatchOutsideLoop(HookDispatcherPtr dispatcher, HookInputPtr input,
                                                                     QString matchQuery,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
    if (!dispatcher) co_return std::nullopt;
    // Taken before the first suspension. A QCoro task starts running as soon as it is called, so
    // the bundle is in hand before the caller can go on to clear the registry.
    HookEventBundle bundle = globalHookRegistry().bundleFor(input->event(), input->sessionId);
    if (bundle.isEmpty()) co_return std::nullopt;

    HookDispatchOptions options;
    options.outsideLoop = true;
    std::unique_ptr<QTimer> timer;
    if (timeout) {
        // An abort signal is created only when there is a limit; without one the options keep
        // their default signal and no timer exists.
        options.signal = makeAbortSignal();
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        AbortSignalPtr signal = options.signal;
        // The callback holds its own copy of the signal handle, so it does not refer to locals of
        // this coroutine.
        QObject::connect(timer.get(), &QTimer::timeout, [signal] { signal->abort(); });
        timer->start(*timeout);
    }
    // The timer is stopped on every exit, the throwing one included (it lives in this frame).
    AggregatedHookResult result = co_await dispatcher->dispatch(input, std::move(bundle.internal), matchQuery,
                                                                std::move(bundle.plugin), std::move(bundle.user), options);
    if (timer) timer->stop();
    if (!result.watchPaths.isEmpty()) registerHookWatchPaths(result.watchPaths);
    const HookEvent event = input->event();
    // These four events drop the cached session environment, but only when at least one hook gave
    // a result and the invalidate callback is set.
    if (!result.results.empty() && (event == HookEvent::sessionStart || event == HookEvent::setup ||
                                    event == HookEvent::cwdChanged || event == HookEvent::fileChanged)) {
        if (const auto &invalidate = hookShellServices().invalidateSessionEnvCache) invalidate();
    }
    co_return result;
}

// Queues messages in a fixed order: the initial user message (not meta), one meta message per
// output, then all additional contexts joined into one meta message. With the initial message
// "go", outputs a and b, and contexts x and y, the session gets four messages: go, a, b, and x and
// y separated by a blank line.
QCoro::Task<void> runSessionStartHooksOutsideLoop(QString sessionId, QString source) {
    auto input = std::make_shared<SessionStartInput>();
    input->sessionId = sessionId;
    input->source = source;
    // Read here, when the run starts, so the path has to be registered beforehand; set-up does
    // that.
    input->transcriptPath = transcriptPathFor(sessionId);
    const auto result = co_await dispatchOutsideLoop(input, source);
    if (!result) co_return;
    std::vector<HookUserMessage> messages;
    if (result->initialUserMessage && !result->initialUserMessage->isEmpty())
        messages.push_back(HookUserMessage::make(*result->initialUserMessage, false));
    for (const auto &output : result->outputs) messages.push_back(HookUserMessage::make(output, true));
    if (!result->additionalContexts.isEmpty())
        messages.push_back(HookUserMessage::make(result->additionalContexts.join(QStringLiteral("\n\n")), true));
    if (messages.empty()) co_return;
    // Appends, so messages of an earlier run that no turn has drained yet are kept. The entry is
    // looked up after the await rather than held across it, since other calls may change the map
    // meanwhile.
    auto &list = outsideLoopState().pendingSessionStartMessages[sessionId];
    list.insert(list.end(), messages.begin(), messages.end());
}

void registerSessionTranscriptPath(const QString &sessionId, const QString &path) {
    outsideLoopState().transcriptPaths.insert(sessionId, path);
    outsideLoopState().latestSessionId = sessionId;
}

std::optional<QString> transcriptPathFor(const QString &sessionId) {
    auto it = outsideLoopState().transcriptPaths.constFind(sessionId);
    if (it == outsideLoopState().transcriptPaths.constEnd()) return std::nullopt;
    return *it;
}

void evictSessionTranscriptPath(const QString &sessionId) {
    outsideLoopState().transcriptPaths.remove(sessionId);
    // Evicting the latest session leaves none as latest; it does not fall back to one registered
    // earlier. Evicting any other session leaves the latest as it is.
    if (outsideLoopState().latestSessionId == sessionId) outsideLoopState().latestSessionId.reset();
}

std::optional<QString> latestSessionId() { return outsideLoopState().latestSessionId; }

std::vector<HookUserMessage> drainSessionStartHookMessages(const QString &sessionId) {
    // Taking removes the entry, so a second drain returns an empty list and no message is
    // delivered twice.
    return outsideLoopState().pendingSessionStartMessages.take(sessionId);
}

void clearSessionStartHookMessages(const QString &sessionId) { outsideLoopState().pendingSessionStartMessages.remove(sessionId); }

// With the root /work/app, the matcher "a.json| |/etc/hosts|a.json" gives /work/app/a.json and
// /etc/hosts: the blank part is dropped, the absolute path is kept as written, and the repeat is
// skipped.
QStringList fileChangedWatchPaths(const HooksSettings &settings, const std::optional<QString> &projectRoot) {
    QStringList paths;
    // An empty project root counts as no root.
    const QString base = projectRoot && !projectRoot->isEmpty() ? *projectRoot : QDir::currentPath();
    for (const auto &[name, groups] : settings) {
        if (hookEventFromWireName(name) != HookEvent::fileChanged) continue;
        for (const auto &group : groups) {
            for (const auto &config : group.hooks) {
                // A hook without a matcher names no path, so it adds nothing to watch.
                if (!config->matcher) continue;
                for (const auto &part : config->matcher->split(QLatin1Char('|'))) {
                    const QString p = part.trimmed();
                    if (p.isEmpty()) continue;
                    const QString path = QDir::isAbsolutePath(p) ? p : QDir(base).filePath(p);
                    if (!paths.contains(path)) paths << path;
                }
            }
        }
    }
    return paths;
}

std::function<void(const QString &sessionId, const QString &oldCwd, const QString &newCwd)> cwdChangedHooks(
    HookDispatcherPtr dispatcher) {
    // The returned function owns a share of the dispatcher and keeps it alive for as long as the
    // function exists. It passes that dispatcher on directly, so the session's binding is not
    // consulted.
    return [dispatcher](const QString &sessionId, const QString &oldCwd, const QString &newCwd) {
        auto input = std::make_shared<CwdChangedInput>();
        input->sessionId = sessionId;
        input->oldCwd = oldCwd;
        input->newCwd = newCwd;
        // The coroutine takes everything as parameters and captures nothing: parameters are copied
        // into its frame, while captures would die with the temporary lambda at the end of this
        // statement, before a suspended run resumes. The returned task is dropped, so errors have
        // to be handled inside.
        [](HookDispatcherPtr through, HookInputPtr in) -> QCoro::Task<void> {
            try {
                co_await dispatchOutsideLoop(std::move(through), std::move(in));
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[hooks] CwdChanged hooks failed: ") + QString::fromUtf8(e.what()));
            }
        }(dispatcher, input);
    };
}

void setupSessionHooks(const SessionHooksSetup &setup) {
    bindSessionHookDispatcher(setup.sessionId, setup.dispatcher);
    initBuiltinInternalHooks(setup.secretScan);
    // The callback copies only the function that names the current session, because it outlives
    // the setup argument. The session is asked for at each change, so the hooks that run belong to
    // whichever session is current then, not to the one being set up here.
    initializeFileChangedWatcher([currentSessionId = setup.currentSessionId](const QString &path, const QString &kind) {
        const auto sessionId = currentSessionId ? currentSessionId() : std::nullopt;
        if (!sessionId || sessionId->isEmpty()) return;
        auto input = std::make_shared<FileChangedInput>();
        input->sessionId = *sessionId;
        input->filePath = path;
        input->changeEvent = kind;
        // Matchers are compared with the last path segment: a change to /work/app/a.json is
        // dispatched with the query a.json, while the input carries the full path.
        const QString segment = path.section(QLatin1Char('/'), -1);
        [](HookInputPtr in, QString query) -> QCoro::Task<void> {
            try {
                co_await dispatchOutsideLoop(in, query);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[hooks] FileChanged hooks failed: ") + QString::fromUtf8(e.what()));
            }
        }(input, segment);
    });
    if (setup.hooksSettings) {
        captureHooksConfigSnapshot(setup.sessionId, *setup.hooksSettings);
        registerHookWatchPaths(fileChangedWatchPaths(*setup.hooksSettings, setup.projectRoot));
    } else {
        markHooksSnapshotPending(setup.sessionId);
    }
    if (setup.transcriptPath) registerSessionTranscriptPath(setup.sessionId, *setup.transcriptPath);
    // Must come before the run starts. With no hooks to run, the coroutine below can finish within
    // this very call, and settling must find the entry; one added afterwards would leave turns
    // waiting for an event that this run no longer completes.
    expectSessionStartHooks(setup.sessionId);
    [](QString sessionId, QString source) -> QCoro::Task<void> {
        try {
            co_await runSessionStartHooksOutsideLoop(sessionId, source);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[hooks] SessionStart hooks failed: ") + QString::fromUtf8(e.what()));
        } catch (...) {
            logLine(QStringLiteral("[hooks] SessionStart hooks failed"));
        }
        settleSessionStartHooks(sessionId);  // a turn waiting for them goes on in every case
    }(setup.sessionId, setup.source);
}

void expectSessionStartHooks(const QString &sessionId) {
    auto &running = outsideLoopState().runningSessionStarts;
    // An event already there is kept. Replacing it would strand the turns waiting on the old one,
    // since settling completes only the event in the map.
    if (!running.contains(sessionId)) running.insert(sessionId, std::make_shared<OneShotEvent>());
}

void settleSessionStartHooks(const QString &sessionId) {
    // The entry is removed before the event completes, so a resumed waiter that asks again finds
    // nothing to wait for. Settling twice, or without an expectation, does nothing.
    if (const std::shared_ptr<OneShotEvent> finished = outsideLoopState().runningSessionStarts.take(sessionId))
        finished->complete();
}

QCoro::Task<void> sessionStartHooksFinished(QString sessionId) {
    // Held here: the run drops its entry when it ends, while this wait may still be pending.
    const std::shared_ptr<OneShotEvent> finished = outsideLoopState().runningSessionStarts.value(sessionId);
    if (finished) co_await finished->wait();
}

// The reason serves both as input to the hooks and as the query their matchers are tested against.
QCoro::Task<void> runSessionEndHooks(QString sessionId, QString reason) {
    auto input = std::make_shared<SessionEndInput>();
    input->sessionId = sessionId;
    input->reason = reason;
    try {
        co_await dispatchOutsideLoop(input, reason, kSessionEndHookLimit);
    } catch (...) {
        // Ending a session never fails on its hooks.
    }
}

// The order matters: the SessionEnd run goes as far as its first suspension inside the first call,
// and by then it holds the dispatcher and the bundle. Clearing the registry or the binding earlier
// would leave it nothing to run.
void evictSessionHooks(const QString &sessionId) {
    runSessionEndHooks(sessionId, QStringLiteral("clear"));  // takes its hooks before they are cleared below
    auto &registry = globalHookRegistry();
    registry.clearSessionHooks(sessionId);
    registry.clearUserHooks(sessionId);
    evictHooksConfigSnapshot(sessionId);
    evictSessionTranscriptPath(sessionId);
    clearSessionStartHookMessages(sessionId);
    // Releases a turn still waiting for the SessionStart hooks, even if their run has not ended;
    // when that run later settles, the entry is gone and nothing happens.
    settleSessionStartHooks(sessionId);
    clearPendingAsyncHooks(sessionId);
    outsideLoopState().sessionDispatchers.remove(sessionId);
}

void resetOutsideLoopStateForTesting() { outsideLoopState() = {}; }

}  // namespace tl

#pragma once
// Hooks of events that happen while no model turn runs (session start and end, configuration
// and instruction loads, working-directory and file changes, model-call failures,
// notifications, elicitations, init), and the per-session facts such hooks need.
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/internal/post_sampling_hook.h"
#include "utils/hooks/hook_user_message.h"

namespace tl {

/// Time limits of outside-loop callers.
constexpr std::chrono::milliseconds kSessionEndHookLimit{1500};
constexpr std::chrono::milliseconds kElicitationHookLimit{600000};

/// The dispatcher of the scope a session belongs to runs that session's hooks outside a turn:
/// set-up binds it, eviction drops it. Held weakly, so a scope that is gone is reached by none
/// of its sessions, and another user's scope never runs them.
void bindSessionHookDispatcher(const QString &sessionId, const HookDispatcherPtr &dispatcher);
/// None when no live scope set the session up.
HookDispatcherPtr sessionHookDispatcher(const QString &sessionId);
/// Drops every session bound to `dispatcher` (its scope goes).
void unbindHookDispatcher(const HookDispatcherPtr &dispatcher);

/// Runs the event's internal, user and plugin hooks (session hooks alone do not trigger it)
/// through `dispatcher`, without progress listener or prompt channel; prompt and agent hooks do
/// not run here. With a time limit every hook still running at its end is stopped and reported
/// cancelled. None when nothing ran (no dispatcher, or no hook for the event and session).
QCoro::Task<std::optional<AggregatedHookResult>> dispatchOutsideLoop(
    HookDispatcherPtr dispatcher, HookInputPtr input, QString matchQuery = {},
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
/// The same through the dispatcher bound to the input's session.
QCoro::Task<std::optional<AggregatedHookResult>> dispatchOutsideLoop(
    HookInputPtr input, QString matchQuery = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

/// What a session's shell runs when it moved from `oldCwd` to `newCwd`: the session's CwdChanged
/// hooks through `dispatcher` (its scope's); started, not awaited.
std::function<void(const QString &sessionId, const QString &oldCwd, const QString &newCwd)> cwdChangedHooks(
    HookDispatcherPtr dispatcher);

/// SessionStart hooks of a session; what they want put before the next turn is kept for
/// drainSessionStartHookMessages.
QCoro::Task<void> runSessionStartHooksOutsideLoop(QString sessionId, QString source);

void registerSessionTranscriptPath(const QString &sessionId, const QString &path);
std::optional<QString> transcriptPathFor(const QString &sessionId);
void evictSessionTranscriptPath(const QString &sessionId);
/// The session most recently registered with a transcript path.
std::optional<QString> latestSessionId();

/// Completes when the SessionStart hooks expected for the session have finished (each within
/// its own time limit); at once when none are expected.
QCoro::Task<void> sessionStartHooksFinished(QString sessionId);
/// From now until its SessionStart hooks end (or settleSessionStartHooks), the session's turns
/// wait for them: set-up marks this before its first await, a turn may already be on its way.
void expectSessionStartHooks(const QString &sessionId);
/// Ends the wait: the hooks finished, or set-up failed before it could start them.
void settleSessionStartHooks(const QString &sessionId);
/// Removes and returns the messages SessionStart hooks left for the session's next turn.
std::vector<HookUserMessage> drainSessionStartHookMessages(const QString &sessionId);
void clearSessionStartHookMessages(const QString &sessionId);

// ---- Conversation lifecycle: the hook steps of session setup and eviction ----

struct SessionHooksSetup {
    QString sessionId;
    /// The dispatcher of the scope the session belongs to (none: its hooks run nowhere outside a turn).
    HookDispatcherPtr dispatcher;
    QString source = QStringLiteral("startup");  // "startup", "resume" or "compact"
    /// The user's hooks settings when they are loaded; none marks the session pending.
    std::optional<HooksSettings> hooksSettings;
    /// The project root, against which relative FileChanged matchers are resolved.
    std::optional<QString> projectRoot;
    /// The session's JSONL transcript (when user and project are known).
    std::optional<QString> transcriptPath;
    /// The session that is current when a watched file changes (its FileChanged hooks run);
    /// without it, or when it gives no id, a change dispatches nothing.
    std::function<std::optional<QString>()> currentSessionId;
    /// The credential detector the built-in secret scanner checks assistant output with.
    SecretScanFunction secretScan;
};

/// In order: the session's dispatcher, built-in internal hooks, the FileChanged callback (dispatching for the current
/// session), the hooks snapshot (or pending mark), the FileChanged watch paths of the captured
/// settings, the transcript path; then starts the SessionStart hooks without awaiting them
/// (sessionStartHooksFinished awaits them).
void setupSessionHooks(const SessionHooksSetup &setup);
/// SessionEnd "clear" (1500 ms limit, not awaited), then every hook state of the session goes.
void evictSessionHooks(const QString &sessionId);
/// SessionEnd with a reason under its 1500 ms limit; errors are ignored (sign-out uses it).
QCoro::Task<void> runSessionEndHooks(QString sessionId, QString reason);

/// The paths named by FileChanged matchers: each matcher split at "|", trimmed, empty parts
/// dropped, relative parts joined to the project root (else the current directory).
QStringList fileChangedWatchPaths(const HooksSettings &settings, const std::optional<QString> &projectRoot);

void resetOutsideLoopStateForTesting();

}  // namespace tl

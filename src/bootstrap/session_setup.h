#pragma once
// Prepares the process for one conversation: files the cost of the conversation that was
// current, makes the new one current, restores its stored cost, marks the session start (after
// telling a caller about a previous session that did not end cleanly), wires the session's
// hooks and transcript path and starts its SessionStart hooks.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"

namespace tl {

class SessionCostAccumulator;

struct SetupArgs {
    std::shared_ptr<SessionCostAccumulator> cost;
    /// Whether `cost` is loaded from the session's file, keeping what it counted so far on top.
    /// False when it already holds this session's stored totals (its conversation stayed open
    /// while another was current): it may have grown since the file was written, and reloading
    /// would drop that.
    bool reloadCost = true;
    /// None while the user settings are not loaded.
    std::optional<HooksSettings> hooks;
    QString projectId;
    QString sessionId;
    QString source = QStringLiteral("startup");  // "startup" or "resume"
    std::optional<QString> userId;
    /// The dispatcher of the scope the conversation belongs to: it runs the hooks of the
    /// conversation that fire outside a turn.
    HookDispatcherPtr hookDispatcher;
    /// Called with the id of the previous session when it did not end cleanly (once per process).
    std::function<void(const QString &sessionId)> onCrashDetected;
};

QCoro::Task<void> setup(SetupArgs args);

/// Records that the process is ending cleanly (the crash check of the next start reads it).
void markCleanExit();

void resetCrashCheckForTesting();

}  // namespace tl

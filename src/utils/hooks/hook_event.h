#pragma once
// The 25 points of the agent's life at which user hooks run, with the names by which settings
// files and hook outputs spell them.
#include <QString>

#include <array>
#include <optional>

namespace tl {

enum class HookEvent {
    preToolUse,
    postToolUse,
    postToolUseFailure,
    userPromptSubmit,
    postSampling,
    stop,
    taskCreated,
    taskCompleted,
    preCompact,
    postCompact,
    sessionStart,
    sessionEnd,
    subagentStart,
    subagentStop,
    stopFailure,
    permissionRequest,
    permissionDenied,
    notification,
    preElicitation,
    elicitationResult,
    setup,
    configChange,
    instructionsLoaded,
    cwdChanged,
    fileChanged,
};

constexpr int kHookEventCount = 25;

/// Every event in index order.
const std::array<HookEvent, kHookEventCount> &allHookEvents();

/// The name used in settings files and hook outputs ("PreToolUse", "Elicitation", ...).
QString hookEventWireName(HookEvent event);
/// The event whose wire name equals `name` exactly (case-sensitive), or none.
std::optional<HookEvent> hookEventFromWireName(const QString &name);
/// "HookEvent." followed by the value's name, for logs.
QString hookEventToString(HookEvent event);

}  // namespace tl

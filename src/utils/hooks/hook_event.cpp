/*
 * Translates between event values and their two spellings, using one table indexed by the enum's
 * integer value. Output functions index the table directly, while reading a wire name searches it
 * from the start.
 */
#include "utils/hooks/hook_event.h"

namespace tl {

namespace {
struct EventNames {
    const char16_t *wire;
    const char16_t *value;
};

// Rows must stand in the order of HookEvent, since nothing but position links them; inserting an
// enum value means inserting its row at the same place and raising the count. The two spellings
// can differ by more than case: preElicitation is index 18, with wire name "Elicitation".
constexpr EventNames kNames[kHookEventCount] = {
    {u"PreToolUse", u"preToolUse"},
    {u"PostToolUse", u"postToolUse"},
    {u"PostToolUseFailure", u"postToolUseFailure"},
    {u"UserPromptSubmit", u"userPromptSubmit"},
    {u"PostSampling", u"postSampling"},
    {u"Stop", u"stop"},
    {u"TaskCreated", u"taskCreated"},
    {u"TaskCompleted", u"taskCompleted"},
    {u"PreCompact", u"preCompact"},
    {u"PostCompact", u"postCompact"},
    {u"SessionStart", u"sessionStart"},
    {u"SessionEnd", u"sessionEnd"},
    {u"SubagentStart", u"subagentStart"},
    {u"SubagentStop", u"subagentStop"},
    {u"StopFailure", u"stopFailure"},
    {u"PermissionRequest", u"permissionRequest"},
    {u"PermissionDenied", u"permissionDenied"},
    {u"Notification", u"notification"},
    {u"Elicitation", u"preElicitation"},
    {u"ElicitationResult", u"elicitationResult"},
    {u"Setup", u"setup"},
    {u"ConfigChange", u"configChange"},
    {u"InstructionsLoaded", u"instructionsLoaded"},
    {u"CwdChanged", u"cwdChanged"},
    {u"FileChanged", u"fileChanged"},
};
}  // namespace

// The array is built on the first call and shared afterwards; the cast relies on the enum values
// running from 0 without gaps.
const std::array<HookEvent, kHookEventCount> &allHookEvents() {
    static const auto events = [] {
        std::array<HookEvent, kHookEventCount> all{};
        for (int i = 0; i < kHookEventCount; ++i) all[i] = static_cast<HookEvent>(i);
        return all;
    }();
    return events;
}

QString hookEventWireName(HookEvent event) {
    return QString::fromUtf16(kNames[static_cast<int>(event)].wire);
}

std::optional<HookEvent> hookEventFromWireName(const QString &name) {
    for (int i = 0; i < kHookEventCount; ++i) {
        if (name == QString::fromUtf16(kNames[i].wire)) return static_cast<HookEvent>(i);
    }
    return std::nullopt;
}

QString hookEventToString(HookEvent event) {
    return QStringLiteral("HookEvent.") + QString::fromUtf16(kNames[static_cast<int>(event)].value);
}

}  // namespace tl

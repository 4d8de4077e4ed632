/*
 * Changes the conversation's permission state in place; entering and leaving plan mode work as a
 * pair through prePlanMode.
 */
#include "services/state/session_scope.h"

#include "utils/permissions/session_rules_controller.h"

namespace tl {

void SessionScope::dispose() {
    if (sessionRules) sessionRules->clear();
    subagentAskHandler = nullptr;
}

void SessionScope::addSessionDirectories(const QStringList &directories) {
    for (const QString &dir : directories)
        if (!sessionDirectories->contains(dir)) sessionDirectories->append(dir);
}

void SessionScope::enterPlanMode() {
    // A second entry would otherwise store plan itself as the mode to return to.
    if (permissionMode == PermissionMode::plan) return;
    prePlanMode = permissionMode;
    permissionMode = PermissionMode::plan;
    needsPlanModeExitAttachment = false;
}

void SessionScope::exitPlanMode(std::optional<PermissionMode> mode) {
    // With no saved mode this becomes none, which means the settings' default.
    permissionMode = mode ? mode : prePlanMode;
    prePlanMode.reset();
    hasExitedPlanMode = true;
    needsPlanModeExitAttachment = true;
}

}  // namespace tl

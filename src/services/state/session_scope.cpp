#include "services/state/session_scope.h"

#include "query/command_queue.h"
#include "services/compact/auto_compact_tracking_state.h"
#include "services/compact/snip_nudge_state.h"
#include "services/state/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_skill_state.h"
#include "utils/file_history.h"
#include "utils/permissions/auto_mode_state.h"
#include "utils/permissions/session_rules_controller.h"

namespace tl {

std::shared_ptr<SessionScope> SessionScope::create(std::shared_ptr<StateStalenessTracker> tracker) {
    auto scope = std::make_shared<SessionScope>();
    scope->readFileState = std::make_shared<ReadFileState>();
    scope->touchedFilePaths = std::make_shared<QSet<QString>>();
    scope->stalenessTracker = std::move(tracker);
    scope->sessionRules = std::make_shared<SessionRulesController>();
    scope->sessionDirectories = std::make_shared<QSet<QString>>();
    scope->autoModeDenials = std::make_shared<AutoModeDenials>();
    scope->fileHistory = std::make_shared<FileHistoryState>();
    scope->costAccumulator = std::make_shared<SessionCostAccumulator>();
    scope->skillState = std::make_shared<SessionSkillState>();
    scope->discoveredToolNames = std::make_shared<QSet<QString>>();
    scope->commandQueue = std::make_shared<CommandQueue>();
    scope->snippedUuids = std::make_shared<QSet<QString>>();
    scope->snipNudgeState = std::make_shared<SnipNudgeState>();
    scope->autoCompactState = std::make_shared<AutoCompactTrackingState>();
    scope->sentSkillNames = std::make_shared<QSet<QString>>();
    scope->activatedConditionalSkills = std::make_shared<QSet<QString>>();
    return scope;
}

void SessionScope::dispose() {
    if (sessionRules) sessionRules->clear();
    subagentAskHandler = nullptr;
}

void SessionScope::addSessionDirectories(const QStringList &directories) {
    for (const QString &dir : directories) sessionDirectories->insert(dir);
}

void SessionScope::enterPlanMode() {
    if (permissionMode == PermissionMode::plan) return;
    prePlanMode = permissionMode;
    permissionMode = PermissionMode::plan;
    needsPlanModeExitAttachment = false;
}

void SessionScope::exitPlanMode(std::optional<PermissionMode> mode) {
    permissionMode = mode ? mode : prePlanMode;
    prePlanMode.reset();
    hasExitedPlanMode = true;
    needsPlanModeExitAttachment = true;
}

}  // namespace tl

#pragma once
// The per-conversation state that outlives any single turn and any recomposition of the
// conversation's agent service: what the model has read, permission mode and session rules,
// plan-mode flags, cost totals, queued commands, snip and compaction bookkeeping, the
// composer's draft. The sets and state objects are shared by reference: the agent service, the
// tool registry and the sub-agent runners of one conversation all see the same instances.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "types/permission_mode.h"

namespace tl {

class AutoCompactTrackingState;
class CommandQueue;
class ReadFileState;
class SessionCostAccumulator;
class SessionRulesController;
class SessionSkillState;
class SnipNudgeState;
class SnipTool;
class StateStalenessTracker;
class AutoModeDenials;
struct FileHistoryState;
struct PermissionAskConfirm;
struct PermissionExplanation;
struct RedoRewind;

/// How a sub-agent's confirm ask reaches the user of its conversation: true when allowed.
using SubagentAskHandler = std::function<QCoro::Task<bool>(QString toolName, QString arguments, PermissionAskConfirm ask,
                                                           std::optional<PermissionExplanation> explanation,
                                                           std::optional<QString> path)>;

struct SessionScope {
    std::shared_ptr<ReadFileState> readFileState;
    std::shared_ptr<QSet<QString>> touchedFilePaths;
    std::shared_ptr<StateStalenessTracker> stalenessTracker;
    std::shared_ptr<SessionRulesController> sessionRules;
    /// Directories added for this conversation only, in the order they were added, each once.
    std::shared_ptr<QStringList> sessionDirectories;
    std::optional<PermissionMode> permissionMode;  // none: the settings' default mode
    std::optional<PermissionMode> prePlanMode;
    std::shared_ptr<AutoModeDenials> autoModeDenials;
    bool hasExitedPlanMode = false;
    bool needsPlanModeExitAttachment = false;
    std::shared_ptr<FileHistoryState> fileHistory;
    /// Installed by the open chat; none: sub-agent asks are refused.
    SubagentAskHandler subagentAskHandler;
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    std::shared_ptr<SessionSkillState> skillState;
    std::shared_ptr<QSet<QString>> discoveredToolNames;
    bool lspRecommendationShown = false;
    QString composerDraft;
    std::shared_ptr<CommandQueue> commandQueue;
    std::shared_ptr<QSet<QString>> snippedUuids;
    std::shared_ptr<SnipNudgeState> snipNudgeState;
    std::shared_ptr<SnipTool> snipTool;  // outlives registry rebuilds
    std::shared_ptr<AutoCompactTrackingState> autoCompactState;
    std::shared_ptr<QSet<QString>> sentSkillNames;
    std::shared_ptr<QSet<QString>> activatedConditionalSkills;
    /// The last rewind of the conversation, until it is undone or a message is sent.
    std::shared_ptr<const RedoRewind> redoRewind;

    void dispose();
    void addSessionDirectories(const QStringList &directories);
    /// Remembers the mode to return to; nothing when already in plan mode.
    void enterPlanMode();
    /// The given mode, else the one from before plan mode.
    void exitPlanMode(std::optional<PermissionMode> mode = std::nullopt);
};

}  // namespace tl

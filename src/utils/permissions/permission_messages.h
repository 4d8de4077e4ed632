#pragma once
// The fixed texts the permission engine gives the model and the user, and the helpers that
// build its outcomes. The decision records themselves are plain types (types/permission_decision.h).
#include <QString>

#include <optional>

#include "types/permission_decision.h"
#include "utils/json.h"

namespace tl {

/// Fixed texts of the engine's denials and asks.
namespace PermissionTexts {
/// Suggestion attached to every rule deny.
QString ruleDenySuggestion();
QString backgroundAgentDenyMessage();
QString backgroundAgentDenySuggestion();
QString genericConfirmation();
/// Labels of the asks raised by the bash syntax gate and bash path validation.
QString bashRunLabel();
QString bashCancelLabel();
/// The guidance on acceptable work-arounds that both reject messages carry.
QString workAroundGuidance();
}  // namespace PermissionTexts

/// Deny message for an ask in don't-ask mode.
QString dontAskRejectMessage(const QString &toolName);
/// Deny message when the auto-mode classifier refuses a call.
QString autoModeRejectMessage(const QString &reason);

/// The prompt title of a call: the user-facing name followed by the verbose rendering of
/// the call in parentheses when there is one; else that name; else the tool's name.
QString buildPermissionTitle(const QString &toolName, const QString &userFacingName,
                             const std::optional<QString> &verboseRendering);

/// The model's own description of a Bash call (its "description" argument, trimmed), when
/// it is a non-blank string; nothing for other tools.
std::optional<QString> llmDescription(const QString &toolName, const Json &input);

/// An outcome of that decision and reason, approvable by the classifier, without explanation.
PermissionOutcome outcomeOf(PermissionDecision decision, const QString &reason);
/// An ask with the default labels, destructive, no extra approvals.
PermissionOutcome askOutcome(const QString &title, const std::optional<QString> &toolDescription,
                             const QString &message, const QString &reason, bool classifierApprovable = true);

}  // namespace tl

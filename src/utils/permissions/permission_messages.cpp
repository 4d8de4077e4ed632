/*
 * Supplies the fixed wording and the small builders the permission engine uses when it denies or
 * asks. The two reject messages splice a tool name or a reason into fixed text and embed the same
 * guidance, so an edit to that guidance reaches both. The title and description helpers prepare
 * text that can be handed to askOutcome, while outcomeOf wraps a decision that is already
 * complete. Nothing here keeps state.
 */
#include "utils/permissions/permission_messages.h"

#include "utils/ecma_regex.h"

namespace tl {

namespace PermissionTexts {
QString ruleDenySuggestion() { return QStringLiteral("可在 Settings → 权限规则中编辑或撤销该规则。"); }
QString backgroundAgentDenyMessage() {
    return QStringLiteral(
        "Permission prompts are disabled for background agents. This tool needs interactive approval and was "
        "auto-denied.");
}
QString backgroundAgentDenySuggestion() {
    return QStringLiteral("Re-run this agent in the foreground to approve interactive permission requests.");
}
QString genericConfirmation() { return QStringLiteral("This action needs your confirmation."); }
QString bashRunLabel() { return QStringLiteral("Run"); }
QString bashCancelLabel() { return QStringLiteral("Cancel"); }
QString workAroundGuidance() {
    return QStringLiteral(
        "IMPORTANT: You *may* attempt to accomplish this action using other tools that might naturally be used to "
        "accomplish this goal, e.g. using head instead of cat. But you *should not* attempt to work around this "
        "denial in malicious ways, e.g. do not use your ability to run tests to execute non-test actions. You "
        "should only try to work around this restriction in reasonable ways that do not attempt to bypass the "
        "intent behind this denial. If you believe this capability is essential to complete the user's request, "
        "STOP and explain to the user what you were trying to do and why you need this permission. Let the user "
        "decide how to proceed.");
}
}  // namespace PermissionTexts

QString dontAskRejectMessage(const QString &toolName) {
    return QStringLiteral("Permission to use ") + toolName +
           QStringLiteral(" has been denied because the app is running in don't ask mode. ") +
           PermissionTexts::workAroundGuidance();
}

// The reason is followed by a full stop added here, so it reads best without one of its own:
// "deletes files" becomes "Reason: deletes files. If you have other tasks...".
QString autoModeRejectMessage(const QString &reason) {
    return QStringLiteral("Permission for this action has been denied. Reason: ") + reason +
           QStringLiteral(". If you have other tasks that don't depend on this action, continue working on those. ") +
           PermissionTexts::workAroundGuidance() +
           QStringLiteral(" To allow this type of action in the future, the user can add a permission rule in the app "
                          "settings.");
}

QString buildPermissionTitle(const QString &toolName, const QString &userFacingName,
                             const std::optional<QString> &verboseRendering) {
    // An empty rendering counts as none, which avoids a title ending in "()". Name "Bash" with
    // rendering "npm test" gives "Bash (npm test)".
    if (verboseRendering && !verboseRendering->isEmpty())
        return userFacingName + QStringLiteral(" (") + *verboseRendering + u')';
    if (!userFacingName.isEmpty()) return userFacingName;
    return toolName;
}

std::optional<QString> llmDescription(const QString &toolName, const Json &input) {
    // The object test comes before the key lookup, so null or array arguments simply yield no
    // description.
    if (toolName != QStringLiteral("Bash") || !input.is_object()) return std::nullopt;
    const auto it = input.find("description");
    if (it == input.end() || !it->is_string()) return std::nullopt;
    // Trimming before the emptiness test makes a text of blanks count as no description.
    const QString trimmed = ecmaTrim(fromStd(it->get<std::string>()));
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

PermissionOutcome outcomeOf(PermissionDecision decision, const QString &reason) {
    return PermissionOutcome{std::move(decision), reason, true, std::nullopt};
}

PermissionOutcome askOutcome(const QString &title, const std::optional<QString> &toolDescription,
                             const QString &message, const QString &reason, bool classifierApprovable) {
    // Fields not set here keep the defaults of PermissionAskConfirm, so changing those defaults
    // changes what this function returns.
    PermissionAskConfirm ask;
    ask.title = title;
    ask.toolDescription = toolDescription;
    ask.message = message;
    return PermissionOutcome{ask, reason, classifierApprovable, std::nullopt};
}

}  // namespace tl

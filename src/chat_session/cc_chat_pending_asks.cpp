/*
 * Holds the asks waiting for the user and builds the cards that show them. Queue entries are
 * matched by tool call id, while a sub-agent's ask sits apart in a single callback slot that is
 * emptied before the callback runs. An ask event goes through pendingCardOf, which picks the card
 * by the variant inside it and leaves the confirm case to pendingConfirmCard.
 */
#include "chat_session/cc_chat_pending_asks.h"

#include <algorithm>

#include "chat_session/cc_chat_session_controller.h"  // the permission-update JSON form

namespace tl {

void ChatPendingAsks::remove(const PendingPermissionPtr &ask) {
    if (!ask) return;
    // Copied first because `ask` may refer to the queue's own element, which erase_if can
    // overwrite while it is still comparing. Matching by id also drops a different card object
    // made for the same call.
    const QString id = ask->toolUseId;
    std::erase_if(_queue, [&](const PendingPermissionPtr &p) { return p->toolUseId == id; });
}

std::vector<PendingPermissionPtr> ChatPendingAsks::takeAll() {
    std::vector<PendingPermissionPtr> all(_queue.begin(), _queue.end());
    _queue.clear();
    return all;
}

void ChatPendingAsks::awaitSubagent(std::function<void(bool)> complete) {
    // The earlier waiter is refused before the slot is overwritten; in the other order the new
    // callback would be the one refused.
    answerSubagent(false);
    _subagent = std::move(complete);
}

std::function<void(bool)> ChatPendingAsks::takeSubagent() {
    std::function<void(bool)> complete = std::move(_subagent);
    // A moved-from std::function holds an unspecified value, so the slot is emptied explicitly.
    _subagent = nullptr;
    return complete;
}

bool ChatPendingAsks::answerSubagent(bool allowed) {
    std::function<void(bool)> complete = takeSubagent();
    if (!complete) return false;
    complete(allowed);
    return true;
}

std::shared_ptr<PendingConfirmPermission> pendingConfirmCard(const PermissionAskConfirm &ask, QString toolUseId,
                                                             QString toolName, QString inputJson,
                                                             std::optional<QString> ruleContent,
                                                             const std::optional<PermissionExplanation> &explanation) {
    auto p = std::make_shared<PendingConfirmPermission>();
    p->toolUseId = std::move(toolUseId);
    p->toolName = std::move(toolName);
    p->inputJson = std::move(inputJson);
    p->title = ask.title;
    p->toolDescription = ask.toolDescription.value_or(QString());
    p->description = ask.message;
    p->confirmLabel = ask.confirmLabel;
    p->cancelLabel = ask.cancelLabel;
    p->destructive = ask.destructive;
    p->suggestedRuleContent = std::move(ruleContent);
    // Without an explanation the risk, reason and suggestions keep the card's defaults. A level
    // other than high or medium reads "low".
    if (explanation) {
        p->riskLevel = explanation->level == RiskLevel::high     ? QStringLiteral("high")
                       : explanation->level == RiskLevel::medium ? QStringLiteral("medium")
                                                                 : QStringLiteral("low");
        p->explanation = explanation->reason;
        p->suggestion = explanation->suggestion;
        for (const PermissionUpdate &update : explanation->suggestions)
            p->suggestedUpdates.push_back(DurevudChatSessionController::permissionUpdateToJson(update));
    }
    return p;
}

PendingPermissionPtr pendingCardOf(const AgentPermissionAskEvent &event, const std::optional<QString> &arguments) {
    const QString input = arguments.value_or(QStringLiteral("{}"));
    if (const auto *confirm = std::get_if<PermissionAskConfirm>(&event.ask)) {
        auto p = pendingConfirmCard(*confirm, event.toolCallId, event.toolName, input, event.ruleContent, event.explanation);
        // pendingConfirmCard does not set these two fields, so a card made by calling it directly
        // keeps their defaults.
        p->extraApprovals = confirm->extraApprovals;
        p->planFilePath = confirm->planFilePath;
        return p;
    }
    auto p = std::make_shared<PendingChoicePermission>();
    p->toolUseId = event.toolCallId;
    p->toolName = event.toolName;
    p->inputJson = input;
    // An ask of neither kind still gets a choice card, with its questions left at their default.
    if (const auto *choice = std::get_if<PermissionAskChoice>(&event.ask)) p->questions = choice->questions;
    return p;
}

}  // namespace tl

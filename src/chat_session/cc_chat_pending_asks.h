#pragma once
// The questions a conversation holds for its user: the asks of the running turn, oldest first
// (the oldest is the one on show), and the one answer a sub-agent waits for. And how an ask
// becomes the card the chat shows.
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "chat_session/cc_pending_permission.h"
#include "types/agent_event.h"

namespace tl {

class ChatPendingAsks {
public:
    const std::deque<PendingPermissionPtr> &queue() const { return _queue; }
    bool empty() const { return _queue.empty(); }
    /// The oldest ask; null when none waits.
    PendingPermissionPtr front() const { return _queue.empty() ? nullptr : _queue.front(); }
    void push(PendingPermissionPtr ask) { _queue.push_back(std::move(ask)); }
    /// Drops the ask of the same tool call.
    void remove(const PendingPermissionPtr &ask);
    /// Every waiting ask, oldest first; none waits afterwards.
    std::vector<PendingPermissionPtr> takeAll();

    /// A sub-agent now waits for `complete`; one that waited before is refused.
    void awaitSubagent(std::function<void(bool)> complete);
    /// The waiting sub-agent's completion, taken out (null when none waits).
    std::function<void(bool)> takeSubagent();
    /// Completes a waiting sub-agent's ask; false when none waits.
    bool answerSubagent(bool allowed);

private:
    std::deque<PendingPermissionPtr> _queue;
    std::function<void(bool)> _subagent;
};

/// The card of a confirm ask, with the explanation's risk, reason and suggested updates.
std::shared_ptr<PendingConfirmPermission> pendingConfirmCard(const PermissionAskConfirm &ask, QString toolUseId,
                                                             QString toolName, QString inputJson,
                                                             std::optional<QString> ruleContent,
                                                             const std::optional<PermissionExplanation> &explanation);
/// The card of a turn's ask: a confirmation (with its plan approvals) or the ask-user questions.
/// `arguments` is the call's argument text, none when the call was not found.
PendingPermissionPtr pendingCardOf(const AgentPermissionAskEvent &event, const std::optional<QString> &arguments);

}  // namespace tl

/*
 * Hides assistant messages whose tool calls went unanswered, by first gathering the ids of all
 * calls and results and then judging each message against them.
 */
#include "chat_session/cc_unresolved_tool_uses.h"

#include <QSet>

namespace tl {

MessageList filterUnresolvedToolUses(const MessageList &messages) {
    QSet<QString> callIds;
    QSet<QString> resultIds;
    for (const MessagePtr &m : messages) {
        if (const auto *a = m->as<AssistantMessage>()) {
            for (const ContentBlock &b : a->contentBlocks)
                if (const auto *use = b.as<ToolUseBlock>()) callIds.insert(use->toolCallId);
        } else if (const auto *u = m->as<UserMessage>()) {
            // A user message without a toolCallId is ordinary input and answers nothing.
            if (u->toolCallId) resultIds.insert(*u->toolCallId);
        }
    }
    bool allAnswered = true;
    for (const QString &id : std::as_const(callIds))
        if (!resultIds.contains(id)) {
            allAnswered = false;
            break;
        }
    // A list with no tool calls also ends here, since the loop above finds nothing unanswered.
    if (allAnswered) return messages;
    MessageList out;
    out.reserve(messages.size());
    for (const MessagePtr &m : messages) {
        if (const auto *a = m->as<AssistantMessage>()) {
            bool hasCall = false;
            bool anyAnswered = false;
            for (const ContentBlock &b : a->contentBlocks)
                if (const auto *use = b.as<ToolUseBlock>()) {
                    hasCall = true;
                    if (resultIds.contains(use->toolCallId)) anyAnswered = true;
                }
            // With calls a and b and a result only for a, the message stays whole; with neither
            // answered it goes.
            if (hasCall && !anyAnswered) continue;
        }
        out.push_back(m);
    }
    return out;
}

}  // namespace tl

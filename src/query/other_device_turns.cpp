#include "query/other_device_turns.h"

#include <vector>

namespace tl {

namespace {

const UserMessage *promptOf(const Message &m) {
    const auto *user = m.as<UserMessage>();
    return user && !user->isMeta && !user->toolCallId ? user : nullptr;
}

/// A reply that ends its turn: an answer that calls no tool (a cut-off or failed answer counts).
bool isFinalAnswer(const Message &m) {
    const auto *assistant = m.as<AssistantMessage>();
    if (!assistant) return false;
    for (const ContentBlock &block : assistant->contentBlocks)
        if (block.as<ToolUseBlock>()) return false;
    return true;
}

struct TurnSpan {
    std::size_t begin = 0, end = 0;  // the prompt, and one past the turn's last message
    QString device;
    bool answered = false;
};

}  // namespace

QSet<QString> otherDevicesOpenTurns(const MessageList &messages, const QString &thisDevice) {
    QSet<QString> out;
    if (thisDevice.isEmpty()) return out;
    std::vector<TurnSpan> turns;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message &m = *messages[i];
        if (const UserMessage *prompt = promptOf(m)) {
            if (!turns.empty()) turns.back().end = i;
            turns.push_back(TurnSpan{i, messages.size(), prompt->turnDeviceId.value_or(thisDevice), false});
        } else if (!turns.empty() && isFinalAnswer(m)) {
            turns.back().answered = true;
        }
    }
    for (std::size_t t = 0; t < turns.size(); ++t) {
        const TurnSpan &turn = turns[t];
        if (turn.answered || turn.device == thisDevice) continue;
        // A later prompt of the same device means that device has moved on: the turn was
        // stopped there, and what it holds is ordinary history.
        bool movedOn = false;
        for (std::size_t later = t + 1; later < turns.size() && !movedOn; ++later) movedOn = turns[later].device == turn.device;
        if (movedOn) continue;
        for (std::size_t i = turn.begin; i < turn.end; ++i) out.insert(messages[i]->uuid);
    }
    return out;
}

}  // namespace tl

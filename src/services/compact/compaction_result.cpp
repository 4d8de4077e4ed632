#include "services/compact/compaction_result.h"

#include <QSet>

#include <algorithm>

namespace tl {

MessageList CompactionResult::messagesInOrder() const {
    MessageList out;
    if (boundaryMarker) out.push_back(boundaryMarker);
    if (summaryMessage) out.push_back(summaryMessage);
    out.insert(out.end(), messagesToKeep.begin(), messagesToKeep.end());
    if (invokedSkillsMessage) out.push_back(invokedSkillsMessage);
    out.insert(out.end(), attachments.begin(), attachments.end());
    out.insert(out.end(), hookResults.begin(), hookResults.end());
    return out;
}

void spliceCompactionResult(MessageList &messages, const CompactionResult &result,
                            const MessagePtr &planModeAttachment) {
    if (!result.messagesToKeep.empty()) {
        QSet<QString> kept;
        for (const auto &message : result.messagesToKeep)
            if (message) kept.insert(message->uuid);
        messages.erase(std::remove_if(messages.begin(), messages.end(),
                                      [&](const MessagePtr &m) { return m && kept.contains(m->uuid); }),
                       messages.end());
    }
    const MessageList added = result.messagesInOrder();
    messages.insert(messages.end(), added.begin(), added.end());
    if (planModeAttachment) messages.push_back(planModeAttachment);
}

}  // namespace tl

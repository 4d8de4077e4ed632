/*
 * Orders the parts of a finished compaction and appends them to the conversation, where older
 * messages stay in place unless the result preserves them. messagesInOrder() is the one place that
 * fixes the order, and spliceCompactionResult() relies on it.
 */
#include "services/compact/compaction_result.h"

#include <QSet>

#include <algorithm>

namespace tl {

MessageList CompactionResult::messagesInOrder() const {
    MessageList out;
    if (boundaryMessage) out.push_back(boundaryMessage);
    if (summaryMessage) out.push_back(summaryMessage);
    out.insert(out.end(), preservedMessages.begin(), preservedMessages.end());
    if (invokedSkillsEntry) out.push_back(invokedSkillsEntry);
    out.insert(out.end(), fileAttachments.begin(), fileAttachments.end());
    out.insert(out.end(), hookMessages.begin(), hookMessages.end());
    return out;
}

void spliceCompactionResult(MessageList &messages, const CompactionResult &result,
                            const MessagePtr &planModeAttachment) {
    if (!result.preservedMessages.empty()) {
        QSet<QString> kept;
        for (const auto &message : result.preservedMessages)
            if (message) kept.insert(message->uuid);
        // Must run before the append below: the preserved messages carry the same uuids and would
        // be erased as well, while skipping it would leave them in the list twice.
        messages.erase(std::remove_if(messages.begin(), messages.end(),
                                      [&](const MessagePtr &m) { return m && kept.contains(m->uuid); }),
                       messages.end());
    }
    const MessageList added = result.messagesInOrder();
    messages.insert(messages.end(), added.begin(), added.end());
    if (planModeAttachment) messages.push_back(planModeAttachment);
}

QString compactedReportText(const CompactionResult &result) {
    QString text = QStringLiteral("Compacted");
    if (result.hookDisplayText && !result.hookDisplayText->isEmpty()) text += u'\n' + *result.hookDisplayText;
    return text;
}

// Returned non-const so that a caller can fill in more fields, as buildInvokedSkillsEntry() does
// with the skill records.
std::shared_ptr<UserMessage> compactMetaMessage(const QString &content) {
    auto message = std::make_shared<UserMessage>(content);
    message->isMeta = true;
    return message;
}

}  // namespace tl

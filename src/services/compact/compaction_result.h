#pragma once
// What a compaction hands back for the agent to append to the conversation.
#include <QString>

#include <memory>
#include <optional>

#include "types/message.h"

namespace tl {

struct CompactionResult {
    /// The compact boundary: the model's view of the conversation starts after it.
    std::shared_ptr<const SystemMessage> boundaryMessage;
    /// The summary that stands in for the compacted history.
    std::shared_ptr<const UserMessage> summaryMessage;
    /// The estimated size of the conversation before the compaction.
    qint64 preTokens = 0;
    qint64 messagesSummarized = 0;
    /// Recent messages kept verbatim after the summary (empty when none are kept).
    MessageList preservedMessages;
    /// The skills invoked before the compaction, carried over; null when there are none.
    std::shared_ptr<const UserMessage> invokedSkillsEntry;
    /// Meta messages that restore the content of recently read files.
    MessageList fileAttachments;
    /// Messages from the SessionStart hooks run for the compaction.
    MessageList hookMessages;
    /// One line per PreCompact and PostCompact hook that ran; none when none ran.
    std::optional<QString> hookDisplayText;

    /// The parts in the order they are appended: boundary, summary, preserved messages, invoked
    /// skills, file attachments, hook messages (absent parts left out).
    MessageList messagesInOrder() const;
};

/// Appends a compaction to the conversation. The old messages stay (the transcript keeps them;
/// the model's view starts after the new boundary), except that messages the result preserves
/// are moved: removed from their old place by uuid, then appended after the summary. A
/// plan-mode attachment, when given, comes last.
void spliceCompactionResult(MessageList &messages, const CompactionResult &result,
                            const MessagePtr &planModeAttachment = nullptr);

/// What the /compact command reports: "Compacted", then the hook lines on the next line when
/// hooks ran.
QString compactedReportText(const CompactionResult &result);

/// A meta user message with a new uuid, the current time and every other flag false.
std::shared_ptr<UserMessage> compactMetaMessage(const QString &content);

}  // namespace tl

#pragma once
// What a compaction hands back for the agent to append to the conversation.
#include <memory>

#include "types/message.h"

namespace tl {

struct CompactionResult {
    /// The compact boundary: the model's view of the conversation starts after it.
    std::shared_ptr<const SystemMessage> boundaryMarker;
    /// The summary that stands in for the compacted history.
    std::shared_ptr<const UserMessage> summaryMessage;
    /// Recent messages kept verbatim after the summary (empty when none are kept).
    MessageList messagesToKeep;
    /// The skills invoked before the compaction, carried over; null when there are none.
    std::shared_ptr<const UserMessage> invokedSkillsMessage;
    /// Attachment messages that restore file context.
    MessageList attachments;
    /// Messages from the SessionStart hooks run for the compaction.
    MessageList hookResults;

    /// The parts in the order they are appended: boundary, summary, kept messages, invoked
    /// skills, attachments, hook messages (absent parts left out).
    MessageList messagesInOrder() const;
};

/// Appends a compaction to the conversation. The old messages stay (the transcript keeps them;
/// the model's view starts after the new boundary), except that messages the result keeps are
/// moved: removed from their old place by uuid, then appended after the summary. A plan-mode
/// attachment, when given, comes last.
void spliceCompactionResult(MessageList &messages, const CompactionResult &result,
                            const MessagePtr &planModeAttachment = nullptr);

}  // namespace tl

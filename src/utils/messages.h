#pragma once
// Views of one conversation: what the model sees (from the last compaction on, without system
// entries) and what the chat shows (without bookkeeping entries), and finding an element in
// message text.
#include <QString>

#include <optional>

#include "types/message.h"

namespace tl {

/// True for a system message that marks a compaction.
bool isCompactBoundary(const Message &message);

/// The messages after the last compact boundary (all when there is none), without system and
/// unknown messages.
MessageList filterLlmView(const MessageList &messages);
/// Every message except system messages other than compact boundaries.
MessageList filterTranscriptView(const MessageList &messages);
/// The index after the last compact boundary, or 0 when there is none.
std::size_t compactCutoffIndex(const MessageList &messages);

/// The content of the first top-level, non-empty element named `tagName` (letter case and
/// attributes ignored); none for a blank text or tag name or when no element qualifies.
std::optional<QString> extractTag(const QString &html, const QString &tagName);

/// A new meta user message: context for the model, not the user's own words.
std::shared_ptr<UserMessage> metaUserMessage(const QString &content);

}  // namespace tl

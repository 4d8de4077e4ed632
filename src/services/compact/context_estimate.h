#pragma once
// The estimate of a conversation's current context size, used to decide whether to compact:
// the token usage the model last reported, plus a length-based estimate of what came after.
#include <QString>

#include <optional>

#include "services/api/usage_snapshot.h"
#include "types/message.h"

namespace tl {

/// The text whose length (UTF-16 code units) stands for one message in the estimate: the role
/// word and ":", the content, an assistant's tool calls (" tool=" name " args=" arguments), and
/// " [<n> photo(s)]" for a user message with photos.
QString summariseChatMessageForEstimate(const Message &message);
/// The length of that text, measured without writing it out.
qsizetype summaryLengthForEstimate(const Message &message);

/// The usage sum of `lastUsage` (all four token counts; 0 without it) plus, for every message
/// from after both the newest compact boundary and `lastUsageIndex` (-1: none) to the end, its
/// estimate text's length divided by 4, rounded half away from zero.
qint64 estimateContextTokens(const MessageList &messages, const std::optional<UsageSnapshot> &lastUsage,
                             int lastUsageIndex);

}  // namespace tl

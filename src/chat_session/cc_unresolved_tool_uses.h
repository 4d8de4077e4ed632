#pragma once
// A transcript read back from disk may end in the middle of a turn: an answer whose tool calls
// never got a result (the program stopped, or the turn waits on an ask that is gone). Such an
// answer is left out of what the conversation shows.
#include "types/message.h"

namespace tl {

/// The messages without every assistant message whose tool calls all lack a result (text
/// included). Answers without tool calls, or with at least one answered call, stay. The list
/// is returned unchanged when every call has a result.
MessageList filterUnresolvedToolUses(const MessageList &messages);

}  // namespace tl

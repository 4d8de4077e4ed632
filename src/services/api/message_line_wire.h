#pragma once
// A message's Messages API request form written straight from the texts of the transcript line
// it was read from: a conversation opened from disk has every message written out for its first
// request, and its texts are UTF-8 in the line already, so they are escaped from there instead of
// being converted to UTF-16 for the message and back for the request.
#include <QVarLengthArray>

#include <string_view>

namespace tl {

class Message;

/// The texts of a message as its line held them (valid UTF-8, as the JSON parser gave them).
struct MessageLineTexts {
    /// A user message's "content" (empty when absent).
    std::string_view content;
    /// An assistant message's text blocks' texts, in block order.
    QVarLengthArray<std::string_view, 2> blockTexts;
};

/// Notes beside `message` the form the Messages API packer writes it out in (as its first request
/// would note it), written from `texts`. Nothing is noted for a message the packer writes out in
/// another way (a prompt with photos, a text to trim, a system line, ...): the packer then writes
/// it from the message as before.
void noteMessagesApiWireFromLine(const Message &message, const MessageLineTexts &texts);

}  // namespace tl

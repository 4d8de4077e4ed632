#pragma once
// How the chat names what went wrong: an exception becomes the error line the chat shows.
#include <exception>

#include "chat_session/cc_chat_state.h"
#include "utils/errors.h"

namespace tl {

/// The chat cannot run a turn: no model, no agent service, nobody signed in.
class ChatServiceUnavailableException : public TlError {
public:
    using TlError::TlError;
};

/// The error line for `e`, its kind named after the exception the chat tells apart.
ChatError chatErrorOf(const std::exception &e);
/// The line for a chat that cannot run a turn.
ChatError chatUnavailable(const char *text);

}  // namespace tl

/*
 * Maps exceptions and plain texts to the chat's error line, with a kind the chat can tell apart.
 */
#include "chat_session/cc_chat_errors.h"

#include "query/ai_service.h"  // UserPromptSubmitBlockedException

namespace tl {

ChatError chatErrorOf(const std::exception &e) {
    // The named kinds are tested before TlError: ChatServiceUnavailableException derives from it,
    // so the general test would match first and leave it a plain "Error".
    if (const auto *unavailable = dynamic_cast<const ChatServiceUnavailableException *>(&e))
        return ChatError{unavailable->message(), QStringLiteral("ChatServiceUnavailableException")};
    if (const auto *blocked = dynamic_cast<const UserPromptSubmitBlockedException *>(&e))
        return ChatError{blocked->message(), QStringLiteral("UserPromptSubmitBlockedException")};
    if (const auto *tlError = dynamic_cast<const TlError *>(&e)) return ChatError{tlError->message(), QStringLiteral("Error")};
    return ChatError{QString::fromUtf8(e.what()), QStringLiteral("Error")};
}

ChatError chatUnavailable(const char *text) {
    return ChatError{QString::fromUtf8(text), QStringLiteral("ChatServiceUnavailableException")};
}

}  // namespace tl

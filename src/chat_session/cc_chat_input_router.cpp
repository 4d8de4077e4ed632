/*
 * Decides where sent input goes from its text, attachments and the busy state, recognises slash
 * commands and refuses conversations of another device.
 */
#include "chat_session/cc_chat_input_router.h"

#include "prompts/utils/process_user_input/process_slash_command.h"

namespace tl {

ChatInputRoute routeChatInput(const QString &trimmed, bool hasAttachments, bool busy) {
    // Attachments alone are enough to send: empty text with one goes on as a turn, or as a queued
    // prompt while busy.
    if (trimmed.isEmpty() && !hasAttachments) return ChatInputRoute::nothing;
    const bool bash = trimmed.startsWith(u'!');
    if (busy) return bash ? ChatInputRoute::queuedBash : ChatInputRoute::queuedPrompt;
    return bash ? ChatInputRoute::bashTurn : ChatInputRoute::turn;
}

bool chatLooksLikeSlashCommand(const QString &text) {
    const std::optional<ParsedSlashCommand> parsed = parseSlashCommand(text);
    return parsed && looksLikeCommand(parsed->commandName);
}

std::optional<ChatError> chatForeignConversationRefusal(const QString &ownerDevice, const QString &thisDevice) {
    if (ownerDevice.isEmpty() || ownerDevice == thisDevice) return std::nullopt;
    return ChatError{QStringLiteral("这是其他设备的会话，请先创建分支再编辑"), QStringLiteral("StateError")};
}

}  // namespace tl

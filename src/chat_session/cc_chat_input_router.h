#pragma once
// Where a line the user sends goes: nowhere when it is empty, into the conversation's queue
// while a turn, a dispatch or the queue's own run is under way, else it runs at once: a "!" line
// in the shell, anything else (a slash command included) as a turn. And what refuses input
// before it goes anywhere.
#include <QString>

#include <optional>

#include "chat_session/cc_chat_state.h"

namespace tl {

enum class ChatInputRoute {
    nothing,      // empty text, no attachments
    turn,         // runs now as a turn (slash commands first try a local command)
    bashTurn,     // runs now in the shell
    queuedPrompt, // waits in the queue as a prompt
    queuedBash,   // waits in the queue as a shell line
};

/// `trimmed` is the input without surrounding white space; `busy` is true while anything runs.
ChatInputRoute routeChatInput(const QString &trimmed, bool hasAttachments, bool busy);

/// "/name args" where the name has the form of a command name.
bool chatLooksLikeSlashCommand(const QString &text);

/// A conversation another device owns takes no input here (its `ownerDevice`, none or empty:
/// nobody's); the refusal names the way out.
std::optional<ChatError> chatForeignConversationRefusal(const QString &ownerDevice, const QString &thisDevice);

}  // namespace tl

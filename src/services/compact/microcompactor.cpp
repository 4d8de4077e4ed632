/*
 * Shrinks a conversation in place by swapping old tool results for a fixed note. One pass maps
 * call ids to tool names, a second walks backwards to mark the results to spare, and a third
 * replaces what remains and is eligible. List length and positions stay the same, so indices held
 * by a caller still fit.
 */
#include "services/compact/microcompactor.h"

#include <QHash>
#include <QSet>

#include <memory>

namespace tl {

const QString Microcompactor::kClearedText = QStringLiteral("[Old tool result content cleared]");

const QStringList &Microcompactor::compactableTools() {
    static const QStringList tools = {
        QStringLiteral("Read"),     QStringLiteral("Write"), QStringLiteral("Edit"), QStringLiteral("Grep"),
        QStringLiteral("Glob"),     QStringLiteral("WebFetch"), QStringLiteral("Bash"),
        QStringLiteral("PowerShell"),
    };
    return tools;
}

MicrocompactResult Microcompactor::clearOldToolResults(MessageList &messages) const {
    // A result may lack its tool's name; the assistant call with the same id then names it.
    QHash<QString, QString> callNames;
    for (const auto &message : messages) {
        const auto *assistant = message ? message->as<AssistantMessage>() : nullptr;
        if (!assistant) continue;
        for (const auto &block : assistant->contentBlocks)
            if (const auto *use = block.as<ToolUseBlock>()) callNames.insert(use->toolCallId, use->toolName);
    }
    // Results of any tool use up the spared places: with a Read result at 1 and Bash results at 3
    // and 5, the Read result is cleared.
    QSet<std::size_t> newest;
    for (std::size_t i = messages.size(); i-- > 0 && newest.size() < kKeepRecent;) {
        const auto *user = messages[i] ? messages[i]->as<UserMessage>() : nullptr;
        if (user && user->toolCallId) newest.insert(i);
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto *user = messages[i] ? messages[i]->as<UserMessage>() : nullptr;
        if (!user || !user->toolCallId || newest.contains(i)) continue;
        // If neither the result nor a call names the tool, the name is empty, matches no listed
        // tool, and the result stays.
        const QString name = user->toolName.value_or(callNames.value(*user->toolCallId));
        if (!compactableTools().contains(name)) continue;
        // Skipping these keeps their uuid stable when the step runs again.
        if (user->content == kClearedText) continue;
        auto cleared = std::make_shared<UserMessage>(kClearedText);
        cleared->timestamp = user->timestamp;
        cleared->toolCallId = user->toolCallId;
        cleared->toolName = user->toolName;
        // The slot gets a new message and the old one is not edited. The fields are copied first
        // because this assignment may free the message that user points into.
        messages[i] = std::move(cleared);
    }
    return {};
}

}  // namespace tl

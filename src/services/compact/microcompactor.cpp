#include "services/compact/microcompactor.h"

#include <QHash>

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

int Microcompactor::clearOldToolResults(MessageList &messages) const {
    // A result may lack its tool's name; the assistant call with the same id then names it.
    QHash<QString, QString> callNames;
    for (const auto &message : messages) {
        const auto *assistant = message ? message->as<AssistantMessage>() : nullptr;
        if (!assistant) continue;
        for (const auto &block : assistant->contentBlocks)
            if (const auto *use = block.as<ToolUseBlock>()) callNames.insert(use->toolCallId, use->toolName);
    }

    std::vector<std::size_t> results;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto *user = messages[i] ? messages[i]->as<UserMessage>() : nullptr;
        if (!user || !user->toolCallId) continue;
        const QString name = user->toolName.value_or(callNames.value(*user->toolCallId));
        if (compactableTools().contains(name)) results.push_back(i);
    }
    if (results.size() <= std::size_t(kKeepRecent)) return 0;

    int cleared = 0;
    for (std::size_t k = 0; k + kKeepRecent < results.size(); ++k) {
        const std::size_t index = results[k];
        const auto *user = messages[index]->as<UserMessage>();
        if (user->content == kClearedText) continue;
        auto copy = std::make_shared<UserMessage>(*user);
        copy->content = kClearedText;
        messages[index] = std::move(copy);
        ++cleared;
    }
    return cleared;
}

}  // namespace tl

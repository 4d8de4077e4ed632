#include "services/compact/context_estimate.h"

#include <algorithm>
#include <cmath>

#include "services/compact/token_estimator.h"
#include "utils/messages.h"

namespace tl {

QString summariseChatMessageForEstimate(const Message &message) {
    QString text;
    const auto *user = message.as<UserMessage>();
    if (user) text = user->toolCallId ? QStringLiteral("tool:") : QStringLiteral("user:");
    else text = QStringLiteral("assistant:");

    if (user || message.as<SystemMessage>() || message.as<AssistantMessage>())
        text += message.content().value_or(QString());

    if (const auto *assistant = message.as<AssistantMessage>()) {
        if (auto calls = assistant->toolCalls()) {
            for (const auto &call : *calls)
                text += QStringLiteral(" tool=") + call.name + QStringLiteral(" args=") + call.arguments;
        }
    }
    if (user && user->photoRefs && !user->photoRefs->empty())
        text += QStringLiteral(" [") + QString::number(user->photoRefs->size()) + QStringLiteral(" photo(s)]");
    return text;
}

qsizetype summaryLengthForEstimate(const Message &message) {
    // The parts summariseChatMessageForEstimate writes, by their lengths: this runs for every
    // message of a conversation the first time it is estimated, a reopened one's included.
    const auto *user = message.as<UserMessage>();
    qsizetype length = user ? 5 : 10;  // "tool:" or "user:", else "assistant:"
    if (user) {
        length += user->content.size();
        if (user->photoRefs && !user->photoRefs->empty())
            length += 12 + QString::number(user->photoRefs->size()).size();  // " [" n " photo(s)]"
    } else if (const auto *system = message.as<SystemMessage>()) {
        if (system->content) length += system->content->size();
    } else if (const auto *assistant = message.as<AssistantMessage>()) {
        for (const ContentBlock &block : assistant->contentBlocks) {
            if (const auto *text = block.as<TextBlock>()) {
                length += text->text.size();
            } else if (const auto *use = block.as<ToolUseBlock>()) {
                // " tool=" name " args=" and the arguments as compact JSON ("{}" unless an object).
                length += 12 + use->toolName.size() +
                          qsizetype(use->arguments.is_object() ? compactJsonTextLength(use->arguments) : 2);
            }
        }
    }
    return length;
}

qint64 estimateContextTokens(const MessageList &messages, const std::optional<UsageSnapshot> &lastUsage,
                             int lastUsageIndex) {
    const std::size_t boundaryStart = compactCutoffIndex(messages);
    const std::size_t usageStart = lastUsageIndex < 0 ? 0 : std::size_t(lastUsageIndex) + 1;

    qint64 total = 0;
    if (lastUsage)
        total += lastUsage->inputTokens + lastUsage->outputTokens + lastUsage->cacheCreationInputTokens +
                 lastUsage->cacheReadInputTokens;
    for (std::size_t i = std::max(boundaryStart, usageStart); i < messages.size(); ++i) {
        if (!messages[i]) continue;
        // Noted on the message: a conversation's messages do not change, and this runs every turn.
        const Message &message = *messages[i];
        const qsizetype length =
            message.estimateDigestLength.orNoted([&] { return summaryLengthForEstimate(message); });
        total += std::llround(double(length) / 4.0);
    }
    return total;
}

}  // namespace tl

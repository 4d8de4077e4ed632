#include "services/compact/context_estimate.h"

#include <algorithm>
#include <cmath>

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
            message.estimateDigestLength.orNoted([&] { return summariseChatMessageForEstimate(message).size(); });
        total += std::llround(double(length) / 4.0);
    }
    return total;
}

}  // namespace tl

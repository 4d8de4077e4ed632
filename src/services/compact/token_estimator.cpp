#include "services/compact/token_estimator.h"

#include <cmath>

namespace tl {

TokenEstimator::TokenEstimator(int charsPerToken) : _charsPerToken(charsPerToken > 0 ? charsPerToken : 4) {}

qint64 TokenEstimator::roughTokenCountForEntry(const Message &message) const {
    qint64 tokens = roughTokenCountForString(message.toJsonLine());
    if (const auto *user = message.as<UserMessage>(); user && user->photoRefs) {
        for (const ChatImageRef &ref : *user->photoRefs) {
            // The preview is part of the JSON text, but an image is priced flat.
            if (ref.thumbnailB64 && !ref.thumbnailB64->isEmpty()) tokens -= roughTokenCountForString(*ref.thumbnailB64);
            tokens += kImageTokens;
        }
    }
    return tokens;
}

qint64 TokenEstimator::roughTokenCountForMany(const MessageList &messages) const {
    qint64 total = 0;
    for (const auto &message : messages)
        if (message) total += roughTokenCountForEntry(*message);
    return total;
}

qint64 TokenEstimator::countCharacters(const MessageList &messages) {
    qint64 total = 0;
    for (const auto &message : messages) {
        if (!message) continue;
        if (auto text = message->content()) total += text->size();
        if (const auto *assistant = message->as<AssistantMessage>()) {
            if (auto calls = assistant->toolCalls()) {
                for (const auto &call : *calls) total += call.name.size() + call.arguments.size();
            }
        }
    }
    return total;
}

qint64 TokenEstimator::tokensForCharacters(qint64 characters) const {
    return std::llround(double(characters) / double(_charsPerToken));
}

qint64 TokenEstimator::estimateMessages(const MessageList &messages) const {
    return tokensForCharacters(countCharacters(messages));
}

}  // namespace tl

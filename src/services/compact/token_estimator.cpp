#include "services/compact/token_estimator.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tl {

namespace {

/// The transcript line lengths of messages summed before, by message object. A message does not
/// change once it is in a conversation (a changed message is a new object); an entry whose
/// message is gone is recognised by its expired pointer and dropped from time to time.
class KeptLineLengths {
public:
    template <typename F>
    qint64 sum(const MessageList &messages, F entryTokens) {
        std::lock_guard lock(_mutex);
        qint64 total = 0;
        for (const MessagePtr &message : messages) {
            if (!message) continue;
            Kept &kept = _lengths[message.get()];
            // Same object only when it shares the owner (an address can be reused by a new message).
            if (kept.length < 0 || kept.message.owner_before(message) || message.owner_before(kept.message)) {
                kept.message = message;
                kept.length = message->toJsonLine().size();
            }
            total += entryTokens(*message, kept.length);
        }
        if (_lengths.size() > 2 * _sizeAfterPrune + 1024) {
            std::erase_if(_lengths, [](const auto &entry) { return entry.second.message.expired(); });
            _sizeAfterPrune = _lengths.size();
        }
        return total;
    }

private:
    struct Kept {
        std::weak_ptr<const Message> message;
        qsizetype length = -1;
    };
    std::mutex _mutex;
    std::unordered_map<const Message *, Kept> _lengths;
    size_t _sizeAfterPrune = 0;
};

}  // namespace

TokenEstimator::TokenEstimator(int charsPerToken) : _charsPerToken(charsPerToken > 0 ? charsPerToken : 4) {}

qint64 TokenEstimator::roughTokenCountForEntry(const Message &message) const {
    return entryTokens(message, message.toJsonLine().size());
}

qint64 TokenEstimator::entryTokens(const Message &message, qsizetype lineLength) const {
    qint64 tokens = tokensForCharacters(lineLength);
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
    // Each message's line length is kept, so a long conversation is summed every turn without
    // writing its lines again.
    static KeptLineLengths kept;
    return kept.sum(messages, [this](const Message &message, qsizetype lineLength) { return entryTokens(message, lineLength); });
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

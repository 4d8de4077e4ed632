#include "services/compact/token_estimator.h"

#include <QByteArrayView>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace tl {

TokenEstimator::TokenEstimator(int charsPerToken) : _charsPerToken(charsPerToken > 0 ? charsPerToken : 4) {}

qint64 TokenEstimator::roughTokenCountForEntry(const Message &message) const {
    const qsizetype noted = message.transcriptLineLength.get();
    return entryTokens(message, noted >= 0 ? noted : message.toJsonLine().size());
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
    // Each message's line length is noted beside it (a message in a conversation does not change
    // any more), so a long conversation is summed every turn without writing its lines again. No
    // totals are kept across calls: they would have to hold on to the messages summed, and with
    // them the memory of a conversation closed since.
    qint64 total = 0;
    for (const MessagePtr &message : messages)
        if (message)
            total += entryTokens(*message, message->transcriptLineLength.orNoted([&] { return message->toJsonLine().size(); }));
    return total;
}

namespace {

/// The UTF-16 length of valid UTF-8 text: one unit per sequence, two for a four-byte one.
qint64 utf16LengthOf(const std::string &utf8) {
    qint64 units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) != 0x80;
        units += byte >= 0xF0;
    }
    return units;
}

/// The UTF-16 length of a string's compact JSON text, quotes and escapes included; none for text
/// that is not UTF-8, which the writer replaces.
std::optional<qint64> jsonStringLength(const std::string &text) {
    if (!QByteArrayView(text.data(), qsizetype(text.size())).isValidUtf8()) return std::nullopt;
    qint64 units = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            units += (byte & 0xC0) != 0x80;
            units += byte >= 0xF0;
        } else if (byte == '"' || byte == '\\') {
            units += 2;
        } else if (byte >= 0x20) {
            units += 1;
        } else {
            units += (byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t') ? 2 : 6;
        }
    }
    return units;
}

/// The UTF-16 length of a value's compact JSON text, worked out without writing the text out:
/// every call of a reopened conversation is measured once. None where only writing tells.
std::optional<qint64> compactJsonLength(const Json &value) {
    qint64 units = 0;
    switch (value.type()) {
    case Json::value_t::object:
        units = value.empty() ? 2 : 1 + 2 * qint64(value.size());  // braces, colons and commas
        for (const auto &[key, item] : value.get_ref<const Json::object_t &>()) {
            const std::optional<qint64> k = jsonStringLength(key);
            const std::optional<qint64> v = compactJsonLength(item);
            if (!k || !v) return std::nullopt;
            units += *k + *v;
        }
        return units;
    case Json::value_t::array:
        units = value.empty() ? 2 : 1 + qint64(value.size());  // brackets and commas
        for (const Json &item : value) {
            const std::optional<qint64> v = compactJsonLength(item);
            if (!v) return std::nullopt;
            units += *v;
        }
        return units;
    case Json::value_t::string:
        return jsonStringLength(value.get_ref<const std::string &>());
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return qint64(value.dump().size());  // ASCII
    default:
        return std::nullopt;
    }
}

/// The characters one message puts before the model: its text, or for an assistant message its
/// texts joined and each call's name and arguments as compact JSON text.
qint64 charactersOf(const Message &message) {
    if (message.kind() != MessageKind::assistant) {
        if (auto text = message.content()) return text->size();
        return 0;
    }
    qint64 total = 0;
    for (const ContentBlock &block : static_cast<const AssistantMessage &>(message).contentBlocks) {
        if (const auto *text = block.as<TextBlock>()) {
            total += text->text.size();
        } else if (const auto *use = block.as<ToolUseBlock>()) {
            total += use->toolName.size();
            total += use->arguments.is_object() ? compactJsonTextLength(use->arguments) : 2;  // "{}"
        }
    }
    return total;
}

}  // namespace

qint64 compactJsonTextLength(const Json &value) {
    if (const std::optional<qint64> length = compactJsonLength(value)) return *length;
    return utf16LengthOf(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

qint64 TokenEstimator::countCharacters(const MessageList &messages) {
    // Run over the whole conversation on every turn: each message is measured once, the first
    // time, and its count noted beside it (a message in a conversation does not change).
    qint64 total = 0;
    for (const auto &message : messages)
        if (message) total += message->estimateCharacters.orNoted([&] { return charactersOf(*message); });
    return total;
}

qint64 TokenEstimator::tokensForCharacters(qint64 characters) const {
    // A count is rounded in whole numbers (halves up, which is away from zero for a count): the
    // same as rounding the quotient, without a division in floating point for every message of
    // a conversation on every turn.
    if (characters >= 0 && characters < (qint64(1) << 52)) return (2 * characters + _charsPerToken) / (2 * qint64(_charsPerToken));
    return std::llround(double(characters) / double(_charsPerToken));
}

qint64 TokenEstimator::estimateMessages(const MessageList &messages) const {
    return tokensForCharacters(countCharacters(messages));
}

}  // namespace tl

#pragma once
// A rough token count from text lengths: characters (UTF-16 code units) per token. The one
// cheap size estimate shared by compaction, session notes, the context report and prompt
// suggestions; no tokenizer is involved.
#include <QString>

#include "types/message.h"

namespace tl {

/// The length (UTF-16 code units) of a value's compact JSON text as Json writes it, text that is
/// not UTF-8 replaced; worked out without writing it where it can be.
qint64 compactJsonTextLength(const Json &value);

class TokenEstimator {
public:
    /// What one image costs, whatever its size.
    static constexpr qint64 kImageTokens = 2000;

    explicit TokenEstimator(int charsPerToken = 4);

    int charsPerToken() const { return _charsPerToken; }

    /// round(length / 4), halves away from zero.
    qint64 roughTokenCountForString(const QString &text) const { return tokensForCharacters(text.size()); }
    /// The estimate of the message's transcript line; each photo of a user message costs a flat
    /// 2000 tokens instead of the length of its base64 preview.
    qint64 roughTokenCountForEntry(const Message &message) const;
    /// The sum of the entries' estimates, in order.
    qint64 roughTokenCountForMany(const MessageList &messages) const;

    /// The characters the messages put before the model: every message's text plus the name and
    /// argument text of every tool call an assistant message makes.
    static qint64 countCharacters(const MessageList &messages);
    /// `characters` divided by the characters per token, rounded to the nearest integer (halves
    /// away from zero).
    qint64 tokensForCharacters(qint64 characters) const;
    qint64 estimateText(const QString &text) const { return roughTokenCountForString(text); }
    /// The estimate of the messages as a whole (their characters summed first, then divided).
    qint64 estimateMessages(const MessageList &messages) const;

private:
    /// The entry estimate of a message whose transcript line is `lineLength` long.
    qint64 entryTokens(const Message &message, qsizetype lineLength) const;

    int _charsPerToken;
};

}  // namespace tl

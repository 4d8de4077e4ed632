#pragma once
// A rough token count from text lengths: characters (UTF-16 code units) per token.
#include <QString>

#include "types/message.h"

namespace tl {

class TokenEstimator {
public:
    explicit TokenEstimator(int charsPerToken = 4);

    int charsPerToken() const { return _charsPerToken; }

    /// The characters the messages put before the model: every message's text plus the name and
    /// argument text of every tool call an assistant message makes.
    static qint64 countCharacters(const MessageList &messages);
    /// `characters` divided by the characters per token, rounded to the nearest integer (halves
    /// away from zero).
    qint64 tokensForCharacters(qint64 characters) const;
    qint64 estimateText(const QString &text) const;
    /// The estimate of the messages as a whole (their characters summed first, then divided).
    qint64 estimateMessages(const MessageList &messages) const;

private:
    int _charsPerToken;
};

}  // namespace tl

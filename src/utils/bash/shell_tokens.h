#pragma once
// The light front end of bash analysis: a tokenizer that turns a command line into a flat list
// of words, glob words, operators and comments, and two splitters that cut a compound command
// into its simple commands. No syntax tree; heredoc bodies must be taken out first
// (preprocessShellCommand) by callers that care.
#include <QList>
#include <QString>
#include <QStringList>

#include <variant>

#include "utils/errors.h"

namespace tl {

/// A word after quote removal and escapes; any word with a quoted part, even an empty one.
struct ShellWord {
    QString text;
    bool operator==(const ShellWord &) const = default;
};
/// An unquoted word whose text contains "*", "?" or "[".
struct ShellGlob {
    QString text;
    bool operator==(const ShellGlob &) const = default;
};
/// One operator of the operator table ("&&", ">", "(" ...).
struct ShellOp {
    QString text;
    bool operator==(const ShellOp &) const = default;
};
/// The text after "#" up to, not including, the end of the line.
struct ShellComment {
    QString text;
    bool operator==(const ShellComment &) const = default;
};

using ShellToken = std::variant<ShellWord, ShellGlob, ShellOp, ShellComment>;
using ShellTokens = QList<ShellToken>;

const QString &shellTokenText(const ShellToken &token);
/// "ShellWord(text)", "ShellGlob(text)", "ShellOp(text)" or "ShellComment(text)".
QString shellTokenToString(const ShellToken &token);
/// Whether the token is an operator with exactly this text.
bool isShellOp(const ShellToken &token, const QString &text);
/// Whether the operator text is one of the compound separators "&&", "||", ";", "&", "|", "|&".
bool isShellSeparator(const QString &opText);

/// An unterminated quote: "unterminated single quote" or "unterminated double quote".
class ShellParseException : public TlError {
public:
    using TlError::TlError;
    /// "ShellParseException: " followed by the message.
    QString toString() const { return QStringLiteral("ShellParseException: ") + message(); }
};

/// Throws ShellParseException on an unterminated quote.
ShellTokens tokenizeShell(const QString &command);
/// The segments of a tokenized command, cut at top-level separators; comments dropped.
QList<ShellTokens> splitCompoundCommand(const ShellTokens &tokens);
/// The segments of raw command text, trimmed and verbatim, cut where the tokenizer puts a
/// separator (line feeds included); comments are left out. Throws ShellParseException.
QStringList splitCompoundCommandQuoted(const QString &command);

}  // namespace tl

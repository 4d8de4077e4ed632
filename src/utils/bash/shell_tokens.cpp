/*
 * Scans command lines character by character in two separate scanners that share one operator
 * table and one list of separators. tokenizeShell removes quotes and escapes and yields typed
 * tokens, which splitCompoundCommand groups into segments. splitCompoundCommandQuoted follows the
 * quotes on the raw text itself and so keeps them in its segments. A change to the quote, comment
 * or operator rules of one scanner has to be matched in the other, or the two cut the same command
 * at different places. Both throw when the input ends inside a quote.
 */
#include "utils/bash/shell_tokens.h"

#include <array>

#include "utils/ecma_regex.h"

namespace tl {
namespace {

// In match order: the first entry the input starts with wins, which makes the match longest-first.
constexpr std::array<const char16_t *, 20> kShellOperators{u"&&", u"||", u";;", u";&", u"|&", u"<<<", u"<<",
                                                      u"&>>", u">>", u">&", u"<&", u">|", u"&>", u"&",
                                                      u"|",  u";",  u"(",  u")",  u"<",   u">"};

// Each character here is also a one-character entry of kShellOperators, so shellOperatorAt finds a
// match wherever this returns true. Keep the two in step.
bool isShellOpChar(QChar c) {
    switch (c.unicode()) {
    case u'|': case u'&': case u';': case u'(': case u')': case u'<': case u'>':
        return true;
    default:
        return false;
    }
}

// The position must lie inside the text. For "&>>log" the entry "&>>" is reached before "&>" and
// "&", so all three characters are taken as one operator.
QString shellOperatorAt(const QString &text, qsizetype pos) {
    const QStringView rest = QStringView(text).mid(pos);
    for (const char16_t *op : kShellOperators) {
        const QStringView candidate(op);
        if (rest.startsWith(candidate)) return candidate.toString();
    }
    return QString(text.at(pos));  // unreachable for operator characters
}

bool isShellGlobWord(const QString &text) {
    return text.contains(u'*') || text.contains(u'?') || text.contains(u'[');
}

bool tokensEndWithSeparator(const ShellTokens &tokens) {
    if (tokens.isEmpty()) return false;
    const auto *op = std::get_if<ShellOp>(&tokens.last());
    return op && isShellSeparator(op->text);
}

}  // namespace

// The visitor relies on all four token types having a text member. The reference returned is valid
// only as long as the token.
const QString &shellTokenText(const ShellToken &token) {
    return std::visit([](const auto &t) -> const QString & { return t.text; }, token);
}

QString shellTokenToString(const ShellToken &token) {
    const char *kind = "ShellWord";
    if (std::holds_alternative<ShellGlob>(token)) kind = "ShellGlob";
    else if (std::holds_alternative<ShellOp>(token)) kind = "ShellOp";
    else if (std::holds_alternative<ShellComment>(token)) kind = "ShellComment";
    return QLatin1String(kind) + u'(' + shellTokenText(token) + u')';
}

bool isShellOp(const ShellToken &token, const QString &text) {
    const auto *op = std::get_if<ShellOp>(&token);
    return op && op->text == text;
}

bool isShellSeparator(const QString &opText) {
    return opText == u"&&" || opText == u"||" || opText == u";" || opText == u"&" || opText == u"|" ||
           opText == u"|&";
}

ShellTokens tokenizeShell(const QString &command) {
    ShellTokens tokens;
    QString buffer;
    // Set by any quote in the current word. It lets an empty pair of quotes survive as a word, and
    // it keeps a"*" from becoming a glob.
    bool quoted = false;
    bool commentAllowed = true;
    // Ends the current word. It must run before an operator is appended, or the operator would
    // come ahead of the word written before it.
    const auto flushWord = [&] {
        if (buffer.isEmpty() && !quoted) return;
        if (quoted) tokens.append(ShellWord{buffer});
        else if (isShellGlobWord(buffer)) tokens.append(ShellGlob{buffer});
        else tokens.append(ShellWord{buffer});
        buffer.clear();
        quoted = false;
    };

    const qsizetype n = command.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = command.at(i);
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r') {
            flushWord();
            commentAllowed = true;
            // Stands for the line feed as a command end. Two line feeds between a and b still give
            // a, ";" and b, because the second one finds a separator at the end of the list; a
            // line ending in "&&" gets no ";" for the same reason.
            if (c == u'\n' && !tokens.isEmpty() && !tokensEndWithSeparator(tokens)) tokens.append(ShellOp{QStringLiteral(";")});
            ++i;
            continue;
        }
        // In a#b the buffer already holds a, so the "#" is ordinary text. The test of quoted does
        // the same after an empty pair of quotes, where the buffer alone would look like the start
        // of a word.
        if (c == u'#' && buffer.isEmpty() && !quoted && commentAllowed) {
            qsizetype end = command.indexOf(u'\n', i + 1);
            if (end < 0) end = n;
            tokens.append(ShellComment{command.mid(i + 1, end - i - 1)});
            commentAllowed = false;
            // Stops on the line feed and not after it, so that the whitespace branch can still add
            // the separator.
            i = end;
            continue;
        }
        if (isShellOpChar(c)) {
            // Digits before a redirection end up as a word of their own: 2>&1 becomes the word 2,
            // the operator ">&" and the word 1.
            flushWord();
            const QString op = shellOperatorAt(command, i);
            tokens.append(ShellOp{op});
            commentAllowed = true;
            i += op.size();
            continue;
        }
        if (c == u'\\') {
            if (i + 1 < n) {
                const QChar next = command.at(i + 1);
                if (next != u'\n') buffer += next;  // backslash-newline is a line continuation
                i += 2;
            } else {
                buffer += c;
                ++i;
            }
            continue;
        }
        if (c == u'\'') {
            // A backslash has no meaning inside single quotes, so the next single quote is the
            // closing one. The word goes on after it: a'b c'd gives "ab cd".
            const qsizetype close = command.indexOf(u'\'', i + 1);
            if (close < 0) throw ShellParseException(QStringLiteral("unterminated single quote"));
            buffer += QStringView(command).mid(i + 1, close - i - 1);
            quoted = true;
            i = close + 1;
            continue;
        }
        if (c == u'"') {
            quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar d = command.at(i);
                if (d == u'"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == u'\\') {
                    if (i + 1 >= n) break;  // a lone backslash at the end leaves the quote open
                    const QChar next = command.at(i + 1);
                    if (next == u'\n') {
                        i += 2;
                    } else if (next == u'$' || next == u'`' || next == u'"' || next == u'\\') {
                        buffer += next;
                        i += 2;
                    } else {
                        // Before other characters the backslash is kept: for "\d" it is added now
                        // and the d on the next turn, while "\$" gives just "$".
                        buffer += d;
                        ++i;
                    }
                    continue;
                }
                buffer += d;
                ++i;
            }
            if (!closed) throw ShellParseException(QStringLiteral("unterminated double quote"));
            continue;
        }
        buffer += c;
        ++i;
    }
    flushWord();
    return tokens;
}

QList<ShellTokens> splitCompoundCommand(const ShellTokens &tokens) {
    QList<ShellTokens> segments;
    ShellTokens current;
    // Held at zero on an unmatched ")", so that the separators after it still cut.
    int depth = 0;
    for (const ShellToken &token : tokens) {
        if (std::holds_alternative<ShellComment>(token)) continue;
        if (const auto *op = std::get_if<ShellOp>(&token)) {
            if (op->text == u"(") ++depth;
            else if (op->text == u")") depth = std::max(0, depth - 1);
            // `(a; b) && c` gives two segments, the tokens of (a; b) and then c, since the ";" is
            // met at depth 1.
            if (depth == 0 && isShellSeparator(op->text)) {
                // Leading, doubled or trailing separators therefore add no empty segment.
                if (!current.isEmpty()) segments.append(current);
                current.clear();
                continue;
            }
        }
        current.append(token);
    }
    if (!current.isEmpty()) segments.append(current);
    return segments;
}

QStringList splitCompoundCommandQuoted(const QString &command) {
    // Cuts where the tokenizer puts a separator: at the separators outside quotes and
    // parentheses, and at a line feed there, which bash reads like ";". A comment (a "#" that
    // starts a word) runs to the end of its line and belongs to no segment, so a quote inside it
    // cannot hide the next line.
    QStringList segments;
    // A quote of one kind inside the other is plain text, so at most one of inSingle and inDouble
    // is set.
    bool escapeNext = false, inSingle = false, inDouble = false;
    // Whether a "#" at this place would start a comment: true at the beginning and after white
    // space or an operator.
    bool wordStart = true;
    int depth = 0;
    qsizetype start = 0;
    // Does not move start; a cut in mid-text has to set it past the separator, or the next segment
    // would repeat this one.
    const auto emitSegment = [&](qsizetype end) {
        const QString segment = ecmaTrim(command.mid(start, end - start));
        if (!segment.isEmpty()) segments.append(segment);
    };
    const qsizetype n = command.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = command.at(i);
        if (escapeNext) {
            escapeNext = false;
            if (c != u'\n') wordStart = false;  // a backslash-newline only joins lines
            ++i;
            continue;
        }
        // Single quotes are left out because in '\' the backslash must not hide the closing quote.
        if (c == u'\\' && !inSingle) {
            escapeNext = true;
            ++i;
            continue;
        }
        if (c == u'\'' && !inDouble) {
            inSingle = !inSingle;
            wordStart = false;
            ++i;
            continue;
        }
        if (c == u'"' && !inSingle) {
            inDouble = !inDouble;
            wordStart = false;
            ++i;
            continue;
        }
        if (inSingle || inDouble) {
            ++i;
            continue;
        }
        if (c == u'#' && wordStart) {
            qsizetype end = command.indexOf(u'\n', i);
            if (end < 0) end = n;
            if (depth == 0) {
                // With `a # x` on one line and c on the next, this emits a. The line feed then
                // emits an empty stretch, which is dropped, and c follows at the end.
                emitSegment(i);
                start = end;
            }
            i = end;
            continue;
        }
        if (c == u'\n') {
            if (depth == 0) {
                emitSegment(i);
                start = i + 1;
            }
            wordStart = true;
            ++i;
            continue;
        }
        if (isShellOpChar(c)) {
            const QString op = shellOperatorAt(command, i);
            if (op == u"(") {
                // The "$" of a command substitution plays no part here, so `x $(a; b)` also stays
                // in one piece.
                ++depth;
            } else if (op == u")") {
                depth = std::max(0, depth - 1);
            } else if (depth == 0 && isShellSeparator(op)) {
                emitSegment(i);
                start = i + op.size();
            }
            wordStart = true;
            i += op.size();
            continue;
        }
        wordStart = c == u' ' || c == u'\t' || c == u'\r';
        ++i;
    }
    // An open quote shows only at the end of the input, as its flag stays set until a closing
    // quote is met.
    if (inSingle) throw ShellParseException(QStringLiteral("unterminated single quote"));
    if (inDouble) throw ShellParseException(QStringLiteral("unterminated double quote"));
    emitSegment(n);
    return segments;
}

}  // namespace tl

/*
 * Fills argument references in two ways. For plain text, passes over the whole body replace one
 * kind of reference after another. For shell snippets, a single left-to-right walk tracks the
 * quoting state, looks for a reference at a "$" and inserts its value quoted for that state; the
 * inserted text is not walked again, so it cannot shift the state for what follows. Both ways take
 * their words from parseArguments and count them from zero.
 */
#include "prompts/skills/argument_substitution.h"

#include <functional>
#include <vector>

#include "prompts/commands/command_suggestions.h"  // parseArguments
#include "utils/ecma_regex.h"
#include "utils/prompt_shell_execution.h"
#include "utils/text.h"

namespace tl {

namespace {

bool argIsWordChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool argIsDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// An index outside the words yields an empty string, so with the words a and b, "$1" gives b and
// "$2" vanishes from plain text.
QString wordAt(const QStringList &words, qsizetype index) {
    return index >= 0 && index < words.size() ? words.at(index) : QString();
}

/// Replaces every match of `pattern` with the value `valueOf` gives for it, literally.
QString replaceMatches(const QString &text, const EcmaRegex &pattern,
                       const std::function<QString(const QRegularExpressionMatch &)> &valueOf) {
    // The pieces are joined by hand because QString's regex replace would read "\1" in a value as
    // a back-reference.
    QString out;
    qsizetype last = 0;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += valueOf(m);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

/// One argument reference found at a "$" of the text: how long it is and what it stands for.
struct ArgReference {
    qsizetype length = 0;
    QString value;
};

/// The reference starting at `at` (a "$"), tried in the order the plain substitution uses.
std::optional<ArgReference> referenceAt(const QString &text, qsizetype at, const QStringList &words, const QString &args,
                                        const QStringList &names) {
    const qsizetype start = at + 1;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString &name = names.at(i);
        // An empty name would match at every "$", so it is skipped but keeps its index, which ties
        // names to words by position.
        if (name.isEmpty() || !QStringView(text).mid(start).startsWith(name)) continue;
        const qsizetype end = start + name.size();
        // A longer word or an index is not this name. With the names file and files, "$files"
        // fails here for file, because "s" follows, and then matches files.
        if (end < text.size() && (text.at(end) == u'[' || argIsWordChar(text.at(end)))) continue;
        return ArgReference{1 + name.size(), wordAt(words, i)};
    }
    static const QString kArguments = QStringLiteral("ARGUMENTS");
    const bool isArguments = QStringView(text).mid(start).startsWith(kArguments);
    if (isArguments) {
        qsizetype p = start + kArguments.size();
        if (p < text.size() && text.at(p) == u'[') {
            qsizetype q = p + 1;
            while (q < text.size() && argIsDigit(text.at(q))) ++q;
            // At least one digit and a closing bracket are required. For "$ARGUMENTS[1]" at 0, p
            // is 10 and q is 12, giving length 13 and the second word. "$ARGUMENTS[x]" falls
            // through to the bare form below, and "[x]" stays in the text.
            if (q > p + 1 && q < text.size() && text.at(q) == u']')
                return ArgReference{q + 1 - at, wordAt(words, text.mid(p + 1, q - p - 1).toLongLong())};
        }
    }
    if (start < text.size() && argIsDigit(text.at(start))) {
        qsizetype q = start;
        while (q < text.size() && argIsDigit(text.at(q))) ++q;
        if (!(q < text.size() && argIsWordChar(text.at(q))))
            return ArgReference{q - at, wordAt(words, text.mid(start, q - start).toLongLong())};
    }
    // Comes last so that an indexed form is not cut short. The whole argument text is one value,
    // so an unquoted "$ARGUMENTS" with the text a b becomes the single word 'a b' in a snippet.
    if (isArguments) return ArgReference{1 + kArguments.size(), args};
    return std::nullopt;
}

// ---- Quoting contexts of a snippet ----------------------------------------------------------

enum class QuoteContext { unquoted, single, doubleQuoted, ansiC, heredoc, heredocQuoted };

// Escapes a value for the context that the surrounding text has opened and ends in that same
// context, so that the text after the reference keeps its meaning.
QString bashQuoteFor(QuoteContext context, const QString &value) {
    QString out;
    switch (context) {
    case QuoteContext::unquoted:
        out = value;
        out.replace(u'\'', QStringLiteral("'\\''"));
        return u'\'' + out + u'\'';
    case QuoteContext::single:
        // Close the quote, an escaped quote, reopen: the value stays inside the same word.
        out = value;
        out.replace(u'\'', QStringLiteral("'\\''"));
        return out;
    case QuoteContext::doubleQuoted:
        // Leave the double quotes for a single-quoted piece of the same word, then re-enter
        // them. Even inside a command substitution this yields only literal text.
        out = value;
        out.replace(u'\'', QStringLiteral("'\\''"));
        // Inside "$1" the value it's gives ""'it'\''s'"", which bash joins into one word.
        return QStringLiteral("\"'") + out + QStringLiteral("'\"");
    case QuoteContext::ansiC:
        out = value;
        // Backslashes go first; in the other order the one added before a quote would be doubled
        // and the quote would close the string.
        out.replace(u'\\', QStringLiteral("\\\\"));
        out.replace(u'\'', QStringLiteral("\\'"));
        return out;
    case QuoteContext::heredoc:
    case QuoteContext::heredocQuoted:
        // A here-document ends at a line equal to its delimiter, and a value with a line break
        // could bring such a line of its own. Escaping cannot prevent that, so the value is
        // refused.
        if (value.contains(u'\n') || value.contains(u'\r'))
            throw PromptShellCommandError(
                QStringLiteral("An argument with a line break cannot be placed inside a here-document of a shell command"));
        if (context == QuoteContext::heredocQuoted) return value;
        for (const QChar c : value) {
            // These three characters keep a special meaning in an expanding here-document; a$b
            // becomes a\$b. Quotes are ordinary there and stay bare.
            if (c == u'\\' || c == u'$' || c == u'`') out += u'\\';
            out += c;
        }
        return out;
    }
    return value;
}

QString powershellQuoteFor(QuoteContext context, const QString &value) {
    QString out = value;
    if (context == QuoteContext::doubleQuoted) {
        out.clear();
        for (const QChar c : value) {
            // In a double-quoted PowerShell string the backtick is the escape character, so it is
            // escaped itself along with "$" and the closing quote: a$b becomes a`$b.
            if (c == u'`' || c == u'$' || c == u'"') out += u'`';
            out += c;
        }
        return out;
    }
    out.replace(u'\'', QStringLiteral("''"));
    return context == QuoteContext::single ? out : u'\'' + out + u'\'';
}

/// Walks a bash snippet and reports the quoting context at each position. Command
/// substitutions ("$(…)" and backquotes) open a fresh context of their own, also inside
/// double quotes.
class BashContextScanner {
public:
    explicit BashContextScanner(const QString &text) : _text(text) { _frames.push_back({QuoteContext::unquoted, u' ', 0}); }

    QuoteContext contextAt() const { return _frames.back().context; }

    /// Advances over the character at `i` (the caller moves on to i + result).
    qsizetype step(qsizetype i) {
        const QChar c = _text.at(i);
        const QChar next = i + 1 < _text.size() ? _text.at(i + 1) : QChar();
        // Refers into _frames, so a branch that pushes or pops a frame must return without using
        // it again.
        Frame &top = _frames.back();
        switch (top.context) {
        case QuoteContext::unquoted:
            if (c == u'\\') return 2;
            if (c == u'$' && next == u'(') {
                _frames.push_back({QuoteContext::unquoted, u')', 1});
                return 2;
            }
            if (c == u'`') {
                if (top.closer == u'`') _frames.pop_back();
                else _frames.push_back({QuoteContext::unquoted, u'`', 0});
                return 1;
            }
            // Plain parentheses inside "$(" are counted so that only the matching one ends it: in
            // "$(a (b) c)" the depth runs 1, 2, 1, 0.
            if (top.closer == u')') {
                if (c == u'(') ++top.depth;
                if (c == u')' && --top.depth == 0) {
                    _frames.pop_back();
                    return 1;
                }
            }
            if (c == u'\'') top.context = QuoteContext::single;
            else if (c == u'"') top.context = QuoteContext::doubleQuoted;
            else if (c == u'$' && next == u'\'') {
                top.context = QuoteContext::ansiC;
                return 2;
            } else if (c == u'<' && next == u'<' && !(i + 2 < _text.size() && _text.at(i + 2) == u'<')) {
                return 2 + readHeredocDelimiter(i + 2);
            } else if (c == u'\n') {
                startPendingHeredoc();
            }
            return 1;
        case QuoteContext::single:
            if (c == u'\'') top.context = QuoteContext::unquoted;
            return 1;
        case QuoteContext::ansiC:
            if (c == u'\\') return 2;
            if (c == u'\'') top.context = QuoteContext::unquoted;
            return 1;
        case QuoteContext::doubleQuoted:
            if (c == u'\\') return 2;
            if (c == u'"') top.context = QuoteContext::unquoted;
            else if (c == u'$' && next == u'(') {
                _frames.push_back({QuoteContext::unquoted, u')', 1});
                return 2;
            } else if (c == u'`') {
                _frames.push_back({QuoteContext::unquoted, u'`', 0});
            }
            return 1;
        case QuoteContext::heredoc:
        case QuoteContext::heredocQuoted:
            if (c == u'\\' && top.context == QuoteContext::heredoc && next != u'\n') return 2;
            if (c == u'\n') {
                const qsizetype lineStart = i + 1;
                qsizetype lineEnd = _text.indexOf(u'\n', lineStart);
                if (lineEnd < 0) lineEnd = _text.size();
                QString line = _text.mid(lineStart, lineEnd - lineStart);
                if (_stripTabs)
                    while (line.startsWith(u'\t')) line.remove(0, 1);
                if (line == _delimiter) {
                    top.context = QuoteContext::unquoted;
                    // For "\nEOF\n" at i = 0 the line ends at 4, so 4 is returned and the caller
                    // lands on the second newline. That newline can then start the next queued
                    // here-document.
                    return lineEnd - i;  // the newline after the delimiter is read as unquoted
                }
            }
            return 1;
        }
        return 1;
    }

private:
    // Reads the delimiter word after "<<" and queues it, returning the number of characters
    // consumed. Quoting any part of the word, as in 'EOF' or \EOF, turns expansion off for the
    // body, while the queued word holds no quotes because the closing line has none.
    qsizetype readHeredocDelimiter(qsizetype from) {
        qsizetype p = from;
        bool strip = false;
        if (p < _text.size() && _text.at(p) == u'-') {
            strip = true;
            ++p;
        }
        while (p < _text.size() && (_text.at(p) == u' ' || _text.at(p) == u'\t')) ++p;
        QString word;
        bool quoted = false;
        while (p < _text.size()) {
            const QChar c = _text.at(p);
            if (c == u'\'' || c == u'"') {
                quoted = true;
                const qsizetype close = _text.indexOf(c, p + 1);
                if (close < 0) break;
                word += _text.mid(p + 1, close - p - 1);
                p = close + 1;
                continue;
            }
            if (c == u'\\' && p + 1 < _text.size()) {
                quoted = true;
                word += _text.at(p + 1);
                p += 2;
                continue;
            }
            if (c.isSpace() || c == u';' || c == u'&' || c == u'|' || c == u'<' || c == u'>' || c == u'(' || c == u')') break;
            word += c;
            ++p;
        }
        if (!word.isEmpty()) _pending.push_back({word, quoted, strip});
        return p - from;
    }

    // The body starts only after the line break that ends the operator's line. With "<<A <<B" the
    // bodies follow in that order, so the queue is taken from the front, one at each unquoted
    // newline.
    void startPendingHeredoc() {
        if (_pending.empty()) return;
        const Pending first = _pending.front();
        _pending.erase(_pending.begin());
        _delimiter = first.word;
        _stripTabs = first.stripTabs;
        _frames.back().context = first.quoted ? QuoteContext::heredocQuoted : QuoteContext::heredoc;
    }

    struct Frame {
        QuoteContext context;
        QChar closer;  // ')' for "$(", '`' for a backquote, ' ' for the top level
        int depth;
    };
    struct Pending {
        QString word;
        bool quoted = false;
        bool stripTabs = false;
    };
    const QString &_text;
    std::vector<Frame> _frames;
    std::vector<Pending> _pending;
    QString _delimiter;
    bool _stripTabs = false;
};

}  // namespace

QString substituteArguments(const QString &body, const QString &args, const QStringList &argumentNames) {
    QString text = substituteArgumentReferences(body, args, argumentNames);
    // An unchanged text is taken as a body without references: "Check it" with the arguments a b
    // gains a last line "ARGUMENTS: a b".
    if (text == body && !args.isEmpty()) text += QStringLiteral("\n\nARGUMENTS: ") + args;
    return text;
}

QString substituteArgumentReferences(const QString &body, const QString &args, const QStringList &argumentNames) {
    const QStringList words = parseArguments(args);
    QString text = body;
    for (qsizetype i = 0; i < argumentNames.size(); ++i) {
        const QString &name = argumentNames.at(i);
        if (name.isEmpty()) continue;
        // The name is escaped because it may hold regex characters. The lookahead keeps "$file"
        // from matching the start of "$files" or "$file[0]".
        const EcmaRegex named(QStringLiteral("\\$") + QRegularExpression::escape(name) + QStringLiteral("(?![\\[\\w])"));
        const QString value = wordAt(words, i);
        text = replaceMatches(text, named, [&](const QRegularExpressionMatch &) { return value; });
    }
    // Must run before the bare "$ARGUMENTS" below, which would otherwise take the front of
    // "$ARGUMENTS[0]" and leave "[0]" behind.
    static const EcmaRegex indexed(QStringLiteral("\\$ARGUMENTS\\[(\\d+)\\]"));
    text = replaceMatches(text, indexed, [&](const QRegularExpressionMatch &m) { return wordAt(words, m.captured(1).toLongLong()); });
    static const EcmaRegex positional(QStringLiteral("\\$(\\d+)(?!\\w)"));
    text = replaceMatches(text, positional, [&](const QRegularExpressionMatch &m) { return wordAt(words, m.captured(1).toLongLong()); });
    text.replace(QStringLiteral("$ARGUMENTS"), args);
    return text;
}

QString substituteArgumentsInSnippet(const QString &snippet, const QString &args, const QStringList &argumentNames,
                                     SnippetShell shell) {
    const QStringList words = parseArguments(args);
    QString out;
    if (shell == SnippetShell::powershell) {
        QuoteContext context = QuoteContext::unquoted;
        for (qsizetype i = 0; i < snippet.size();) {
            const QChar c = snippet.at(i);
            if (c == u'$') {
                if (auto ref = referenceAt(snippet, i, words, args, argumentNames)) {
                    out += powershellQuoteFor(context, ref->value);
                    i += ref->length;
                    continue;
                }
            }
            // A backtick escapes the next character, so both are copied unread and "`$1" is not
            // filled. Within single quotes it is an ordinary character.
            if (c == u'`' && context != QuoteContext::single && i + 1 < snippet.size()) {
                out += snippet.mid(i, 2);
                i += 2;
                continue;
            }
            if (c == u'\'' && context != QuoteContext::doubleQuoted)
                context = context == QuoteContext::single ? QuoteContext::unquoted : QuoteContext::single;
            else if (c == u'"' && context != QuoteContext::single)
                context = context == QuoteContext::doubleQuoted ? QuoteContext::unquoted : QuoteContext::doubleQuoted;
            out += c;
            ++i;
        }
        return out;
    }

    BashContextScanner scanner(snippet);
    for (qsizetype i = 0; i < snippet.size();) {
        if (snippet.at(i) == u'$') {
            const QuoteContext context = scanner.contextAt();
            // "$'" opens ANSI-C quoting rather than naming an argument.
            const bool opensAnsi = context == QuoteContext::unquoted && i + 1 < snippet.size() && snippet.at(i + 1) == u'\'';
            if (!opensAnsi) {
                if (auto ref = referenceAt(snippet, i, words, args, argumentNames)) {
                    out += bashQuoteFor(context, ref->value);
                    i += ref->length;
                    continue;
                }
            }
        }
        // An escape at the very end asks for two characters where one is left; the limit keeps the
        // copy and the index inside the snippet. An unquoted "\$1" passes here with its first two
        // characters as a pair, so its "$" is not tested as a reference.
        const qsizetype advance = std::min<qsizetype>(scanner.step(i), snippet.size() - i);
        out += snippet.mid(i, advance);
        i += advance;
    }
    return out;
}

}  // namespace tl

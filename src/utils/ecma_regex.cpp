/*
 * Rewrites a pattern in one left-to-right pass, compiles the result with QRegularExpression and
 * runs the matching on that compiled form. The pass copies ordinary characters as they are and
 * replaces the constructs whose meaning differs between the two dialects, remembering only whether
 * it is inside a character class. Both pattern constructors end in the same translation. A pattern
 * that fails to compile raises no exception here; it shows up as an invalid expression, which test
 * and replaceAll check for themselves.
 */
#include "utils/ecma_regex.h"

#include <algorithm>

namespace tl {
namespace {
// The members of ECMAScript's \s, as PCRE2 class items.
const QString kSpaceItems = QStringLiteral(
    "\\t\\n\\x0B\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
// Bare class items without brackets, so the same text can go into a positive class, a negated one
// or a lookaround.
const QString kLineTerminators = QStringLiteral("\\n\\r\\x{2028}\\x{2029}");

bool isHex(QChar c) { return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'); }
}  // namespace

QString EcmaRegex::translate(const QString &p, Flags flags) {
    QString out;
    out.reserve(p.size() * 2);
    bool inClass = false;
    const qsizetype n = p.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = p.at(i);
        // Escapes are taken as pairs before anything else, so the second character of \], \[ or \$
        // is never read as syntax. A lone backslash at the end of the pattern fails the bound
        // check and is copied as it is.
        if (c == u'\\' && i + 1 < n) {
            const QChar e = p.at(i + 1);
            if (e == u's' || e == u'S') {
                if (inClass) {
                    // A negated \S inside a class has no item form; approximate with PCRE's own.
                    out += (e == u's') ? kSpaceItems : QStringLiteral("\\S");
                } else {
                    // Outside a class the items need brackets of their own; inside one they join
                    // the class already open, so [\s,] becomes a single class.
                    out += (e == u's') ? (u'[' + kSpaceItems + u']') : (QStringLiteral("[^") + kSpaceItems + u']');
                }
                ++i;
                continue;
            }
            if (e == u'u') {
                // \uXXXX and \u{...} become PCRE's \x{...}
                if (i + 2 < n && p.at(i + 2) == u'{') {
                    const qsizetype close = p.indexOf(u'}', i + 3);
                    if (close > 0) {
                        out += QStringLiteral("\\x{") + p.mid(i + 3, close - i - 3) + u'}';
                        i = close;
                        continue;
                    }
                }
                const QString hex = p.mid(i + 2, 4);
                if (hex.size() == 4 && std::all_of(hex.begin(), hex.end(), isHex)) {
                    out += QStringLiteral("\\x{") + hex + u'}';
                    i += 5;
                    continue;
                }
            }
            out += c;
            out += e;
            ++i;
            continue;
        }
        if (inClass) {
            if (c == u']') inClass = false;
            out += c;
            continue;
        }
        if (c == u'[') {
            // "[^]" is any character and "[]" is nothing in ECMAScript; PCRE reads both differently.
            if (p.mid(i, 3) == QStringLiteral("[^]")) {
                out += QStringLiteral("[\\s\\S]");
                i += 2;
                continue;
            }
            if (p.mid(i, 2) == QStringLiteral("[]")) {
                // An empty negative lookahead fails at every position, as a class with no members
                // must.
                out += QStringLiteral("(?!)");
                i += 1;
                continue;
            }
            inClass = true;
            out += c;
            // A "]" right after "[" or "[^" closes the class in ECMAScript but is literal in PCRE;
            // the two empty forms were handled above, so here it can only be literal text after ^.
            if (i + 1 < n && p.at(i + 1) == u'^') {
                out += u'^';
                ++i;
            }
            continue;
        }
        if (c == u'$') {
            out += flags.multiline ? (QStringLiteral("(?=[") + kLineTerminators + QStringLiteral("]|\\z)"))
                                   : QStringLiteral("\\z");
            continue;
        }
        if (c == u'^') {
            out += flags.multiline ? (QStringLiteral("(?:(?<=[") + kLineTerminators + QStringLiteral("])|\\A)"))
                                   : QStringLiteral("\\A");
            continue;
        }
        if (c == u'.') {
            out += flags.dotAll ? QStringLiteral("[\\s\\S]") : (QStringLiteral("[^") + kLineTerminators + u']');
            continue;
        }
        out += c;
    }
    return out;
}

EcmaRegex::EcmaRegex(const QString &pattern, Flags flags) : _source(pattern) {
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (flags.ignoreCase) options |= QRegularExpression::CaseInsensitiveOption;
    _re = QRegularExpression(translate(pattern, flags), options);
}

static EcmaRegex::Flags flagsFromLetters(const QString &letters) {
    EcmaRegex::Flags f;
    f.ignoreCase = letters.contains(u'i');
    f.multiline = letters.contains(u'm');
    f.dotAll = letters.contains(u's');
    return f;
}

EcmaRegex::EcmaRegex(const QString &pattern, const QString &flagLetters)
    : EcmaRegex(pattern, flagsFromLetters(flagLetters)) {}

bool EcmaRegex::test(const QString &text) const { return _re.isValid() && _re.match(text).hasMatch(); }

QRegularExpressionMatch EcmaRegex::match(const QString &text, qsizetype offset) const {
    return _re.match(text, offset);
}

QRegularExpressionMatchIterator EcmaRegex::globalMatch(const QString &text) const { return _re.globalMatch(text); }

// Copies the text between matches and puts the replacement in place of each match: replacing \d by
// # in "a1b2" adds "a#", then "b#", then an empty tail. With an invalid pattern the text comes
// back unchanged.
QString EcmaRegex::replaceAll(const QString &text, const QString &replacement) const {
    if (!_re.isValid()) return text;
    QString out;
    qsizetype last = 0;
    auto it = _re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += replacement;
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

}  // namespace tl

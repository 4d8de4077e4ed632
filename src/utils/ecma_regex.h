#pragma once
// Regular expressions with ECMAScript semantics on top of QRegularExpression (PCRE2).
//
// Patterns in this system are written for ECMAScript, whose rules differ from PCRE's in ways
// that matter for security checks: "$" matches only at the very end of the input (PCRE also
// matches before a final "\n", so "^pwd$" would accept "pwd\n"), "\s" includes NBSP, U+FEFF and
// the line terminators, and "." stops at "\r", U+2028 and U+2029 as well as "\n". All pattern
// code in the project goes through this class.
#include <QRegularExpression>
#include <QString>

#include "utils/text.h"  // isEcmaWhitespace, ecmaTrim

namespace tl {

struct EcmaRegexFlags {
    bool ignoreCase = false;  // "i"
    bool multiline = false;   // "m": ^ and $ also match at line terminators
    bool dotAll = false;      // "s": "." matches line terminators too
};

class EcmaRegex {
public:
    using Flags = EcmaRegexFlags;

    EcmaRegex() = default;
    explicit EcmaRegex(const QString &pattern, Flags flags = Flags());
    /// Flags given as ECMAScript letters ("i", "m", "s", "g" and "u" accepted; "g"/"u" ignored).
    EcmaRegex(const QString &pattern, const QString &flagLetters);

    bool isValid() const { return _re.isValid(); }
    QString errorString() const { return _re.errorString(); }
    QString pattern() const { return _source; }
    /// The PCRE2 pattern the ECMAScript one was translated to.
    QString translated() const { return _re.pattern(); }

    /// Whether the pattern matches anywhere in `text` (RegExp.prototype.test).
    bool test(const QString &text) const;
    QRegularExpressionMatch match(const QString &text, qsizetype offset = 0) const;
    QRegularExpressionMatchIterator globalMatch(const QString &text) const;
    /// Replaces every match with `replacement` taken literally.
    QString replaceAll(const QString &text, const QString &replacement) const;

    const QRegularExpression &qt() const { return _re; }

    /// Translates an ECMAScript pattern into an equivalent PCRE2 one.
    static QString translate(const QString &pattern, Flags flags);

private:
    QString _source;
    QRegularExpression _re;
};

}  // namespace tl

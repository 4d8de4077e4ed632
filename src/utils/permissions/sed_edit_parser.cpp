/*
 * Matches a command text against one narrow shape of in-place sed call and returns the file word
 * or nullopt. The shell tokenizer splits the text after sed, one loop sorts the words into
 * in-place flag, expression and file, and a second loop walks the expression to find its
 * delimiters and flags. A word that fits no role ends the parse at once.
 */
#include "utils/permissions/sed_edit_parser.h"

#include <QStringList>

#include "utils/bash/shell_tokens.h"
#include "utils/ecma_regex.h"

namespace tl {

std::optional<SedEditInfo> parseSedEditCommand(const QString &command) {
    static const EcmaRegex sedStart(QStringLiteral(R"(^\s*sed\s+)"));
    static const EcmaRegex flagsRe(QStringLiteral("^[gpimIM1-9]*$"));
    const QString trimmed = command.trimmed();
    const QRegularExpressionMatch start = sedStart.match(trimmed);
    if (!start.hasMatch()) return std::nullopt;
    const QString rest = trimmed.mid(start.capturedEnd());

    QStringList words;
    try {
        for (const ShellToken &t : tokenizeShell(rest)) {
            // A glob may stand for several files, so there is no single path to report.
            if (std::holds_alternative<ShellGlob>(t)) return std::nullopt;
            if (const ShellWord *w = std::get_if<ShellWord>(&t)) words.append(w->text);
        }
    } catch (const ShellParseException &) {
        return std::nullopt;
    }

    QString expression, file;
    bool inPlace = false;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &w = words.at(i);
        if (w == QLatin1String("-i") || w == QLatin1String("--in-place")) {
            inPlace = true;
            if (i + 1 < words.size()) {
                const QString &n = words.at(i + 1);
                // A separate backup suffix is consumed only when it is empty or starts with a dot:
                // in "-i '' s/a/b/ f" the empty word is skipped, while in "-i s/a/b/ f" the next
                // word stays and becomes the expression.
                if (!n.startsWith(QLatin1Char('-')) && (n.isEmpty() || n.startsWith(QLatin1Char('.')))) ++i;
            }
        } else if (w.startsWith(QLatin1String("-i"))) {
            inPlace = true;
        } else if (w == QLatin1String("-E") || w == QLatin1String("-r") || w == QLatin1String("--regexp-extended")) {
            continue;
        } else if (w == QLatin1String("-e") || w == QLatin1String("--expression")) {
            if (i + 1 >= words.size() || !expression.isEmpty()) return std::nullopt;
            expression = words.at(++i);
        } else if (w.startsWith(QLatin1String("--expression="))) {
            if (!expression.isEmpty()) return std::nullopt;
            expression = w.mid(13);
        } else if (w.startsWith(QLatin1Char('-'))) {
            return std::nullopt;  // any other option (-n, -s, -f …) is not a plain edit
        } else if (expression.isEmpty()) {
            expression = w;
        } else if (file.isEmpty()) {
            file = w;
        } else {
            return std::nullopt;
        }
    }
    if (!inPlace || expression.isEmpty() || file.isEmpty()) return std::nullopt;
    if (!expression.startsWith(QLatin1String("s/"))) return std::nullopt;

    int closed = 0;
    QString flags;
    // For s/a\/b/c/g the body is a\/b/c/g: the escaped slash is skipped, the next two raise closed
    // to 2, and g lands in flags.
    const QString body = expression.mid(2);
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body.at(i);
        if (c == QLatin1Char('\\')) {
            // Keeping the escape makes flagsRe reject it; dropped, s/a/b/\w would look like a
            // substitution without flags.
            if (closed == 2) flags += body.mid(i, 2);
            ++i;  // the escaped character belongs to the current part
            continue;
        }
        if (c == QLatin1Char('/')) {
            if (++closed > 2) return std::nullopt;
            continue;
        }
        if (closed == 2) flags += c;
    }
    if (closed != 2 || !flagsRe.test(flags)) return std::nullopt;
    return SedEditInfo{file};
}

}  // namespace tl

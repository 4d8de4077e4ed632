/*
 * Judges a finished shell command by its exit code and shortens long output.
 * interpretCommandResult splits the command line with splitSegments, takes the first word of the
 * last segment and picks a rule by that name, because some tools use exit code 1 for an ordinary
 * answer. Other commands, and lines with an open quote, get defaultSemantic, where any code but 0
 * is an error. clipShellOutput works on its own and shares no state with the rest.
 */
#include "utils/shell/command_semantics.h"

#include "utils/ecma_regex.h"

#include <QStringList>

#include <functional>

namespace tl {

namespace {

// The segments of a command between the control operators "&&", "||", ";", "&", "|" and "|&"
// outside quotes and parentheses; none when a quote is left open.
std::optional<QStringList> splitSegments(const QString &command) {
    QStringList segments;
    QString current;
    int depth = 0;
    // Drops blank segments, so a trailing operator adds nothing: "grep x f ;" still ends with the
    // grep segment.
    auto flush = [&] {
        const QString trimmed = current.trimmed();
        if (!trimmed.isEmpty()) segments << trimmed;
        current.clear();
    };
    const qsizetype n = command.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = command.at(i);
        const QChar next = i + 1 < n ? command.at(i + 1) : QChar();
        // An escaped character is copied along with its backslash and never seen as an operator.
        // That keeps "find . -exec rm {} \;" in one segment, with find as its first word.
        if (c == u'\\') {
            current += c;
            if (i + 1 < n) current += command.at(++i);
            continue;
        }
        // Single quotes know no escapes, so the next quote ends the text. Quoted text is skipped
        // before parentheses are counted, so a bracket inside quotes does not change the depth.
        if (c == u'\'') {
            const qsizetype end = command.indexOf(u'\'', i + 1);
            if (end < 0) return std::nullopt;
            current += command.mid(i, end - i + 1);
            i = end;
            continue;
        }
        if (c == u'"') {
            qsizetype j = i + 1;
            for (; j < n; ++j) {
                if (command.at(j) == u'\\') {
                    ++j;
                    continue;
                }
                if (command.at(j) == u'"') break;
            }
            // The test must be >= and not ==, because a backslash as the last character moves j
            // past n.
            if (j >= n) return std::nullopt;
            current += command.mid(i, j - i + 1);
            i = j;
            continue;
        }
        // The closing parenthesis that brings the depth back to 0 falls through and is copied as
        // an ordinary character. "(a | b) && grep x" gives "(a | b)" and "grep x". A parenthesis
        // that is never closed keeps the rest in one segment and is no failure.
        if (c == u'(') ++depth;
        if (c == u')' && depth > 0) --depth;
        if (depth > 0) {
            current += c;
            continue;
        }
        // Redirections and case terminators that contain operator characters do not split.
        static const QStringList kept = {QStringLiteral(";;"), QStringLiteral(";&"), QStringLiteral("&>>"), QStringLiteral(">&"),
                                         QStringLiteral("<&"),  QStringLiteral(">|"), QStringLiteral("&>")};
        bool skipped = false;
        // Must run before the operator tests below. In "grep x f 2>&1" the ">&" is copied whole;
        // otherwise the "&" would split the line and leave "1" as the last segment.
        for (const QString &op : kept) {
            if (command.mid(i, op.size()) == op) {
                current += op;
                i += op.size() - 1;
                skipped = true;
                break;
            }
        }
        if (skipped) continue;
        if ((c == u'&' && next == u'&') || (c == u'|' && next == u'|') || (c == u'|' && next == u'&')) {
            flush();
            ++i;
            continue;
        }
        if (c == u';' || c == u'&' || c == u'|') {
            flush();
            continue;
        }
        current += c;
    }
    flush();
    return segments;
}

// Takes the word as typed: quotes, paths and leading assignments are not resolved, so
// "/usr/bin/grep" does not match the name grep and gets the default rule.
QString firstWord(const QString &segment) {
    static const EcmaRegex whitespace(QStringLiteral("\\s+"));
    const QStringList words = segment.trimmed().split(whitespace.qt(), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString() : words.first();
}

QString failed(int code) { return QStringLiteral("Command failed with exit code ") + QString::number(code); }

// For tools where 1 is an answer and 2 or more a real failure: grep with 1 gives the note without
// an error, and with 2 gives "Command failed with exit code 2".
CommandInterpretation withOneMeaning(int code, const QString &meaningOfOne) {
    if (code >= 2) return CommandInterpretation::error(failed(code));
    if (code == 1) return CommandInterpretation::info(meaningOfOne);
    return CommandInterpretation::success();
}

CommandInterpretation defaultSemantic(int code) {
    return code == 0 ? CommandInterpretation::success() : CommandInterpretation::error(failed(code));
}

}  // namespace

const CommandInterpretation &CommandInterpretation::success() {
    static const CommandInterpretation value{false, std::nullopt};
    return value;
}

CommandInterpretation interpretCommandResult(const QString &command, int exitCode, const QString &, const QString &) {
    const auto segments = splitSegments(command);
    // The command has run; a quote that cannot be split afterwards must not turn its outcome
    // into a failure, so such a command takes the default rule.
    if (!segments) return defaultSemantic(exitCode);
    // The last segment decides because its exit code is normally the one the shell returns: "cat f
    // | grep x" with code 1 reads as no matches. With no segments, as for an empty command, the
    // raw text is used and ends at the default rule.
    const QString base = firstWord(segments->isEmpty() ? command : segments->last());
    static const QStringList grepFamily = {QStringLiteral("grep"), QStringLiteral("egrep"), QStringLiteral("fgrep"),
                                           QStringLiteral("rg"),   QStringLiteral("ag"),    QStringLiteral("ack")};
    if (grepFamily.contains(base)) return withOneMeaning(exitCode, QStringLiteral("No matches found"));
    if (base == QStringLiteral("find")) return withOneMeaning(exitCode, QStringLiteral("Some directories were inaccessible"));
    if (base == QStringLiteral("diff")) return withOneMeaning(exitCode, QStringLiteral("Files differ"));
    if (base == QStringLiteral("test") || base == QStringLiteral("[")) return withOneMeaning(exitCode, QStringLiteral("Condition is false"));
    return defaultSemantic(exitCode);
}

QString clipShellOutput(const QString &text, qsizetype cap) {
    if (text.size() <= cap) return text;
    // The notice comes on top of the cap, so the result is longer than cap: 10 units with a cap of
    // 4 give the first 4 and a notice that says 6.
    return text.left(cap) + QStringLiteral("\n[truncated ") + QString::number(text.size() - cap) + QStringLiteral(" bytes]");
}

}  // namespace tl

/*
 * Turns a command line and its exit code into success, information or an error. The line is first
 * reduced to the bare name of its last command. That name selects the rule by which the code is
 * read, and names without a rule of their own count 0 as success and the rest as failure.
 */
#include "utils/shell/powershell_command_semantics.h"

#include "utils/ecma_regex.h"

#include <QStringList>

namespace tl {

namespace {

// For cd src; & "C:\tools\RG.exe" foo the last piece is kept, the call operator removed and the
// first word taken; without quotes, folder and extension it becomes rg.
QString baseCommand(const QString &command) {
    // Quotes are not considered: a ";" inside a quoted argument still splits.
    QStringList pieces;
    static const EcmaRegex separators(QStringLiteral("[;|]"));
    for (const QString &piece : command.split(separators.qt())) {
        if (!piece.trimmed().isEmpty()) pieces << piece;
    }
    // Blank pieces were skipped, so a trailing ";" does not hide the command before it.
    QString text = (pieces.isEmpty() ? command : pieces.last()).trimmed();
    static const EcmaRegex callOperator(QStringLiteral("^[&.]\\s+"));
    static const EcmaRegex whitespace(QStringLiteral("\\s+"));
    text.remove(callOperator.qt());
    const QStringList words = text.split(whitespace.qt(), Qt::SkipEmptyParts);
    QString word = words.isEmpty() ? QString() : words.first();
    if (word.startsWith(u'"') || word.startsWith(u'\'')) word.remove(0, 1);
    if (word.endsWith(u'"') || word.endsWith(u'\'')) word.chop(1);
    const qsizetype slash = std::max(word.lastIndexOf(u'\\'), word.lastIndexOf(u'/'));
    if (slash >= 0) word = word.mid(slash + 1);
    word = word.toLower();
    if (word.endsWith(QStringLiteral(".exe"))) word.chop(4);
    return word;
}

QString failed(int code) { return QStringLiteral("Command failed with exit code ") + QString::number(code); }

}  // namespace

CommandInterpretation interpretPowerShellCommandResult(const QString &command, int exitCode) {
    const QString base = baseCommand(command);
    if (base == QStringLiteral("grep") || base == QStringLiteral("rg") || base == QStringLiteral("findstr")) {
        if (exitCode >= 2) return CommandInterpretation::error(failed(exitCode));
        if (exitCode == 1) return CommandInterpretation::info(QStringLiteral("No matches found"));
        return CommandInterpretation::success();
    }
    if (base == QStringLiteral("robocopy")) {
        // Codes below 8 are not failures, and an odd one has the bit for copied files set: 3
        // reports copied files, 2 only completion, 9 an error.
        if (exitCode >= 8) return CommandInterpretation::error(failed(exitCode));
        if (exitCode == 0) return CommandInterpretation::info(QStringLiteral("No files copied (already in sync)"));
        if (exitCode % 2 != 0) return CommandInterpretation::info(QStringLiteral("Files copied successfully"));
        return CommandInterpretation::info(QStringLiteral("Robocopy completed (no errors)"));
    }
    return exitCode == 0 ? CommandInterpretation::success() : CommandInterpretation::error(failed(exitCode));
}

}  // namespace tl

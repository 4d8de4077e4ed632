/*
 * Has ripgrep print a whole file with its matches replaced, then writes the result back only if
 * the bytes differ. The original bytes are read before the child process starts, because the
 * byte-order mark, the final line end and the comparison are all judged against them. The
 * replacement text is first translated into ripgrep's own syntax. Standard output and error are
 * gathered while the process runs and drained once more after it ends, and only then is the exit
 * code turned into a result.
 */
#include "services/search/ripgrep_text_replace.h"

#include <QFile>
#include <QProcess>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "utils/atomic_file.h"
#include "utils/shell/process_environment.h"

namespace tl {

// Ripgrep expands "$" in the replacement even when the pattern is a fixed string, so literal mode
// must double it: "$5" is passed as "$$5" and comes out as "$5".
QString RipgrepTextReplace::expandReplacement(const QString &replacement, bool isRegex) {
    if (!isRegex) {
        QString out = replacement;
        out.replace(QLatin1Char('$'), QStringLiteral("$$"));
        return out;
    }
    auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    QString out;
    for (qsizetype i = 0; i < replacement.size();) {
        const QChar c = replacement[i];
        // At the last character this is a null QChar, so a trailing backslash or "$" is copied as
        // it stands.
        const QChar next = i + 1 < replacement.size() ? replacement[i + 1] : QChar();
        // A backslash reference takes one digit only: "\12" becomes "${1}2", group 1 followed by
        // the text "2".
        if (c == QLatin1Char('\\') && isDigit(next)) {
            out += QStringLiteral("${") + next + QLatin1Char('}');
            i += 2;
        } else if (c == QLatin1Char('\\') && next == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            i += 2;
        } else if (c == QLatin1Char('$') && isDigit(next)) {
            // A dollar reference takes the whole run of digits. The braces end the group name:
            // "$1a" becomes "${1}a", whereas ripgrep would read the bare form as a group called
            // "1a".
            qsizetype j = i + 1;
            while (j < replacement.size() && isDigit(replacement[j])) ++j;
            out += QStringLiteral("${") + replacement.mid(i + 1, j - i - 1) + QLatin1Char('}');
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool RipgrepTextReplace::_sameBytes(const QByteArray &a, const QByteArray &b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

QCoro::Task<ReplaceFileResult> RipgrepTextReplace::replaceFile(QString path, QString pattern, QString replacement, bool isRegex,
                                                               bool caseSensitive, bool wholeWord) const {
    QByteArray original;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) co_return ReplaceFileResult{path, ReplaceStatus::failed, file.errorString()};
        original = file.readAll();
    }
    // Ripgrep converts UTF-16 input to UTF-8 for searching, so writing its output back would
    // change the file's encoding.
    if (original.size() >= 2 && ((static_cast<uchar>(original[0]) == 0xFF && static_cast<uchar>(original[1]) == 0xFE) ||
                                 (static_cast<uchar>(original[0]) == 0xFE && static_cast<uchar>(original[1]) == 0xFF)))
        co_return ReplaceFileResult{path, ReplaceStatus::skipped, QStringLiteral("UTF-16 file")};
    const QByteArray bom("\xEF\xBB\xBF", 3);
    const bool hasBom = original.size() >= 3 && original.startsWith(bom);

    // With --passthru the lines without a match are printed too; without it the output would hold
    // only the matching lines, and writing it back would drop the rest of the file.
    QStringList args{QStringLiteral("--passthru"), QStringLiteral("--no-line-number"), QStringLiteral("--no-heading"),
                     QStringLiteral("--color"), QStringLiteral("never")};
    args << (caseSensitive ? QStringLiteral("-s") : QStringLiteral("-i"));
    if (wholeWord) args << QStringLiteral("-w");
    if (!isRegex) args << QStringLiteral("-F");
    args << QStringLiteral("-r") << expandReplacement(replacement, isRegex) << QStringLiteral("-e") << pattern << QStringLiteral("--")
         << path;
    EnvironmentMap env = applicationEnvironment();
    // The variable names a file of extra default arguments, which could change the very output
    // that is written back.
    env.merge(QStringLiteral("RIPGREP_CONFIG_PATH"), QString());
    QProcess process;
    process.setProcessEnvironment(env.toProcessEnvironment());
    QByteArray out;
    QByteArray err;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, [&] {
        const QByteArray chunk = process.readAllStandardError();
        // The chunk has been read either way, so the pipe keeps draining after the cap; only the
        // storing stops.
        if (err.size() < 8192) err += chunk;
    });
    process.start(_rgPath, args);
    auto starting = qCoro(process).waitForStarted();
    if (!co_await starting) co_return ReplaceFileResult{path, ReplaceStatus::failed, process.errorString()};
    // A short run can be over before this point. Its finished signal has then already been sent,
    // and waiting for it would never return.
    if (process.state() != QProcess::NotRunning) {
        auto finishing = qCoro(&process, &QProcess::finished);
        co_await finishing;
    }
    out += process.readAllStandardOutput();
    if (err.size() < 8192) err += process.readAllStandardError();
    // After a crash the exit code means nothing, so -1 sends it to the failure branch below.
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const QString errorText = QString::fromLatin1(err).trimmed();
    // Ripgrep exits with 1 when nothing matched and with 2 on an error.
    if (code == 1) co_return ReplaceFileResult{path, ReplaceStatus::unchanged, std::nullopt};
    if (code != 0)
        co_return ReplaceFileResult{path, ReplaceStatus::failed,
                                    errorText.isEmpty() ? QStringLiteral("ripgrep exited with ") + QString::number(code) : errorText};

    QByteArray updated = out;
    // Ripgrep ends the last printed line with a line feed even if the file has none: "a\nb" comes
    // back as "a\nb\n" and is cut to "a\nb" again.
    if (!original.isEmpty() && !original.endsWith('\n') && !updated.isEmpty() && updated.endsWith('\n')) updated.chop(1);
    if (hasBom && !updated.startsWith(bom)) updated.prepend(bom);
    // Matches replaced by the same text end here, which leaves the file untouched on disk.
    if (_sameBytes(updated, original)) co_return ReplaceFileResult{path, ReplaceStatus::unchanged, std::nullopt};
    // Written beside and renamed over the file, as the editor saves: a full disk leaves the
    // original whole rather than cut.
    QString writeError;
    if (!writeFileAtomic(path, updated, &writeError)) co_return ReplaceFileResult{path, ReplaceStatus::failed, writeError};
    co_return ReplaceFileResult{path, ReplaceStatus::replaced, std::nullopt};
}

}  // namespace tl

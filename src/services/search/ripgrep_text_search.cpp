/*
 * Turns the text of a "Where" field into targets and globs, and searches the targets one after
 * another with a ripgrep process each. Output is cut into lines, and each JSON event updates the
 * state of the current run until an "end" event sends that file's lines out through the session.
 * The session is shared by the caller and the search coroutine: cancel() sets a flag and kills the
 * process the coroutine has registered there. Totals run across all targets, so the result limit
 * covers the search as a whole. The summary is stored before the finished flag is set and the
 * signal sent, which done() relies on.
 */
#include "services/search/ripgrep_text_search.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cmath>

#include "utils/shell/process_environment.h"

namespace tl {

QString TextSearchTarget::toString() const {
    return QStringLiteral("TextSearchTarget(") + (isFile ? QStringLiteral("file") : QStringLiteral("dir")) + QStringLiteral(": ") +
           path + QLatin1Char(')');
}

QString ResultRange::toString() const {
    return QLatin1Char('[') + QString::number(startColumn) + QLatin1Char(',') + QString::number(endColumn) + QLatin1Char(')');
}

QString toRgGlob(const QString &token) {
    QString glob = token;
    glob.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Ripgrep matches a glob without a slash at every depth, so it needs no change.
    if (!glob.contains(QLatin1Char('/'))) return glob;
    if (glob.startsWith(QLatin1Char('*')) && !glob.startsWith(QLatin1String("**"))) glob.prepend(QLatin1Char('*'));
    if (glob.endsWith(QLatin1String("/*")) && !glob.endsWith(QLatin1String("**/*"))) glob = glob.left(glob.size() - 1) + QStringLiteral("**");
    return glob;
}

namespace {

// Finds an existing file or folder for a token. A relative one is tried against the project roots
// in order and the first hit wins; with no hit the caller takes the token for a glob.
std::optional<TextSearchTarget> _resolvePath(const QString &token, const QStringList &projectRoots) {
    QString path = token;
    if (path.startsWith(QLatin1Char('~'))) {
        QString rest = path.mid(1);
        // The slash has to go, because filePath returns an absolute argument unchanged: "/src"
        // would ignore the home folder, "src" is joined to it.
        if (rest.startsWith(QLatin1Char('/')) || rest.startsWith(QLatin1Char('\\'))) rest = rest.mid(1);
        path = QDir(qEnvironmentVariable("HOME")).filePath(rest);
    }
    QStringList candidates;
    if (QDir::isAbsolutePath(path)) candidates << path;
    else
        for (const QString &root : projectRoots) candidates << QDir(root).filePath(path);
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        if (!info.exists()) continue;
        return TextSearchTarget{QDir::cleanPath(candidate), !info.isDir()};
    }
    return std::nullopt;
}

}  // namespace

// Reads the comma-separated pieces in a fixed order of tests: a keyword in angle brackets, a "-"
// or "+" glob, an existing path, and last an include glob. With root /p holding a folder src,
// "src, -*.min.js, *.cpp" gives the target /p/src, the exclude glob "*.min.js" and the include
// glob "*.cpp".
FindScope parseFindWhere(const QString &where, const std::optional<QString> &currentFile, const QStringList &openFiles,
                         const QStringList &projectRoots) {
    FindScope scope;
    auto add = [&scope](TextSearchTarget target) {
        // Keeps the first of equal targets, so a file that is both open and current is searched
        // once and the order of entry is kept.
        if (std::find(scope.targets.begin(), scope.targets.end(), target) == scope.targets.end()) scope.targets.push_back(std::move(target));
    };
    for (const QString &raw : where.split(QLatin1Char(','))) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty()) continue;
        if (piece.startsWith(QLatin1Char('<')) && piece.endsWith(QLatin1Char('>'))) {
            const QString keyword = piece.toLower();
            if (keyword == u"<open files>") {
                for (const QString &file : openFiles) add({file, true});
            } else if (keyword == u"<current file>") {
                if (currentFile) add({*currentFile, true});
            } else if (keyword == u"<open folders>" || keyword == u"<project>" || keyword == u"<project filters>") {
                for (const QString &root : projectRoots) add({root, false});
            }
            // An unknown keyword is dropped here rather than tried as a path or glob.
            continue;
        }
        if (piece.startsWith(QLatin1Char('-')) || piece.startsWith(QLatin1Char('+'))) {
            const QString rest = piece.mid(1).trimmed();
            if (!rest.isEmpty()) (piece.startsWith(QLatin1Char('-')) ? scope.excludeGlobs : scope.includeGlobs) << toRgGlob(rest);
            continue;
        }
        if (auto target = _resolvePath(piece, projectRoots)) add(*target);
        else scope.includeGlobs << toRgGlob(piece);
    }
    // Globs alone narrow the whole project. Without project roots the scope stays empty, which
    // isEmpty() reports.
    if (scope.targets.empty())
        for (const QString &root : projectRoots) add({root, false});
    return scope;
}

// The list ends with "--", so the caller must append the target straight after it. A file target
// is searched with applyGlobs false, which keeps the globs from ruling on a file that was named
// outright.
QStringList RipgrepTextSearch::buildArgs(const TextSearchQuery &query, bool applyGlobs) {
    QStringList args{QStringLiteral("--json"), QStringLiteral("--hidden")};
    if (applyGlobs) {
        // The --hidden flag makes ripgrep enter dot folders, so version control data has to be
        // shut out by name.
        for (const char *vcs : {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"})
            args << QStringLiteral("--glob") << QStringLiteral("!") + QLatin1String(vcs);
        for (const QString &glob : query.includeGlobs) args << QStringLiteral("--glob") << glob;
        // Of several globs that match a path ripgrep obeys the last, so the excludes come after
        // the includes and win over them.
        for (const QString &glob : query.excludeGlobs) args << QStringLiteral("--glob") << QStringLiteral("!") + glob;
    }
    args << (query.caseSensitive ? QStringLiteral("-s") : QStringLiteral("-i"));
    if (query.wholeWord) args << QStringLiteral("-w");
    if (!query.isRegex) args << QStringLiteral("-F");
    if (query.contextLines > 0) args << QStringLiteral("-C") << QString::number(query.contextLines);
    // With -e a pattern such as "-x" is not taken for an option.
    args << QStringLiteral("-e") << query.pattern << QStringLiteral("--");
    return args;
}

// Converts the data of a "match" or "context" event; without a line number or a readable text
// there is no line. Ranges are computed on the full text first and fitted to the shortened text
// afterwards.
std::optional<ResultLine> RipgrepTextSearch::parseLine(const Json &data, bool isMatch) {
    if (!data.is_object() || !data.contains("line_number") || !data["line_number"].is_number()) return std::nullopt;
    ResultLine line;
    line.lineNumber = static_cast<qint64>(std::trunc(data["line_number"].get<double>()));
    line.isMatch = isMatch;
    const Json lines = data.contains("lines") ? data["lines"] : Json();
    QByteArray bytes;
    if (lines.is_object() && lines.contains("text") && lines["text"].is_string()) {
        line.text = fromStd(lines["text"].get<std::string>());
        bytes = line.text.toUtf8();
    } else if (lines.is_object() && lines.contains("bytes") && lines["bytes"].is_string()) {
        // Ripgrep sends a line that is not valid UTF-8 as base64 under "bytes" instead of "text".
        bytes = QByteArray::fromBase64(QByteArray::fromStdString(lines["bytes"].get<std::string>()));
        line.text = QString::fromUtf8(bytes);
    } else {
        return std::nullopt;
    }
    std::vector<ResultRange> ranges;
    if (isMatch && data.contains("submatches") && data["submatches"].is_array()) {
        // Ripgrep counts submatch offsets in UTF-8 bytes, while columns here are QString
        // positions. Equal sizes mean the two agree and the offset is used directly.
        const bool ascii = bytes.size() == line.text.size();
        auto column = [&](const Json &value) -> qint64 {
            qint64 offset = value.is_number() ? static_cast<qint64>(value.get<double>()) : 0;
            if (ascii) return offset;
            offset = std::clamp<qint64>(offset, 0, bytes.size());
            // Decoding the bytes before the offset gives the column. In "é=1" the "1" lies at
            // bytes 3 to 4, as "é" takes two, and gets columns 2 to 3.
            return QString::fromUtf8(bytes.left(offset)).size();
        };
        for (const Json &sub : data["submatches"]) {
            if (!sub.is_object()) continue;
            ranges.push_back({column(sub.contains("start") ? sub["start"] : Json()), column(sub.contains("end") ? sub["end"] : Json())});
        }
    }
    if (line.text.endsWith(QLatin1Char('\n'))) line.text.chop(1);
    if (line.text.endsWith(QLatin1Char('\r'))) line.text.chop(1);
    // The limit leaves out the line end and, below, the added ellipsis, so no range can cover
    // either. In a cut line a match at 390 to 410 is kept as 390 to 400, and one that starts at
    // 400 or later is dropped.
    qint64 limit = line.text.size();
    if (line.text.size() > 400) {
        line.text = line.text.left(400) + QStringLiteral("\u2026");
        limit = 400;
    }
    for (const ResultRange &r : ranges)
        if (r.startColumn < limit) line.ranges.push_back({r.startColumn, std::clamp<qint64>(r.endColumn, 0, limit)});
    return line;
}

// Ripgrep spreads a pattern error over several lines and puts the reason last, so the search runs
// from the end: "regex parse error:", the pattern, a marker and "error: unclosed group" give
// "unclosed group". Otherwise the first line that is not blank is used, cut to 200 characters.
QString RipgrepTextSearch::summarizeError(const QString &text) {
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (it->startsWith(QLatin1String("error:"))) return it->mid(6).trimmed();
    const QString first = lines.isEmpty() ? text : lines.first();
    return first.size() > 200 ? first.left(200) + QStringLiteral("\u2026") : first;
}

void TextSearchSession::cancel() {
    if (_finished) return;
    // The flag is set even when no process is registered; the search tests it before each target
    // and again once a process has started.
    _cancelled = true;
    if (_process) _process->kill();
}

QCoro::Task<TextSearchSummary> TextSearchSession::done() {
    // The signal is sent once, so a finished session must not wait for it. The summary is read
    // after the wait, so the session has to outlive this call.
    if (!_finished) co_await qCoro(this, &TextSearchSession::finished);
    co_return TextSearchSummary(_summary);  // a copy: QCoro moves out of a member named in co_return
}

namespace {

/// The parse state of one ripgrep run's JSON output.
struct RgTextRun {
    TextSearchSession *session = nullptr;
    const TextSearchQuery *query = nullptr;
    TextSearchTarget target;
    QProcess *process = nullptr;
    // Output after the last line feed, kept because a chunk can end in the middle of an event.
    QByteArray pending;
    // Empty between files, and also for a file whose path ripgrep cannot give as text; the events
    // of such a file are skipped.
    std::optional<QString> currentPath;
    std::vector<ResultLine> lines;
    qint64 fileMatches = 0;
    // Both counters belong to the coroutine and are shared by the runs of all targets.
    qint64 *fileCount = nullptr;
    qint64 *matchTotal = nullptr;

    // Ripgrep reports each file as "begin", then its match and context lines, then "end". Lines
    // that do not parse or carry no data object are passed over.
    void onLine(const QByteArray &raw) {
        if (raw.trimmed().isEmpty()) return;
        const std::optional<Json> event = parseJson(QString::fromUtf8(raw));
        if (!event || !event->is_object() || !event->contains("data") || !(*event)["data"].is_object()) return;
        const Json &data = (*event)["data"];
        const QString type = jsonString(*event, "type");
        if (type == u"begin") {
            currentPath.reset();
            const Json path = data.contains("path") && data["path"].is_object() && data["path"].contains("text") ? data["path"]["text"] : Json();
            if (path.is_string()) {
                QString p = fromStd(path.get<std::string>());
                // A folder run searches ".", so its paths are relative: "./src/a.cpp" under /p
                // becomes /p/src/a.cpp after cleaning.
                if (!target.isFile && QDir::isRelativePath(p)) p = QDir(target.path).filePath(p);
                currentPath = QDir::cleanPath(p);
            }
            lines.clear();
            fileMatches = 0;
        } else if (type == u"match" || type == u"context") {
            if (!currentPath) return;
            if (auto line = RipgrepTextSearch::parseLine(data, type == u"match")) {
                // Counts ranges, not lines: a line with three matches adds three, and a context
                // line has no ranges.
                fileMatches += static_cast<qint64>(line->ranges.size());
                lines.push_back(std::move(*line));
            }
        } else if (type == u"end") {
            if (currentPath && fileMatches > 0) {
                if (!session->_cancelled) emit session->result(FileMatches{*currentPath, lines, fileMatches});
                *matchTotal += fileMatches;
                ++*fileCount;
                // Tested only at the end of a file, so the last file is reported whole and the
                // total can pass the limit: 19,990 matches and a file with 50 more stop the search
                // at 20,040. The cancel flag also keeps the remaining targets from starting.
                if (*matchTotal >= query->maxResults) {
                    session->_cancelled = true;
                    session->_limitHit = true;
                    if (process) process->kill();
                }
            }
            currentPath.reset();
            lines.clear();
            fileMatches = 0;
        }
    }

    void feed(const QByteArray &chunk) {
        pending.append(chunk);
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray raw = pending.left(newline);
            pending.remove(0, newline + 1);
            onLine(raw);
        }
    }
};

// The path and query are taken by value because the coroutine goes on after start() has returned.
// Its shared pointer keeps the session alive to the end, even if the caller lets go of it.
QCoro::Task<void> rgRunTextSearch(QString rgPath, TextSearchQuery query, std::shared_ptr<TextSearchSession> session) {
    // Let the caller connect to the session before anything is reported.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    std::optional<QString> error;
    qint64 fileCount = 0;
    qint64 matchTotal = 0;
    EnvironmentMap env = applicationEnvironment();
    env.merge(QStringLiteral("RIPGREP_CONFIG_PATH"), QString());
    for (const TextSearchTarget &target : query.targets) {
        if (session->_cancelled) break;
        QProcess process;
        process.setProcessEnvironment(env.toProcessEnvironment());
        QStringList args = RipgrepTextSearch::buildArgs(query, !target.isFile);
        if (target.isFile) {
            args << target.path;
        } else {
            // Searching "." from inside the folder makes ripgrep match globs with a slash relative
            // to that folder.
            args << QStringLiteral(".");
            process.setWorkingDirectory(target.path);
        }
        RgTextRun run;
        run.session = session.get();
        run.query = &query;
        run.target = target;
        run.process = &process;
        run.fileCount = &fileCount;
        run.matchTotal = &matchTotal;
        QString stderrText;
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [&run, &process] { run.feed(process.readAllStandardOutput()); });
        QObject::connect(&process, &QProcess::readyReadStandardError, [&stderrText, &process] {
            const QByteArray chunk = process.readAllStandardError();
            if (stderrText.size() < 8192) stderrText += QString::fromUtf8(chunk);
        });
        process.start(rgPath, args);
        auto starting = qCoro(process).waitForStarted();
        const bool started = co_await starting;
        if (!started) {
            // Only the first error is kept, and the other targets are still tried.
            if (!error) error = QStringLiteral("Failed to start ripgrep: ") + process.errorString();
            continue;
        }
        session->_process = &process;
        // A cancel() during the wait for the start found no process to kill, so its flag is acted
        // on here.
        if (session->_cancelled) process.kill();
        // A process that has already ended will not send finished again, so waiting for it would
        // hang the search.
        if (process.state() != QProcess::NotRunning) {
            auto finishing = qCoro(&process, &QProcess::finished);
            co_await finishing;
        }
        // The process is destroyed at the end of this pass; cancel() must not find a pointer to it
        // afterwards.
        session->_process = nullptr;
        run.feed(process.readAllStandardOutput());
        // The last event may lack a line feed, in which case feed() has left it pending.
        if (!run.pending.isEmpty()) run.onLine(run.pending);
        const QByteArray rest = process.readAllStandardError();
        if (stderrText.size() < 8192) stderrText += QString::fromUtf8(rest);
        const QString trimmed = stderrText.trimmed();
        if (!trimmed.isEmpty() && !error) error = RipgrepTextSearch::summarizeError(trimmed);
    }
    TextSearchSummary summary;
    summary.fileCount = fileCount;
    summary.matchCount = matchTotal;
    summary.limitHit = session->_limitHit;
    // Reaching the limit sets both flags, and is reported as a limit rather than as a cancel.
    summary.cancelled = session->_cancelled && !session->_limitHit;
    // Ripgrep also writes to standard error when single files cannot be read, so the message is
    // passed on only if nothing was found.
    if (matchTotal == 0 && !session->_cancelled) summary.errorMessage = error;
    session->_summary = summary;
    session->_finished = true;
    emit session->finished();
}

}  // namespace

std::shared_ptr<TextSearchSession> RipgrepTextSearch::start(TextSearchQuery query) const {
    auto session = std::make_shared<TextSearchSession>();
    // The coroutine runs up to its first wait and hands control back. Dropping the returned task
    // does not stop it.
    rgRunTextSearch(_rgPath, std::move(query), session);
    return session;
}

}  // namespace tl

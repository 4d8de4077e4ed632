#include "services/search/ripgrep_search_engine.h"

#include "services/search/search_globs.h"
#include "utils/fs_paths.h"
#include "utils/json_dom.h"
#include "utils/shell/one_shot_event.h"
#include "utils/shell/process_group.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoroprocess.h>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace tl {

namespace {

const char *const kVcsFolders[] = {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"};
constexpr qint64 kStderrCap = 65536;
constexpr qint64 kLongestContentLine = 500;

const QString &timeoutMessage() {
    static const QString text = QStringLiteral(
        "Ripgrep search timed out. The search may have matched files but did not complete in time. Try searching a "
        "more specific path or pattern.");
    return text;
}

bool isFailure(int exitCode) { return exitCode != 0 && exitCode != 1; }

/// Milliseconds since the epoch; 0 for a path that does not exist or cannot be read.
qint64 mtimeMs(const QString &path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1'000'000;
#else
    const QFileInfo info(path);
    if (!info.exists()) return 0;
    const QDateTime t = info.lastModified();
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
#endif
}

std::optional<qint64> cutoffFor(const std::optional<std::chrono::milliseconds> &within) {
    if (!within) return std::nullopt;
    return QDateTime::currentMSecsSinceEpoch() - within->count();
}

GrepResult emptyResult(GrepOutputMode mode, qint64 offset) {
    GrepResult r;
    r.mode = mode;
    if (offset >= 1) r.appliedOffset = offset;
    if (mode != GrepOutputMode::filesWithMatches) r.content = QString();
    return r;
}

// Resolves a path ripgrep printed: relative ones belong to the folder the search ran in.
QString absOf(const QString &printed, const QString &workingDirectory) {
    if (workingDirectory.isEmpty() || FsPaths::isAbsolute(printed)) return FsPaths::normalize(printed);
    // ripgrep prints "./a/b" for a search of "."; without the "./" the joined path is usually
    // already normal and is not taken apart again.
    if (printed.startsWith(QLatin1String("./"))) return FsPaths::join(workingDirectory, printed.mid(2));
    return FsPaths::join(workingDirectory, printed);
}

struct DatedPath {
    QString path;
    qint64 mtime = 0;
    qint64 count = 0;
};

/// The files of a files-with-matches or count search, read while ripgrep still runs: each
/// batch of whole lines is turned into rows at once and its files' modification times are read
/// off the event loop in the meantime, so that little is left to do once ripgrep ends.
class StreamedRows {
public:
    StreamedRows(GrepOutputMode mode, QString workingDirectory, const PathExclusion &exclusion)
        : _count(mode == GrepOutputMode::count), _workingDirectory(std::move(workingDirectory)), _exclusion(exclusion) {}

    /// The output of the running search so far: its whole lines not yet read, but the last one,
    /// which a killed run drops. An empty output starts over (a new run).
    void feedRunning(const QByteArray &output) {
        if (output.isEmpty()) {
            _fed = 0;
            _batches.clear();
            _pending.clear();
            return;
        }
        const qsizetype last = output.lastIndexOf('\n');
        const qsizetype end = last > 0 ? output.lastIndexOf('\n', last - 1) : -1;
        if (end < _fed) return;
        feedLines(QByteArrayView(output).sliced(_fed, end - _fed));
        _fed = end + 1;
        if (_pending.size() >= kBatch) dispatch();
    }

    /// The rest of the finished search's output (`cut`: of a killed one, whose last line is
    /// dropped), then all rows in ripgrep's order with their times.
    QCoro::Task<QList<DatedPath>> finish(const QByteArray &output, bool cut) {
        const QByteArrayView rest = QByteArrayView(output).sliced(std::min(_fed, output.size()));
        if (cut) {
            const QByteArray kept = RipgrepSearchEngine::dropLastLine(QString::fromUtf8(rest)).toUtf8();
            feedLines(kept);
        } else {
            feedLines(rest);
        }
        _fed = output.size();
        QList<DatedPath> rows;
        if (_batches.empty()) {
            // A few rows: not worth a thread.
            for (DatedPath &row : _pending) row.mtime = mtimeMs(row.path);
            rows.swap(_pending);
            co_return rows;
        }
        if (!_pending.isEmpty()) dispatch();
        qsizetype total = 0;
        for (Batch &batch : _batches) {
            co_await batch.done;
            total += batch.rows->size();
        }
        rows.reserve(total);
        for (Batch &batch : _batches) rows.append(std::move(*batch.rows));
        _batches.clear();
        co_return rows;
    }

private:
    static constexpr qsizetype kBatch = 256;
    struct Batch {
        std::shared_ptr<QList<DatedPath>> rows;
        QFuture<void> done;
    };

    void feedLines(QByteArrayView text) {
        qsizetype from = 0;
        while (from < text.size()) {
            qsizetype next = text.indexOf('\n', from);
            if (next < 0) next = text.size();
            feed(text.sliced(from, next - from));
            from = next + 1;
        }
    }

    void feed(QByteArrayView rawLine) {
        const QString line = QString::fromUtf8(rawLine.trimmed());
        if (line.isEmpty()) return;
        DatedPath row;
        QString printed = line;
        if (_count) {
            const qsizetype colon = line.lastIndexOf(u':');
            if (colon <= 0) return;
            bool ok = false;
            row.count = QStringView(line).mid(colon + 1).toLongLong(&ok);
            if (!ok || row.count <= 0) return;
            printed = line.left(colon);
        }
        row.path = absOf(printed, _workingDirectory);
        if (_exclusion.isExcluded(row.path, _folders)) return;
        _pending << std::move(row);
    }

    /// The pending rows' times are read on a worker, which owns them until it is done.
    void dispatch() {
        auto rows = std::make_shared<QList<DatedPath>>(std::move(_pending));
        _pending = QList<DatedPath>();
        QFuture<void> done = QtConcurrent::run([rows] {
            for (DatedPath &row : *rows) row.mtime = mtimeMs(row.path);
        });
        _batches.push_back(Batch{std::move(rows), std::move(done)});
    }

    bool _count;
    QString _workingDirectory;
    const PathExclusion &_exclusion;
    PathExclusion::FolderMemo _folders;
    qsizetype _fed = 0;
    QList<DatedPath> _pending;
    std::vector<Batch> _batches;
};

/// Newest first, equal times by path. Only the rows up to `needed` are put in order: the page
/// and the one row after it that tells whether more follow.
void sortNewestFirst(QList<DatedPath> &rows, qsizetype needed) {
    const auto newer = [](const DatedPath &a, const DatedPath &b) {
        if (a.mtime != b.mtime) return a.mtime > b.mtime;
        return a.path < b.path;
    };
    if (needed < 0 || needed >= rows.size()) std::sort(rows.begin(), rows.end(), newer);
    else std::partial_sort(rows.begin(), rows.begin() + needed, rows.end(), newer);
}

/// How many sorted rows a page of `headLimit` after `offset` reads; -1 for all.
qsizetype rowsForPage(const std::optional<qint64> &headLimit, qint64 offset) {
    if (headLimit && *headLimit == 0) return -1;
    return qsizetype(offset + headLimit.value_or(kDefaultHeadLimit) + 1);
}

using simdjson::dom::element;
using Field = simdjson::simdjson_result<element>;

// The text of a "text or bytes" object as ripgrep writes it (base64 bytes for data that is not
// UTF-8), or none when the field holds neither.
std::optional<QString> arbitraryText(const Field &data) {
    std::string_view text;
    if (data["text"].get(text) == simdjson::SUCCESS) return QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (data["bytes"].get(text) == simdjson::SUCCESS)
        return QString::fromUtf8(QByteArray::fromBase64(QByteArray(text.data(), qsizetype(text.size()))));
    return std::nullopt;
}

// A matching or context line without its line break; one too long to show is replaced.
QString contentLineText(const Field &lines) {
    std::string_view utf8;
    if (lines["text"].get(utf8) == simdjson::SUCCESS) {
        // UTF-8 already: its length is measured as it is, and only a line that is kept is converted.
        if (utf8.ends_with('\n')) utf8.remove_suffix(1);
        if (utf8.size() > size_t(kLongestContentLine)) return QStringLiteral("[Omitted long matching line]");
        return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    }
    QString text = arbitraryText(lines).value_or(QString());
    if (text.endsWith(u'\n')) text.chop(1);
    // A code unit is at most three bytes of UTF-8: only a longer line needs measuring.
    if (text.size() * 3 > kLongestContentLine && text.toUtf8().size() > kLongestContentLine)
        text = QStringLiteral("[Omitted long matching line]");
    return text;
}

/// Content mode: ripgrep's JSON events turned into the page's lines, one output line at a time,
/// until offset + limit + 1 lines are there (enough to tell whether more follow). Fed while
/// ripgrep still runs, so that the run can stop as soon as the page is full.
class ContentPage {
public:
    ContentPage(const GrepRequest &request, QString cwd, QString workingDirectory, const PathExclusion &exclusion,
                std::optional<qint64> cutoff)
        : _stopAt(request.headLimit && *request.headLimit == 0
                      ? -1
                      : request.offset + request.headLimit.value_or(kDefaultHeadLimit) + 1),
          _showLineNumbers(request.showLineNumbers), _cwd(std::move(cwd)), _workingDirectory(std::move(workingDirectory)),
          _exclusion(exclusion), _cutoff(cutoff) {}

    bool limited() const { return _stopAt >= 0; }
    bool full() const { return limited() && lines.size() >= _stopAt; }
    bool sawOutput() const { return _sawOutput; }

    /// The output of the running search so far: its whole lines not yet read, but the last one,
    /// which a killed run may have to drop. An empty output starts over (a new run).
    void feedRunning(const QByteArray &output) {
        if (output.isEmpty()) {
            startOver();
            return;
        }
        const qsizetype last = output.lastIndexOf('\n');
        feedUpTo(output, last > 0 ? output.lastIndexOf('\n', last - 1) : -1);
    }

    /// The whole output of the finished search, or of a killed one (whose last line is dropped).
    void finish(const QByteArray &output) { feedUpTo(output, output.size()); }
    void finishCut(const QByteArray &output) {
        const QByteArray rest = RipgrepSearchEngine::dropLastLine(QString::fromUtf8(output.mid(_fed))).toUtf8();
        for (const QByteArray &line : rest.split('\n')) feed(line);
    }

    QStringList lines;

private:
    void startOver() {
        lines.clear();
        _fed = 0;
        _sawOutput = false;
        _current.clear();
        _active = false;
        _lastFile.clear();
        _lastLine.reset();
    }

    void feedUpTo(const QByteArray &output, qsizetype end) {
        while (_fed <= end && _fed < output.size() && !full()) {
            qsizetype next = output.indexOf('\n', _fed);
            if (next < 0) next = output.size();
            feed(QByteArrayView(output).sliced(_fed, next - _fed));
            _fed = next + 1;
        }
    }

    void feed(QByteArrayView line);

    qint64 _stopAt;
    bool _showLineNumbers;
    QString _cwd;
    QString _workingDirectory;
    const PathExclusion &_exclusion;
    std::optional<qint64> _cutoff;

    qsizetype _fed = 0;
    bool _sawOutput = false;
    QHash<QString, QString> _displayOf;
    QHash<QString, bool> _freshOf;
    PathExclusion::FolderMemo _folders;
    QString _current;
    bool _active = false;
    QString _lastFile;
    std::optional<qint64> _lastLine;
};

void ContentPage::feed(QByteArrayView line) {
    if (full()) return;
    const QByteArrayView raw = line.trimmed();
    if (raw.isEmpty()) return;
    _sawOutput = true;
    // The event's fields are read from the parsed text where they are, without building a Json.
    JsonDomParser parser;
    element event;
    std::string_view type;
    if (!parser.parse(std::string_view(raw.data(), size_t(raw.size())), event) || !event.is_object()) return;
    if (event["type"].get(type) != simdjson::SUCCESS) return;
    const Field data = event["data"];
    if (type == "begin") {
        const std::optional<QString> printed = arbitraryText(data["path"]);
        _active = false;
        _current.clear();
        _lastFile.clear();
        _lastLine.reset();
        if (!printed || printed->isEmpty()) return;
        _current = absOf(*printed, _workingDirectory);
        if (_exclusion.isExcluded(_current, _folders)) return;
        if (_cutoff) {
            auto it = _freshOf.find(_current);
            if (it == _freshOf.end()) it = _freshOf.insert(_current, mtimeMs(_current) >= *_cutoff);
            if (!*it) return;
        }
        _active = true;
    } else if (type == "match" || type == "context") {
        if (!_active) return;
        const QString text = contentLineText(data["lines"]);
        std::optional<qint64> lineNumber;
        if (int64_t number = 0; data["line_number"].get(number) == simdjson::SUCCESS) lineNumber = number;
        if (lineNumber && _lastFile == _current && _lastLine && *lineNumber - *_lastLine > 1) lines << QStringLiteral("--");
        auto display = _displayOf.find(_current);
        if (display == _displayOf.end()) display = _displayOf.insert(_current, FsPaths::relativizeForDisplay(_current, _cwd));
        const QChar sep = type == "match" ? u':' : u'-';
        if (_showLineNumbers && lineNumber)
            lines << *display + sep + QString::number(*lineNumber) + sep + text;
        else
            lines << *display + sep + text;
        _lastFile = _current;
        _lastLine = lineNumber;
    } else if (type == "end") {
        _active = false;
        _current.clear();
        _lastFile.clear();
        _lastLine.reset();
    }
}

/// Deletes a process of a finished run at once, and one still ending (killed: it ends in a
/// moment) once it has ended, so that nobody waits for it.
struct ReapWhenEnded {
    void operator()(QProcess *process) const {
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        if (process->state() == QProcess::NotRunning) {
            delete process;
            return;
        }
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    }
};

}  // namespace

RipgrepSearchEngine::RipgrepSearchEngine(QString rgPath, std::chrono::milliseconds timeout, qint64 maxOutputBytes)
    : _rgPath(std::move(rgPath)), _timeout(timeout), _maxOutputBytes(maxOutputBytes) {}

QString RipgrepSearchEngine::dropLastLine(const QString &text) {
    QStringList lines = text.trimmed().split(u'\n');
    if (lines.size() <= 1) return {};
    lines.removeLast();
    return lines.join(u'\n');
}

bool RipgrepSearchEngine::isEagain(const QString &stderrText) {
    return stderrText.contains(QLatin1String("os error 11")) ||
           stderrText.contains(QLatin1String("Resource temporarily unavailable"));
}

QCoro::Task<RipgrepSearchEngine::ProcessResult> RipgrepSearchEngine::runRipgrep(QStringList args, AbortSignalPtr signal,
                                                                               QString workingDirectory,
                                                                               bool singleThread,
                                                                               EnoughOutput enough) const {
    struct RunState {
        bool alive = true;
        qint64 pid = 0;
        QProcess *process = nullptr;
        ProcessResult result;
    };
    auto state = std::make_shared<RunState>();
    const auto kill = [state] {
        if (!state->alive) return;
        if (state->pid > 0) ProcessGroup::killGroupNow(state->pid);
        if (state->process) state->process->kill();
    };

    // Deleted as the run returns: one killed for having read enough may still be ending then.
    std::unique_ptr<QProcess, ReapWhenEnded> process(new QProcess);
    QStringList fullArgs;
    if (singleThread) fullArgs << QStringLiteral("-j") << QStringLiteral("1");
    fullArgs << args;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RIPGREP_CONFIG_PATH"), QString());
    process->setProcessEnvironment(env);
    if (!workingDirectory.isEmpty()) process->setWorkingDirectory(workingDirectory);
    process->setProgram(_rgPath);
    process->setArguments(fullArgs);
    ProcessGroup::placeInOwnGroup(*process);

    QByteArray out;
    QByteArray err;
    const qint64 cap = _maxOutputBytes;
    // Set when the process has ended, or has been killed because its output is enough.
    auto stopped = std::make_shared<OneShotEvent>();
    const auto drainOut = [&] {
        const QByteArray chunk = process->readAllStandardOutput();
        if (chunk.isEmpty() || state->result.overflowed || state->result.enough) return;
        // A busy machine can hand over a large chunk at once: what fits under the cap may
        // already fill the page, and then the run has enough rather than too much.
        const bool fits = out.size() + chunk.size() <= cap;
        out += fits ? chunk : chunk.first(std::max<qsizetype>(0, cap - out.size()));
        if (enough && enough(out)) {
            state->result.enough = true;
            kill();
            stopped->complete();
        } else if (!fits) {
            state->result.overflowed = true;
            kill();
        }
    };
    const auto drainErr = [&] {
        const QByteArray chunk = process->readAllStandardError();
        if (err.size() + chunk.size() <= kStderrCap) err += chunk;
    };
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(), drainOut);
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(), drainErr);
    QObject::connect(process.get(), &QProcess::finished, stopped.get(), [stopped] { stopped->complete(); });

    if (enough) enough(QByteArray());  // a new run: nothing read yet
    process->start();
    if (!co_await ProcessGroup::awaitStarted(*process)) {
        state->alive = false;
        ProcessResult failed;
        failed.exitCode = -1;
        failed.stderrText = process->errorString();
        co_return failed;
    }
    state->pid = process->processId();
    state->process = process.get();

    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, process.get(), [state, kill] {
        state->result.timedOut = true;
        kill();
    });
    timer.start(_timeout);
    if (signal) {
        // The listener outlives this run; once the run ended it does nothing.
        signal->addAbortListener([state, kill] {
            if (!state->alive) return;
            state->result.aborted = true;
            kill();
        });
    }

    // A killed process ends in a moment, but the answer does not wait for that when it was
    // killed for having given enough.
    co_await stopped->wait();
    timer.stop();
    drainOut();
    drainErr();
    state->alive = false;
    state->process = nullptr;
    ProcessResult result = state->result;
    if (result.enough) {
        // Stopped on purpose: what was read counts as a finished run, up to its last whole line.
        result.exitCode = 0;
        out.truncate(out.lastIndexOf('\n') + 1);
    } else {
        // A process that was killed by a signal leaves no meaningful exit code: count it as failed.
        result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }
    result.stdoutBytes = std::move(out);
    result.stderrText = QString::fromUtf8(err);
    co_return result;
}

QCoro::Task<RipgrepSearchEngine::ProcessResult> RipgrepSearchEngine::runWithRetry(QStringList args,
                                                                                 AbortSignalPtr signal,
                                                                                 QString workingDirectory,
                                                                                 EnoughOutput enough) const {
    ProcessResult first = co_await runRipgrep(args, signal, workingDirectory, false, enough);
    if (isFailure(first.exitCode) && !first.timedOut && !first.aborted && !first.overflowed &&
        isEagain(first.stderrText))
        co_return co_await runRipgrep(args, signal, workingDirectory, true, enough);
    co_return first;
}

QCoro::Task<GlobResult> RipgrepSearchEngine::glob(GlobRequest request) {
    QString path = request.path;
    QString pattern = request.pattern;
    if (path.isEmpty()) co_return GlobResult{};
    if (FsPaths::isAbsolute(pattern)) {
        const auto [base, rest] = extractGlobBaseDirectory(pattern);
        if (!base.isEmpty()) {
            path = base;
            pattern = rest;
        }
    }
    const PathExclusion exclusion(request.excludeGlobs);
    const QFileInfo info(path);
    if (!info.exists() || exclusion.isExcluded(path)) co_return GlobResult{};

    QStringList args{QStringLiteral("--files")};
    for (const QString &g : normalizeSearchGlob(pattern, request.cwd, path)) args << QStringLiteral("--glob") << g;
    args << QStringLiteral("--sort=modified") << QStringLiteral("--no-ignore") << QStringLiteral("--hidden");
    QString workingDirectory;
    if (info.isDir()) {
        args << QStringLiteral(".");
        workingDirectory = path;
    } else {
        args << path;
    }

    const ProcessResult run = co_await runWithRetry(args, request.signal, workingDirectory);
    const bool failed = isFailure(run.exitCode);
    QString output = QString::fromUtf8(run.stdoutBytes);
    if (failed && (run.timedOut || run.aborted || run.overflowed)) output = dropLastLine(output);

    QStringList kept;
    PathExclusion::FolderMemo folders;
    for (const QString &line : output.split(u'\n')) {
        if (line.isEmpty()) continue;
        const QString abs = absOf(line, workingDirectory);
        if (exclusion.isExcluded(abs, folders)) continue;
        kept << abs;
    }
    if (kept.isEmpty() && failed) {
        if (run.timedOut) throw GrepError(timeoutMessage());
        if (run.aborted) co_return GlobResult{};
        if (run.overflowed) throw GrepError(QStringLiteral("glob output exceeded 20MB — use a more specific path or pattern"));
        const QString stderrText = run.stderrText.trimmed();
        if (stderrText.contains(QLatin1String("error parsing glob"))) throw GrepError(stderrText);
        co_return GlobResult{};
    }
    GlobResult result;
    if (kept.size() > kGlobResultCap) {
        kept = kept.mid(0, kGlobResultCap);
        result.truncated = true;
    }
    for (const QString &abs : kept) result.files << FsPaths::relativizeForDisplay(abs, request.cwd);
    co_return result;
}

QStringList RipgrepSearchEngine::buildArgs(const GrepRequest &request, const QStringList &includeGlobs, bool singleFile) {
    QStringList args{QStringLiteral("--hidden")};
    for (const char *folder : kVcsFolders) args << QStringLiteral("--glob") << QStringLiteral("!") + QLatin1String(folder);
    args << QStringLiteral("--max-columns") << QStringLiteral("500");
    if (request.multiline) args << QStringLiteral("-U") << QStringLiteral("--multiline-dotall");
    if (request.caseInsensitive) args << QStringLiteral("-i");
    switch (request.outputMode) {
    case GrepOutputMode::count:
        args << QStringLiteral("-c");
        // ripgrep leaves the file name off the counts of a single file; the count parser needs it.
        if (singleFile) args << QStringLiteral("--with-filename");
        break;
    case GrepOutputMode::content:
        args << QStringLiteral("--json");
        if (request.showLineNumbers) args << QStringLiteral("-n");
        if (request.contextBefore > 0) args << QStringLiteral("-B") << QString::number(request.contextBefore);
        if (request.contextAfter > 0) args << QStringLiteral("-A") << QString::number(request.contextAfter);
        break;
    case GrepOutputMode::filesWithMatches: args << QStringLiteral("-l"); break;
    }
    if (request.type && !request.type->isEmpty()) args << QStringLiteral("--type") << *request.type;
    for (const QString &g : includeGlobs) args << QStringLiteral("--glob") << g;
    if (request.pattern.startsWith(u'-')) args << QStringLiteral("-e");
    args << request.pattern;
    return args;
}

QCoro::Task<GrepResult> RipgrepSearchEngine::grep(GrepRequest request) {
    if (request.offset < 0) throw ArgumentError(QStringLiteral("offset must not be negative"));
    if (request.headLimit && *request.headLimit < 0) throw ArgumentError(QStringLiteral("head_limit must not be negative"));
    if (request.path.isEmpty()) co_return emptyResult(request.outputMode, request.offset);
    const QString cwd = request.cwd.isEmpty() ? request.path : request.cwd;
    const PathExclusion exclusion(request.excludeGlobs);
    const QFileInfo info(request.path);
    const bool isDir = info.isDir();
    if (!isDir && exclusion.isExcluded(request.path)) co_return emptyResult(request.outputMode, request.offset);

    QStringList includeGlobs;
    if (request.glob)
        for (const QString &piece : splitGlobPatterns(*request.glob)) includeGlobs << normalizeSearchGlob(piece, cwd, request.path);

    QStringList args = buildArgs(request, includeGlobs, !isDir);
    QString workingDirectory;
    if (isDir) {
        args << QStringLiteral(".");
        workingDirectory = request.path;
    } else {
        args << request.path;
    }

    const std::optional<qint64> cutoff = cutoffFor(request.modifiedWithin);
    // Content mode reads the events as they come and stops ripgrep once its page is full; the
    // other modes read their files as they come.
    std::shared_ptr<ContentPage> contentPage;
    std::shared_ptr<StreamedRows> streamed;
    EnoughOutput enough;
    if (request.outputMode == GrepOutputMode::content) {
        contentPage = std::make_shared<ContentPage>(request, cwd, workingDirectory, exclusion, cutoff);
        if (contentPage->limited())
            enough = [contentPage](const QByteArray &collected) {
                contentPage->feedRunning(collected);
                return contentPage->full();
            };
    } else {
        streamed = std::make_shared<StreamedRows>(request.outputMode, workingDirectory, exclusion);
        enough = [streamed](const QByteArray &collected) {
            streamed->feedRunning(collected);
            return false;
        };
    }

    const ProcessResult run = co_await runWithRetry(args, request.signal, workingDirectory, enough);
    if (run.overflowed)
        throw GrepError(QStringLiteral("search output exceeded 20MB — narrow your pattern, add a glob, or restrict the path"));
    const QByteArray &output = run.stdoutBytes;
    const bool cut = isFailure(run.exitCode) && (run.timedOut || run.aborted);
    if (contentPage) {
        if (cut) contentPage->finishCut(output);
        else contentPage->finish(output);
    }
    QList<DatedPath> rows;
    if (streamed) {
        auto finishing = streamed->finish(output, cut);
        rows = co_await std::move(finishing);
    }
    if (isFailure(run.exitCode)) {
        const bool nothing = contentPage ? !contentPage->sawOutput()
                                         : (cut ? dropLastLine(QString::fromUtf8(output)) : QString::fromUtf8(output))
                                               .trimmed()
                                               .isEmpty();
        if (nothing) {
            if (run.timedOut) throw GrepError(timeoutMessage());
            if (run.aborted) co_return emptyResult(request.outputMode, request.offset);
            const QString stderrText = run.stderrText.trimmed();
            throw GrepError(stderrText.isEmpty() ? QStringLiteral("ripgrep exited with code ") + QString::number(run.exitCode)
                                                 : stderrText);
        }
    }

    GrepResult result;
    result.mode = request.outputMode;
    if (request.offset >= 1) result.appliedOffset = request.offset;

    if (contentPage) {
        const PagedResult<QString> paged = applyHeadLimit(contentPage->lines, request.headLimit, request.offset);
        result.content = paged.items.join(u'\n');
        result.numFiles = 0;
        result.numLines = paged.items.size();
        result.appliedLimit = paged.appliedLimit;
        co_return result;
    }

    if (cutoff) rows.removeIf([&](const DatedPath &row) { return row.mtime < *cutoff; });
    // The counts list every row; a file list reads only its page.
    sortNewestFirst(rows, request.outputMode == GrepOutputMode::count ? -1 : rowsForPage(request.headLimit, request.offset));

    if (request.outputMode == GrepOutputMode::count) {
        QStringList lines;
        qint64 total = 0;
        for (const DatedPath &row : rows) {
            total += row.count;
            lines << FsPaths::relativizeForDisplay(row.path, cwd) + u':' + QString::number(row.count);
        }
        const PagedResult<QString> page = applyHeadLimit(lines, request.headLimit, request.offset);
        result.content = page.items.join(u'\n');
        result.numFiles = rows.size();
        result.numMatches = total;
        result.appliedLimit = page.appliedLimit;
        co_return result;
    }

    const PagedResult<DatedPath> page = applyHeadLimit(rows, request.headLimit, request.offset);
    for (const DatedPath &row : page.items) result.filenames << FsPaths::relativizeForDisplay(row.path, cwd);
    result.numFiles = page.items.size();
    result.appliedLimit = page.appliedLimit;
    co_return result;
}

}  // namespace tl

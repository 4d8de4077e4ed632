/*
 * Runs one wrapped shell command as a child process in its own group and waits for the run to end.
 * The command's output and final directory come back through two temporary files, while the
 * shell's error stream is collected in memory. Exit, time-out, abort and a background request all
 * report to one shared Race, and execShell sleeps until it is settled. It then either hands the
 * living process to the caller or reads the files and fills the result. The map of foreground runs
 * links a background request to the sleeping coroutine by run id.
 */
#include "utils/shell/exec_shell.h"

#include "utils/errors.h"
#include "utils/log.h"
#include "utils/shell/one_shot_event.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_temp_dir.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcoroprocess.h>


namespace tl {

namespace {

// Counted in UTF-16 units and checked before a piece is added, so the text can pass it once: 65000
// units plus a piece of 4000 give 69000, and nothing is added after that.
constexpr qsizetype kStderrLimit = 65536;

struct ShellForegroundRun {
    QString runId;
    std::shared_ptr<OneShotEvent> background = std::make_shared<OneShotEvent>();
};

QHash<QString, std::shared_ptr<ShellForegroundRun>> &foregroundRuns() {
    static QHash<QString, std::shared_ptr<ShellForegroundRun>> runs;
    return runs;
}

enum class Ending { None, Exited, TimedOut, Aborted, Backgrounded };

// The four ways a run can end race through this; the first one decides.
struct Race {
    OneShotEvent settled;
    Ending ending = Ending::None;
    int exitCode = -1;
    // The fields are written before complete(), so whoever wakes on settled sees the final ending.
    // If the time-out comes first and the killed shell then exits, the ending stays TimedOut and
    // the code -1.
    void settle(Ending e, int code = -1) {
        if (ending != Ending::None) return;
        ending = e;
        exitCode = code;
        settled.complete();
    }
};

struct StderrBuffer {
    QString text;
    // Keeps its state between pieces: a character split into C3 and A9 over two reads still
    // decodes as one.
    QStringDecoder decoder{QStringDecoder::Utf8};
    bool finished = false;
    void append(const QByteArray &bytes) {
        if (finished) return;
        // decode() only returns a proxy; storing it in a QString runs the conversion, so
        // hasError() must be asked afterwards.
        const QString piece = decoder.decode(bytes);
        if (decoder.hasError()) {
            // What cannot be decoded is lost; stop waiting for the rest of the stream.
            finished = true;
            return;
        }
        if (text.size() < kStderrLimit) text += piece;
    }
};

QByteArray readTail(const QString &path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // A file of 10000 bytes is read from 5904. The cut may fall inside a UTF-8 character, which
    // the caller's fromUtf8 turns into a replacement character.
    const qint64 start = size > 4096 ? size - 4096 : 0;
    file.seek(start);
    return file.read(4096);
}

void emitFileProgress(const QString &outputPath, qint64 startMs, const ShellProgressCallback &onProgress) {
    // Called from a timer's slot, and Qt does not support exceptions leaving a slot, so a throwing
    // callback is silenced here.
    try {
        const QFileInfo info(outputPath);
        if (!info.exists()) return;
        const qint64 size = info.size();
        const QString tail = QString::fromUtf8(readTail(outputPath, size));
        const QStringList lines = tail.split(u'\n');
        const QStringList shown = lines.size() > 50 ? lines.mid(lines.size() - 50) : lines;
        ShellProgress progress;
        progress.output = shown.join(u'\n');
        progress.elapsedSeconds = static_cast<int>((QDateTime::currentMSecsSinceEpoch() - startMs) / 1000);
        progress.lineCount = static_cast<int>(lines.size());
        progress.byteCount = size;
        onProgress(progress);
    } catch (...) {
    }
}

// Reads an output file written by the wrapped command. None when it cannot be read or is not
// valid UTF-8 (the file then stays for inspection); deletes it after a complete read.
std::optional<QString> readOutputFile(const QString &path) {
    QFile file(path);
    // A missing file counts as empty output, not as a read failure.
    if (!file.exists()) return QString();
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const qint64 size = file.size();
    QByteArray bytes = file.read(std::min(size, kMaxShellOutputReadBytes));
    file.close();
    const bool complete = bytes.size() >= size;
    if (!complete) {
        // Never cut a UTF-8 sequence in half.
        qsizetype cut = bytes.size();
        while (cut > 0 && (static_cast<unsigned char>(bytes.at(cut - 1)) & 0xC0) == 0x80) --cut;
        // The loop has dropped trailing continuation bytes; this drops their lead byte. For an end
        // of E2 82, the loop removes 82 and this line E2. A complete multi-byte character at the
        // end goes the same way.
        if (cut > 0 && static_cast<unsigned char>(bytes.at(cut - 1)) >= 0xC0) --cut;
        bytes.truncate(cut);
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    if (complete) {
        QFile::remove(path);
    } else {
        text += QStringLiteral("\n[output truncated: the full output is kept in ") + path + u']';
    }
    return text;
}

// Returns nothing when the file is missing or cannot be opened, but an empty string for an empty
// file. The byte order mark is looked for again after trimming because blanks may stand before it.
std::optional<QString> readCwdFile(const QString &path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.read(64 * 1024);
    file.close();
    QString text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    text = text.trimmed();
    if (text.startsWith(QChar(0xFEFF))) text = text.mid(1).trimmed();
    QFile::remove(path);
    return text;
}

// Deleter of the shared process pointer: dropping the last reference kills a group that is still
// running. deleteLater lets the last reference go even inside one of the process's own signal
// handlers.
void releaseProcess(QProcess *process) {
    if (process->state() != QProcess::NotRunning) ProcessGroup::killGroupNow(process->processId());
    process->deleteLater();
}

}  // namespace

// The parameters are taken by value because the coroutine uses them after it has been suspended,
// when references to the caller's objects could dangle.
QCoro::Task<ShellExecResult> execShell(std::shared_ptr<ShellProvider> provider, QString command, QString cwd,
                                       AbortSignalPtr signal, std::chrono::milliseconds timeout, ExecShellOptions options) {
    const QString outputPath = ShellTempDir::createExclusiveFile(QStringLiteral("tl_out_"));
    const QString cwdPath = ShellTempDir::uniquePath(QStringLiteral("tl_cwd_"));

    QString commandLine;
    QStringList args;
    try {
        commandLine = co_await provider->buildExecCommand(command, outputPath, cwdPath);
        args = provider->getSpawnArgs(commandLine);
    } catch (...) {
        // The output file exists already, so a failure before the child runs has to remove it; the
        // failed start below does the same.
        QFile::remove(outputPath);
        throw;
    }

    std::shared_ptr<QProcess> process(new QProcess, releaseProcess);
    // Must come before start(). On POSIX the child then leads a group whose id is its pid, which
    // is what lets killProcessTree(pid) reach its descendants in that group.
    ProcessGroup::placeInOwnGroup(*process);
    process->setProgram(provider->executable());
    process->setArguments(args);
    process->setWorkingDirectory(cwd);
    process->setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
    // Standard input is closed (reads see end of file); standard output is discarded since
    // the wrapped command writes into the output file.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());

    auto stderrBuffer = std::make_shared<StderrBuffer>();
    // Captures the raw pointer: a shared one held by the process's own connection would keep the
    // process alive for good.
    auto stderrConnection = QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(), [p = process.get(), stderrBuffer] {
        stderrBuffer->append(p->readAllStandardError());
    });

    auto race = std::make_shared<Race>();
    // Connected before start() so that a very short command cannot finish unnoticed. SIGKILL,
    // signal 9, is reported as 137.
    QObject::connect(process.get(), &QProcess::finished, process.get(), [race](int code, QProcess::ExitStatus status) {
        // A shell ended by a signal reports the shell's convention, 128 + the signal.
        race->settle(Ending::Exited, status == QProcess::NormalExit ? code : 128 + code);
    });

    process->start();
    // A child that failed to start never emits finished, so waiting on the race would last until
    // the time-out; the error is thrown instead.
    if (!co_await ProcessGroup::awaitStarted(*process)) {
        const QString error = process->errorString();
        QFile::remove(outputPath);
        throw StateError(error);
    }
    // Kept now because QProcess reports 0 once the child has ended.
    const qint64 pid = process->processId();
    refreshWorkEnvironmentAfterProcess(process.get());

    std::shared_ptr<ShellForegroundRun> run;
    if (options.runId) {
        run = std::make_shared<ShellForegroundRun>();
        run->runId = *options.runId;
        foregroundRuns().insert(*options.runId, run);
        QObject::connect(run->background.get(), &OneShotEvent::completed, run->background.get(),
                         [race] { race->settle(Ending::Backgrounded); });
    }

    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    std::unique_ptr<QTimer> progressTimer;
    if (options.onProgress) {
        progressTimer = std::make_unique<QTimer>();
        progressTimer->setInterval(100);
        QObject::connect(progressTimer.get(), &QTimer::timeout, progressTimer.get(),
                         [outputPath, startMs, cb = options.onProgress] { emitFileProgress(outputPath, startMs, cb); });
        progressTimer->start();
    }
    auto timeoutTimer = std::make_unique<QTimer>();
    timeoutTimer->setSingleShot(true);
    QObject::connect(timeoutTimer.get(), &QTimer::timeout, timeoutTimer.get(), [race] { race->settle(Ending::TimedOut); });
    timeoutTimer->start(timeout);
    // The listener may outlive this run, so it holds the race weakly and does nothing once the
    // race is gone.
    if (signal) signal->addAbortListener([weak = std::weak_ptr<Race>(race)] {
        if (auto r = weak.lock()) r->settle(Ending::Aborted);
    });

    // The child may have exited while awaitStarted was suspended, and then there is nothing to
    // wait for.
    if (race->ending == Ending::None) co_await race->settled.wait();
    // A run moved to the background therefore has no time-out any more, and a later abort finds
    // the race already settled.
    timeoutTimer->stop();
    if (progressTimer) progressTimer->stop();

    // Compares the entry itself and not just the id: a later run registered under the same id has
    // replaced this one and must stay.
    auto unregister = [&] {
        if (run && foregroundRuns().value(run->runId) == run) foregroundRuns().remove(run->runId);
    };

    ShellExecResult result;
    result.pid = pid;
    if (race->ending == Ending::Backgrounded) {
        unregister();
        QObject::disconnect(stderrConnection);
        // Nobody reads the shell's own error stream any more: drain it so it cannot block.
        QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                         [p = process.get()] { p->readAllStandardError(); });
        result.backgrounded = true;
        // The pointer carries releaseProcess along, so the new owner ends the child by letting go
        // of it.
        result.process = process;
        result.outputPath = outputPath;
        result.cwdPath = cwdPath;
        co_return result;
    }
    unregister();
    result.timedOut = race->ending == Ending::TimedOut;
    result.aborted = race->ending == Ending::Aborted;
    result.exitCode = race->ending == Ending::Exited ? race->exitCode : -1;
    // Ended before the files are read, so that commands still in the group stop writing first.
    if (result.timedOut || result.aborted) co_await killProcessTree(pid);

    // The error stream ends with the shell; give it at most 2 s.
    if (process->state() != QProcess::NotRunning) co_await ProcessGroup::awaitFinished(*process, std::chrono::milliseconds(2000));
    // Picks up bytes that no readyRead signal has delivered yet, through the same decoder as the
    // earlier pieces.
    stderrBuffer->append(process->readAllStandardError());
    QObject::disconnect(stderrConnection);
    result.stderrText = stderrBuffer->text.trimmed();

    // An unreadable or undecodable file gives empty output here and stays on disk.
    result.stdoutText = readOutputFile(outputPath).value_or(QString());
    result.newCwd = readCwdFile(cwdPath);
    co_return result;
}

QCoro::Task<void> killProcessTree(qint64 pid) {
    // A failed kill must not keep execShell from collecting the output.
    try {
        co_await ProcessGroup::terminate(pid);
    } catch (...) {
    }
}

// True means the request was delivered, not that it won: a run that has just ended otherwise keeps
// its first ending.
bool requestShellBackground(const QString &runId) {
    const auto run = foregroundRuns().value(runId);
    if (!run) return false;
    run->background->complete();
    return true;
}

QStringList requestAllShellBackgrounds() {
    QStringList ids;
    // A copy of the entries, so runs that unregister themselves cannot disturb the loop.
    const auto runs = foregroundRuns().values();
    for (const auto &run : runs) {
        ids << run->runId;
        run->background->complete();
    }
    return ids;
}

QStringList foregroundShellRunIds() { return foregroundRuns().keys(); }

}  // namespace tl

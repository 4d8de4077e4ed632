#include "utils/hooks/executors/hook_child_process.h"

#include <QTimer>

#include <csignal>

#include "utils/hooks/executors/hook_latch.h"
#include "utils/shell/process_group.h"

namespace tl {

std::shared_ptr<HookChildProcess> HookChildProcess::create() {
    return std::shared_ptr<HookChildProcess>(new HookChildProcess, [](HookChildProcess *p) { p->dispose(); });
}

HookChildProcess::HookChildProcess() {
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    ProcessGroup::placeInOwnGroup(_process);
    connect(&_process, &QProcess::readyReadStandardOutput, this, [this] { readChannel(QProcess::StandardOutput); });
    connect(&_process, &QProcess::readyReadStandardError, this, [this] { readChannel(QProcess::StandardError); });
    connect(&_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // Qt drains both pipes before it reports the end.
        readChannel(QProcess::StandardOutput);
        readChannel(QProcess::StandardError);
        _exited = true;
        _exitCode = status == QProcess::NormalExit ? code : -1;
        _stdoutDone = _stderrDone = true;
        Q_EMIT streamDone();
        Q_EMIT exited(*_exitCode);
        maybeDelete();
    });
}

QCoro::Task<std::optional<QString>> HookChildProcess::start(const QString &program, const QStringList &arguments,
                                                            const QString &workingDirectory,
                                                            const QProcessEnvironment &environment) {
    auto latch = makeHookLatch();
    auto started = connect(&_process, &QProcess::started, this, [latch] { latch->fire(1); });
    auto failed = connect(&_process, &QProcess::errorOccurred, this, [latch](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) latch->fire(0);
    });
    _process.setProgram(program);
    _process.setArguments(arguments);
    _process.setWorkingDirectory(workingDirectory);
    _process.setProcessEnvironment(environment);
    _process.start(QIODevice::ReadWrite);
    const int ok = co_await latch->wait();
    disconnect(started);
    disconnect(failed);
    if (!ok) {
        _exited = true;
        _stdoutDone = _stderrDone = true;
        co_return _process.errorString();
    }
    _pid = _process.processId();
    co_return std::nullopt;
}

namespace {
// Length of the strictly valid UTF-8 prefix of `bytes` and whether the rest is only an unfinished
// (so far valid) sequence that the next chunk may complete.
std::pair<qsizetype, bool> validUtf8Prefix(const QByteArray &bytes) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return {i, false};
        }
        for (int k = 1; k < len; ++k) {
            if (i + k >= n) return {i, true};
            const unsigned char cc = b[i + k];
            if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return {i, false};
        }
        i += len;
    }
    return {n, true};
}
}  // namespace

void HookChildProcess::readChannel(QProcess::ProcessChannel channel) {
    const bool isOut = channel == QProcess::StandardOutput;
    const QByteArray bytes = isOut ? _process.readAllStandardOutput() : _process.readAllStandardError();
    bool &done = isOut ? _stdoutDone : _stderrDone;
    if (bytes.isEmpty() || done) return;
    QByteArray &carry = isOut ? _stdoutCarry : _stderrCarry;
    const QByteArray data = carry + bytes;
    const auto [valid, clean] = validUtf8Prefix(data);
    const QString text = QString::fromUtf8(data.constData(), valid);
    carry = clean ? data.mid(valid) : QByteArray();
    if (!text.isEmpty()) {
        if (isOut) Q_EMIT stdoutText(text);
        else Q_EMIT stderrText(text);
    }
    if (!clean) {
        // Not UTF-8: the stream ends here; what came before it stays.
        done = true;
        Q_EMIT streamDone();
    }
}

bool HookChildProcess::write(const QByteArray &data) {
    if (_stdinClosed || _exited || _process.state() != QProcess::Running) return false;
    return _process.write(data) == data.size();
}

void HookChildProcess::closeStdin() {
    if (_stdinClosed) return;
    _stdinClosed = true;
    _process.closeWriteChannel();
}

void HookChildProcess::signalGroup(int sig) { ProcessGroup::signalGroup(_pid, sig); }

void HookChildProcess::terminateGroup(std::chrono::milliseconds grace) {
    signalGroup(SIGTERM);
    if (grace.count() <= 0) {
        signalGroup(SIGKILL);
        return;
    }
    _killPending = true;
    QTimer::singleShot(grace, this, [this] {
        signalGroup(SIGKILL);
        _killPending = false;
        maybeDelete();
    });
}

void HookChildProcess::dispose() {
    _disposed = true;
    maybeDelete();
}

void HookChildProcess::maybeDelete() {
    const bool running = _process.state() != QProcess::NotRunning;
    if (_disposed && !running && !_killPending) deleteLater();
}

}  // namespace tl

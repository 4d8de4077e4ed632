#pragma once
// One hook child: started in a process group of its own so that a time-out or a cancel ends
// everything the hook started (SIGTERM to the group, then SIGKILL). Output arrives as strict
// UTF-8 text; a stream that turns out not to be UTF-8 ends at once (what came before stays).
#include <QObject>
#include <QProcess>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class HookChildProcess : public QObject {
    Q_OBJECT
public:
    /// Lives until disposed (the shared pointer's deleter) and its child has ended; never
    /// destroyed while the child runs, so nothing ever blocks on a running hook.
    static std::shared_ptr<HookChildProcess> create();

    /// Starts the program; the error text of a failed start, or none.
    QCoro::Task<std::optional<QString>> start(const QString &program, const QStringList &arguments,
                                              const QString &workingDirectory, const QProcessEnvironment &environment);
    qint64 pid() const { return _pid; }
    bool hasExited() const { return _exited; }
    std::optional<int> exitCode() const { return _exitCode; }
    bool stdoutDone() const { return _stdoutDone; }
    bool stderrDone() const { return _stderrDone; }

    /// Writes to standard input; false when the channel is closed.
    bool write(const QByteArray &data);
    void closeStdin();

    /// SIGTERM to the group now and SIGKILL after `grace` (zero: SIGKILL at once as well).
    void terminateGroup(std::chrono::milliseconds grace);

Q_SIGNALS:
    void stdoutText(const QString &chunk);
    void stderrText(const QString &chunk);
    void streamDone();  // a stream ended (both end when the child exits)
    /// The child ended: its exit code, -1 when a signal ended it.
    void exited(int exitCode);

private:
    HookChildProcess();
    void readChannel(QProcess::ProcessChannel channel);
    void signalGroup(int sig);
    void dispose();
    void maybeDelete();

    QProcess _process;
    QByteArray _stdoutCarry;  // an unfinished UTF-8 sequence awaiting the next chunk
    QByteArray _stderrCarry;
    qint64 _pid = 0;
    bool _exited = false;
    std::optional<int> _exitCode;
    bool _stdoutDone = false;
    bool _stderrDone = false;
    bool _disposed = false;
    bool _killPending = false;
    bool _stdinClosed = false;
};

using HookChildProcessPtr = std::shared_ptr<HookChildProcess>;

}  // namespace tl

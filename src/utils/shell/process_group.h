#pragma once
// Child processes that run user or model commands start in a process group of their own, so
// that a time-out, a cancel or a kill reaches everything the command started (background
// jobs, pipelines, sub-shells), not only the shell at the top.
#include <QStringList>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <vector>

class QProcess;

namespace tl {

class ProcessGroup {
public:
    /// Makes `process` (not yet started) the leader of a new process group when it starts. On
    /// Linux it also dies when the application dies (killed included); start it from the
    /// event-loop thread, as the death of the starting thread counts as the application's.
    static void placeInOwnGroup(QProcess &process);
    /// Sends `signal` to every process of the group led by `pgid`. False when no process of the
    /// group is left or the group is not ours to signal.
    static bool signalGroup(qint64 pgid, int signal);
    /// Kills every process of the group at once, without a grace period.
    static void killGroupNow(qint64 pgid);
    /// One process as found at a moment: its id and start time, so that a later signal never
    /// reaches another process that has been given the same id since.
    struct ProcessRef {
        qint64 pid = 0;
        qint64 startTime = 0;
    };
    /// Every live process descended from `pid` (children, theirs, and so on), also one that
    /// left the group or the session (setsid); one whose parent has already died is no longer
    /// found (it was reparented).
    static std::vector<ProcessRef> descendantsOf(qint64 pid);
    /// SIGKILL to each process that is still the one found.
    static void killProcesses(const std::vector<ProcessRef> &processes);
    /// Whether any process (zombies included) still belongs to the group.
    static bool groupAlive(qint64 pgid);
    /// Ends the whole group: SIGTERM, then, once every member has gone or `grace` has passed,
    /// SIGKILL to whatever is left. Never fails; completes when the group is gone or killed.
    static QCoro::Task<void> terminate(qint64 pgid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    /// Waits until the process has exited (true) or `limit` has passed (false); safe to give up
    /// on a process that exits later.
    static QCoro::Task<bool> awaitFinished(QProcess &process, std::chrono::milliseconds limit);
    /// Waits until a just started process runs (true) or failed to start (false).
    static QCoro::Task<bool> awaitStarted(QProcess &process);
    /// Starts `command` through the system shell, so that it is looked up on the child's own
    /// PATH; the arguments stay separate words and are never parsed by the shell.
    static void startThroughShell(QProcess &process, const QString &command, const QStringList &args);
};

}  // namespace tl

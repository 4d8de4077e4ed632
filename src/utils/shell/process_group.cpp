#include "utils/shell/process_group.h"

#include "utils/shell/one_shot_event.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <csignal>
#include <optional>

#ifdef Q_OS_WIN
// Windows has no process groups to signal: the tree is ended with taskkill.
namespace tl {

void ProcessGroup::placeInOwnGroup(QProcess &) {}
bool ProcessGroup::signalGroup(qint64, int) { return false; }
std::vector<ProcessGroup::ProcessRef> ProcessGroup::descendantsOf(qint64) { return {}; }
void ProcessGroup::killProcesses(const std::vector<ProcessRef> &) {}
bool ProcessGroup::groupAlive(qint64) { return false; }

void ProcessGroup::killGroupNow(qint64 pgid) {
    if (pgid <= 0) return;
    QProcess::startDetached(QStringLiteral("taskkill"), {QStringLiteral("/pid"), QString::number(pgid), QStringLiteral("/T"), QStringLiteral("/F")});
}

QCoro::Task<void> ProcessGroup::terminate(qint64 pgid, std::chrono::milliseconds grace) {
    if (pgid <= 0) co_return;
    QProcess taskkill;
    taskkill.start(QStringLiteral("taskkill"), {QStringLiteral("/pid"), QString::number(pgid), QStringLiteral("/T"), QStringLiteral("/F")});
    co_await qCoro(taskkill).waitForFinished(grace);
}

QCoro::Task<bool> ProcessGroup::awaitStarted(QProcess &process) {
    if (process.state() == QProcess::Starting) co_await qCoro(process).waitForStarted();
    co_return process.state() == QProcess::Running;
}

void ProcessGroup::startThroughShell(QProcess &process, const QString &command, const QStringList &args) {
    process.start(QStringLiteral("cmd.exe"), QStringList{QStringLiteral("/d"), QStringLiteral("/s"), QStringLiteral("/c"), command} + args);
}

}  // namespace tl
#else
#include <sys/types.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace tl {

void ProcessGroup::placeInOwnGroup(QProcess &process) {
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls belong here.
    process.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
#ifdef Q_OS_LINUX
        // The child dies with us, also when we are killed and cannot end it ourselves. The
        // signal follows the death of the forking *thread*: our children are started from the
        // event-loop thread, which lives as long as the application.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // We may have died before the line above; the child has been reparented then.
        if (::getppid() != parent) ::_exit(127);
#endif
    });
}

bool ProcessGroup::signalGroup(qint64 pgid, int signal) {
    // A pgid of 0 or 1 would address our own group or every process: never do that.
    if (pgid <= 1) return false;
    return ::kill(-static_cast<pid_t>(pgid), signal) == 0;
}

void ProcessGroup::killGroupNow(qint64 pgid) { signalGroup(pgid, SIGKILL); }

namespace {

// One line of /proc/<pid>/stat, split after the command name (which may hold blanks and
// parentheses): state, ppid, pgrp, session, ... (field 3 of the file is entry 0).
struct ProcStat {
    qint64 pid = 0;
    QList<QByteArray> fields;
};

std::optional<ProcStat> readProcStat(const QString &entry) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) return std::nullopt;
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    ProcStat out{pid, text.mid(close + 2).split(' ')};
    if (out.fields.size() < 20) return std::nullopt;
    return out;
}

bool isLive(const ProcStat &stat) { return stat.fields.at(0) != "Z" && stat.fields.at(0) != "X"; }
qint64 startTimeOf(const ProcStat &stat) { return stat.fields.at(19).toLongLong(); }

std::vector<ProcStat> processTable() {
    std::vector<ProcStat> table;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (auto stat = readProcStat(entry)) table.push_back(std::move(*stat));
    return table;
}

// Whether a member of the group is still running anything. Zombies count as gone: they only
// wait to be reaped, which may never happen when the reaper of orphans is not a real init.
bool groupHasLiveMembers(qint64 pgid) {
    const std::vector<ProcStat> table = processTable();
    if (table.empty()) return true;  // no process table to look at: assume alive
    return std::any_of(table.begin(), table.end(),
                       [pgid](const ProcStat &stat) { return stat.fields.at(2).toLongLong() == pgid && isLive(stat); });
}

}  // namespace

std::vector<ProcessGroup::ProcessRef> ProcessGroup::descendantsOf(qint64 pid) {
    const std::vector<ProcStat> table = processTable();
    std::vector<ProcessRef> found;
    QList<qint64> parents{pid};
    while (!parents.isEmpty()) {
        const qint64 parent = parents.takeFirst();
        for (const ProcStat &stat : table) {
            if (stat.fields.at(1).toLongLong() != parent || !isLive(stat)) continue;
            found.push_back({stat.pid, startTimeOf(stat)});
            parents << stat.pid;
        }
    }
    return found;
}

void ProcessGroup::killProcesses(const std::vector<ProcessRef> &processes) {
    for (const ProcessRef &process : processes) {
        const auto stat = readProcStat(QString::number(process.pid));
        if (stat && isLive(*stat) && startTimeOf(*stat) == process.startTime) ::kill(static_cast<pid_t>(process.pid), SIGKILL);
    }
}

bool ProcessGroup::groupAlive(qint64 pgid) {
    if (pgid <= 1) return false;
    if (::kill(-static_cast<pid_t>(pgid), 0) != 0) return errno == EPERM;
    return groupHasLiveMembers(pgid);
}

QCoro::Task<bool> ProcessGroup::awaitStarted(QProcess &process) {
    if (process.state() == QProcess::Starting) {
        auto started = std::make_shared<OneShotEvent>();
        auto a = QObject::connect(&process, &QProcess::started, started.get(), [started] { started->complete(); });
        auto b = QObject::connect(&process, &QProcess::errorOccurred, started.get(), [started] { started->complete(); });
        co_await started->wait();
        QObject::disconnect(a);
        QObject::disconnect(b);
    }
    co_return process.state() == QProcess::Running;
}

void ProcessGroup::startThroughShell(QProcess &process, const QString &command, const QStringList &args) {
    // The script runs its first argument with the rest: "$0" and "$@" are expanded, never re-parsed.
    process.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\""), command} + args);
}

QCoro::Task<void> ProcessGroup::terminate(qint64 pgid, std::chrono::milliseconds grace) {
    if (!signalGroup(pgid, SIGTERM)) co_return;
    QElapsedTimer clock;
    clock.start();
    while (groupAlive(pgid) && clock.elapsed() < grace.count()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(25));
    }
    // Members that ignored SIGTERM (or a zombie leader not yet reaped) get SIGKILL; a group
    // that is already gone makes this a no-op.
    signalGroup(pgid, SIGKILL);
}

}  // namespace tl
#endif

namespace tl {

// Not qCoro(process).waitForFinished(limit): after its time limit passes, the finished signal
// of a process that exits later still reaches the awaiter's freed timer (a crash).
QCoro::Task<bool> ProcessGroup::awaitFinished(QProcess &process, std::chrono::milliseconds limit) {
    if (process.state() == QProcess::NotRunning) co_return true;
    QPointer<QProcess> guard(&process);
    auto done = std::make_shared<OneShotEvent>();
    const auto finished = QObject::connect(&process, &QProcess::finished, done.get(), [done] { done->complete(); });
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, done.get(), [done] { done->complete(); });
    limitTimer.start(limit);
    co_await done->wait();
    QObject::disconnect(finished);
    co_return !guard || guard->state() == QProcess::NotRunning;
}

}  // namespace tl

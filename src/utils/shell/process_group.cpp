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

#ifdef Q_OS_WIN
// Windows has no process groups to signal: the tree is ended with taskkill.
namespace tl {

void ProcessGroup::placeInOwnGroup(QProcess &) {}
bool ProcessGroup::signalGroup(qint64, int) { return false; }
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

}  // namespace tl
#else
#include <sys/types.h>
#include <unistd.h>

namespace tl {

void ProcessGroup::placeInOwnGroup(QProcess &process) {
    // Runs in the child between fork and exec: only async-signal-safe calls belong here.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

bool ProcessGroup::signalGroup(qint64 pgid, int signal) {
    // A pgid of 0 or 1 would address our own group or every process: never do that.
    if (pgid <= 1) return false;
    return ::kill(-static_cast<pid_t>(pgid), signal) == 0;
}

void ProcessGroup::killGroupNow(qint64 pgid) { signalGroup(pgid, SIGKILL); }

namespace {

// Whether a member of the group is still running anything. Zombies count as gone: they only
// wait to be reaped, which may never happen when the reaper of orphans is not a real init.
bool groupHasLiveMembers(qint64 pgid) {
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (entries.isEmpty()) return true;  // no process table to look at: assume alive
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric) continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 3) continue;
        if (fields.at(2).toLongLong() != pgid) continue;
        if (fields.at(0) != "Z" && fields.at(0) != "X") return true;
    }
    return false;
}

}  // namespace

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

/*
 * Chooses the git command: the one on the search path if it answers a version query, else the path
 * a registered resolver gives, else plain "git". The probe runs through hasPathGit and is
 * remembered for the process; the resolver's answer is not, so it is asked on each call that gets
 * that far.
 */
#include "plugin_system/git_executable.h"

#include <QProcess>
#include <QStandardPaths>

#include <chrono>

#include "utils/log.h"
#include "utils/shell/process_group.h"

namespace tl {
namespace {

// Empty means not probed yet. A negative result is kept too, so a git installed later goes
// unnoticed by this process.
std::optional<bool> g_hasPathGit;
GitPathResolver g_resolver;

QCoro::Task<bool> hasPathGit() {
    if (g_hasPathGit) co_return *g_hasPathGit;
    bool ok = false;
    // Looked up first: a program that cannot start never reports "finished", so waiting for
    // it would only run into the time limit.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("git"));
    if (!program.isEmpty()) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, {QStringLiteral("--version")});
        auto finishing = ProcessGroup::awaitFinished(process, std::chrono::seconds(10));
        if (co_await finishing) {
            ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        } else if (process.state() != QProcess::NotRunning) {
            // The process object is destroyed at the end of this block, so the killed program gets
            // a second to exit first.
            process.kill();
            auto killed = ProcessGroup::awaitFinished(process, std::chrono::seconds(1));
            co_await killed;
        }
    }
    g_hasPathGit = ok;
    co_return ok;
}

}  // namespace

QCoro::Task<QString> gitExecutable() {
    if (co_await hasPathGit()) co_return QStringLiteral("git");
    // A copy, because the global may be replaced while the call is suspended.
    if (auto resolver = g_resolver) {
        try {
            const std::optional<QString> path = co_await resolver();
            if (path && !path->isEmpty()) co_return *path;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[git] resolving the bundled git failed: ") + QString::fromUtf8(e.what()));
        }
    }
    co_return QStringLiteral("git");
}

void setGitPathResolver(GitPathResolver resolver) { g_resolver = std::move(resolver); }

void resetGitExecutableForTesting() {
    g_hasPathGit.reset();
    g_resolver = nullptr;
}

}  // namespace tl

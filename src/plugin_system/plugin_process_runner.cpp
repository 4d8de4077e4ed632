#include "plugin_system/plugin_process_runner.h"

#include <QProcess>

#include <chrono>
#include <memory>

#include "plugin_system/git_executable.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"

namespace tl {
namespace {

std::optional<bool> g_gitAvailable;

}  // namespace

QCoro::Task<ExecResult> execFileNoThrow(QString executable, QStringList arguments, std::optional<QString> cwd,
                                        int timeoutSeconds) {
    try {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
        if (cwd && !cwd->isEmpty()) process->setWorkingDirectory(*cwd);
        // A group of its own, so that a time-out also ends what git or npm started below it.
        ProcessGroup::placeInOwnGroup(*process);
        // Both pipes are drained by QProcess as data arrives, so a child that fills one while
        // the other is quiet never stalls.
        process->start(executable, arguments, QIODevice::ReadOnly);
        auto starting = ProcessGroup::awaitStarted(*process);
        if (!co_await starting) {
            if (process->error() == QProcess::FailedToStart) co_return ExecResult{{}, QStringLiteral("Command not found"), 127};
            co_return ExecResult{{}, process->errorString(), 1};
        }
        auto finishing = ProcessGroup::awaitFinished(*process, std::chrono::seconds(timeoutSeconds));
        if (!co_await finishing) {
            auto ending = ProcessGroup::terminate(process->processId(), std::chrono::seconds(2));
            co_await ending;
            auto ended = ProcessGroup::awaitFinished(*process, std::chrono::seconds(2));
            if (!co_await ended) process->kill();
            co_return ExecResult{{}, QStringLiteral("Command timed out"), 124};
        }
        ExecResult result;
        // fromUtf8 replaces malformed sequences; it never fails.
        result.stdout_ = QString::fromUtf8(process->readAllStandardOutput());
        result.stderr_ = QString::fromUtf8(process->readAllStandardError());
        if (process->exitStatus() == QProcess::CrashExit) {
            if (result.stderr_.isEmpty()) result.stderr_ = process->errorString();
            result.exitCode = 1;
        } else {
            result.exitCode = process->exitCode();
        }
        co_return result;
    } catch (const std::exception &e) {
        co_return ExecResult{{}, QString::fromUtf8(e.what()), 1};
    }
}

QCoro::Task<bool> checkGitAvailable() {
    if (g_gitAvailable) co_return *g_gitAvailable;
    auto choosing = gitExecutable();
    const QString git = co_await choosing;
    auto probing = execFileNoThrow(git, {QStringLiteral("--version")}, std::nullopt, 10);
    const ExecResult probe = co_await probing;
    g_gitAvailable = probe.exitCode == 0;
    co_return *g_gitAvailable;
}

void resetGitAvailabilityForTesting() {
    g_gitAvailable.reset();
    resetGitExecutableForTesting();
}

}  // namespace tl

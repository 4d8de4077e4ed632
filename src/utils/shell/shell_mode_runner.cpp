#include "utils/shell/shell_mode_runner.h"

#include "utils/errors.h"
#include "utils/shell/command_semantics.h"
#include "utils/shell/powershell_command_semantics.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_snapshot.h"

#include <QElapsedTimer>

namespace tl {

QCoro::Task<std::shared_ptr<ShellProvider>> BashProviderCache::get() {
    if (_provider) co_return std::shared_ptr<ShellProvider>(_provider);  // a copy: co_return of a member would move it out
    // No bash is bundled here: the shell is the one found on this machine.
    const QString bash = co_await findSuitableShell();
    if (!_provider) _provider = createBashShellProvider(bash);
    co_return std::shared_ptr<ShellProvider>(_provider);  // a copy: co_return of a member would move it out
}

QCoro::Task<std::shared_ptr<ShellProvider>> PowerShellProviderCache::get() {
    const auto found = co_await findPowerShell();
    if (!found) {
        _provider.reset();
        _path.clear();
        co_return std::shared_ptr<ShellProvider>();
    }
    if (!_provider || _path != *found) {
        _provider = createPowerShellProvider(*found);
        _path = *found;
    }
    co_return std::shared_ptr<ShellProvider>(_provider);  // a copy: co_return of a member would move it out
}

QString shellModeRunId(const std::optional<QString> &sessionId) {
    if (!sessionId || sessionId->isEmpty()) return QStringLiteral("bash-mode");
    return QStringLiteral("bash-mode:") + *sessionId;
}

QString shortCommandLabel(const QString &command) {
    const QString trimmed = command.trimmed();
    const qsizetype end = [&] {
        for (qsizetype i = 0; i < trimmed.size(); ++i)
            if (trimmed.at(i).isSpace()) return i;
        return trimmed.size();
    }();
    const QString first = trimmed.left(end);
    if (first.isEmpty()) return QStringLiteral("shell");
    return first.left(40);
}

ShellModeRunner::ShellModeRunner(ShellModeShell shell, ShellModeContext context) : _shell(shell), _context(std::move(context)) {
    if (!_context.cwdStore) _context.cwdStore = std::make_shared<ShellCwdStore>();
}

QCoro::Task<ShellModeRunResult> ShellModeRunner::runShellMode(QString command, ShellProgressCallback onProgress, AbortSignalPtr signal) {
    const auto root = _context.rootPath ? _context.rootPath() : std::nullopt;
    if (!root || root->isEmpty()) throw StateError(QStringLiteral("project has no working directory (rootPath)"));
    const QString start = _context.cwdStore->resolve(*root);

    std::shared_ptr<ShellProvider> provider;
    if (_shell == ShellModeShell::Bash) {
        provider = co_await _bash.get();
    } else {
        provider = co_await _powershell.get();
        if (!provider) {
            // Nothing ran: this is a failure, not an empty success.
            ShellModeRunResult missing;
            missing.cwd = start;
            missing.stderrText = QStringLiteral("PowerShell is not available on this system.");
            missing.exitCode = 1;
            missing.isError = true;
            co_return missing;
        }
    }

    QElapsedTimer clock;
    clock.start();
    ExecShellOptions options;
    options.onProgress = std::move(onProgress);
    options.runId = shellModeRunId(_context.sessionId);
    const std::chrono::milliseconds limit = _context.timeout.value_or(std::chrono::milliseconds(kTimeout));
    ShellExecResult run = co_await execShell(provider, command, start, signal, limit, options);

    ShellModeRunResult result;
    result.cwd = start;
    result.durationMs = clock.elapsed();

    if (run.backgrounded && run.process) {
        if (!_context.adoptBackgroundRun) throw StateError(QStringLiteral("No task registry for background shell runs"));
        // Built outside the co_await expression: a temporary inside it does not survive GCC 12.
        BackgroundShellRun handOver{command, run.cwdPath.value_or(QString()), shortCommandLabel(command),
                                    run.outputPath.value_or(QString()), run.process};
        auto adopting = _context.adoptBackgroundRun(std::move(handOver));
        const AdoptedShellTask task = co_await std::move(adopting);
        result.exitCode = -1;
        result.backgroundTaskId = task.taskId;
        result.outputFile = task.outputFile;
        co_return result;
    }

    const auto warning = _context.cwdStore->update(*root, run.newCwd);
    result.stdoutText = run.stdoutText;
    result.stderrText = run.stderrText;
    // Both shells say when a command left the project and the next one starts at the root
    // again; the transcript shows the line as a warning.
    if (warning) {
        const QString trimmed = result.stderrText.trimmed();
        result.stderrText = trimmed.isEmpty() ? *warning : trimmed + u'\n' + *warning;
    }
    const bool hasSession = _context.sessionId && !_context.sessionId->isEmpty();
    if (run.newCwd && *run.newCwd != start && hasSession) {
        [](std::optional<QString> session) -> QCoro::Task<void> { co_await clearCwdEnvFiles(session); }(_context.sessionId);
        if (_context.onCwdChanged) _context.onCwdChanged(*_context.sessionId, start, *run.newCwd);
    }

    const CommandInterpretation interpretation = _shell == ShellModeShell::Bash
                                                     ? interpretCommandResult(command, run.exitCode, run.stdoutText, run.stderrText)
                                                     : interpretPowerShellCommandResult(command, run.exitCode);
    result.exitCode = run.exitCode;
    result.timedOut = run.timedOut;
    result.interrupted = run.aborted;
    result.isError = interpretation.isError || run.timedOut || run.aborted;
    co_return result;
}

namespace {

// A coroutine of its own (not a capturing lambda), so that its state lives in its frame.
QCoro::Task<PromptShellResult> runPromptShellCommand(std::shared_ptr<ShellModeExecutor> executor,
                                                     PromptShellPermissionCheck permission, QString command) {
    const bool allowed = permission ? co_await permission(command) : false;
    if (!allowed) throw PromptShellPermissionError(QStringLiteral("Permission denied"));
    const ShellModeRunResult run = co_await executor->runShellMode(command);
    if (run.isError || run.timedOut || run.interrupted) throw PromptShellError(run.stdoutText, run.stderrText, run.interrupted);
    co_return PromptShellResult{run.stdoutText, run.stderrText};
}

}  // namespace

PromptShellRunner buildPromptShellRunner(std::shared_ptr<ShellModeExecutor> executor, PromptShellPermissionCheck permission) {
    return [executor, permission](QString command) { return runPromptShellCommand(executor, permission, std::move(command)); };
}

}  // namespace tl

#pragma once
// Runs one command in the foreground through a shell provider: output and final directory
// come back through files, with a time-out, cancellation, live progress and hand-over of the
// still running child to a background task.
#include <QString>
#include <QStringList>

#include "utils/abort_signal.h"
#include "utils/shell/shell_progress.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QProcess;

namespace tl {

class ShellProvider;

struct ShellExecResult {
    bool backgrounded = false;
    /// The still running child, only when backgrounded (its new owner must keep it alive).
    std::shared_ptr<QProcess> process;
    std::optional<QString> outputPath;  // only when backgrounded
    std::optional<QString> cwdPath;     // only when backgrounded
    qint64 pid = 0;
    int exitCode = -1;  // -1 after a time-out, an abort or backgrounding
    QString stdoutText;
    QString stderrText;
    bool timedOut = false;
    bool aborted = false;
    std::optional<QString> newCwd;
};

using ShellProgressCallback = std::function<void(const ShellProgress &)>;

struct ExecShellOptions {
    ShellProgressCallback onProgress;
    /// When set, the run can be moved to the background with requestShellBackground(runId).
    std::optional<QString> runId;
};

/// Runs `command` in `cwd`. Throws only when the child cannot be started (StateError with the
/// spawner's message). The command's own failure shows in the result.
QCoro::Task<ShellExecResult> execShell(std::shared_ptr<ShellProvider> provider, QString command, QString cwd,
                                       AbortSignalPtr signal, std::chrono::milliseconds timeout,
                                       ExecShellOptions options = ExecShellOptions());

/// Ends the process group led by `pid` (SIGTERM, then SIGKILL). Never fails.
QCoro::Task<void> killProcessTree(qint64 pid);

/// Moves the foreground run registered under `runId` to the background; false when none is.
bool requestShellBackground(const QString &runId);
/// Moves every registered foreground run to the background; returns their ids.
QStringList requestAllShellBackgrounds();
/// The ids of the foreground runs registered now.
QStringList foregroundShellRunIds();

/// Largest part of an output file read back into a result; the rest stays in the file.
inline constexpr qint64 kMaxShellOutputReadBytes = 64LL * 1024 * 1024;

}  // namespace tl

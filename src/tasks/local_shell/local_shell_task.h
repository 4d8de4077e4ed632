#pragma once
// Shell commands running as background tasks: started that way or adopted from a foreground
// run the user moved to the background. Each writes to an output file, is watched for a stall
// on an interactive prompt, and reports its end to its conversation as a task notification.
#include "tasks/task_registry.h"
#include "utils/json.h"
#include "utils/shell/background_shell_run.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QProcess;

namespace tl {

class ShellProvider;

enum class ShellTaskKind { Bash };

struct ShellResult {
    int code = 0;
    bool operator==(const ShellResult &) const = default;
};

struct LocalShellTaskState : TaskStateBase {
    LocalShellTaskState(QString command, QString description, QString id, QString outputFile, std::optional<QString> toolUseId);
    std::shared_ptr<TaskStateBase> clone() const override { return std::make_shared<LocalShellTaskState>(*this); }

    QString command;
    ShellTaskKind kind = ShellTaskKind::Bash;
    std::optional<ShellResult> result;
    std::shared_ptr<QProcess> process;  // the running child, or none
};

using LocalShellTaskPtr = std::shared_ptr<const LocalShellTaskState>;

/// Starts `command` in `cwd` as a background task; returns once the child runs. Throws
/// StateError with the spawner's message after recording the task as failed.
QCoro::Task<LocalShellTaskPtr> spawnShellTask(QString command, QString cwd, QString description,
                                              std::shared_ptr<ShellProvider> provider, TaskRegistryPtr registry,
                                              QString userId);
/// Registers an already running child (from a backgrounded foreground run) as a task.
QCoro::Task<LocalShellTaskPtr> adoptShellTask(QString command, QString cwdPath, QString description, QString outputPath,
                                              std::shared_ptr<QProcess> process, TaskRegistryPtr registry,
                                              std::optional<QString> toolUseId = std::nullopt);
/// The shell tools' answer for a command that now runs as `task` ("status": "async_launched").
Json asyncLaunchedResult(const LocalShellTaskState &task, const QString &command, const QString &cwd);
/// The shell-mode runner's hand-over: adopts a backgrounded run into the registry `tasks` gives
/// at that moment; StateError "No task registry for background shell runs" when it gives none.
BackgroundShellAdopter shellTaskAdopter(std::function<TaskRegistryPtr()> tasks);
/// Ends the task's whole process group, then marks it killed (and notified: no notification).
/// Never fails.
QCoro::Task<void> killTask(QString taskId, TaskRegistryPtr registry);
/// Registers killTask for local_bash tasks once per process.
void ensureLocalShellKillerRegistered();

struct ShellNotification {
    QString taskId;
    TaskType taskType = TaskType::LocalBash;
    std::optional<QString> toolUseId;
    QString outputFile;
    TaskStatus status = TaskStatus::Running;
    QString summary;
    std::optional<int> exitCode;
};
QString renderShellNotificationXml(const ShellNotification &notification);
/// The summary shown when a task seems to wait for input.
QString renderStallNotification(const QString &description, const QString &outputPath, const QString &tail, const QString &taskId);
/// "&", "<", ">", double and single quote as XML entities.
QString escapeNotificationXml(const QString &text);

/// Tests shorten the watchdog's period and the pause that counts as a stall.
void setShellStallTimingForTesting(std::chrono::milliseconds tick, std::chrono::milliseconds threshold);

}  // namespace tl

/*
 * Runs shell commands as background tasks: it starts a child process or adopts an existing one,
 * records its end in the task registry and notifies the task's conversation. Both ways in meet in
 * watchExit, which ties the process's finished signal to the final status and puts a watchdog on
 * the output file. A kill first enters the task id in a shared set, so that the exit handler
 * leaves the outcome to killTask. Exit and stall messages share one XML renderer.
 */
#include "tasks/local_shell/local_shell_task.h"

#include "utils/task_notification_sink.h"
#include "utils/ecma_regex.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_temp_dir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTimer>

#include <qcoro/qcoroprocess.h>


namespace tl {

namespace {

// The tick is read when a watchdog is built, the threshold at every tick, so a change of the
// threshold also reaches watchdogs already running.
std::chrono::milliseconds g_stallTick{5000};
std::chrono::milliseconds g_stallThreshold{45000};

// Tasks whose kill is under way: their exit must not be reported as an ordinary end.
QSet<QString> &killsInProgress() {
    static QSet<QString> ids;
    return ids;
}

// Deleter of spawned processes. It kills the whole group, because ending the shell alone could
// leave its children running. Deletion is deferred because the last reference may be dropped
// inside the process's own finished signal, when the exit handler resets the state's pointer.
void releaseProcess(QProcess *process) {
    if (process->state() != QProcess::NotRunning) ProcessGroup::killGroupNow(process->processId());
    process->deleteLater();
}

// Null for an unknown id or a task of another type; the registry itself must not be null.
std::shared_ptr<const LocalShellTaskState> shellTask(const TaskRegistryPtr &registry, const QString &id) {
    return std::dynamic_pointer_cast<const LocalShellTaskState>(registry->get(id));
}

void enqueueShellNotification(const TaskRegistryPtr &registry, const QString &taskId) {
    const auto task = shellTask(registry, taskId);
    // A task is reported once. killTask sets the flag together with the killed status, so a task
    // it stops sends no message from here.
    if (!task || task->notified) return;
    if (task->status == TaskStatus::Pending || task->status == TaskStatus::Running) return;
    const QString quoted = u'"' + task->description + u'"';
    QString summary;
    switch (task->status) {
    case TaskStatus::Completed:
        summary = QStringLiteral("Background command ") + quoted + QStringLiteral(" completed (exit code ") +
                  QString::number(task->result ? task->result->code : 0) + u')';
        break;
    case TaskStatus::Failed:
        // A task that failed before its process ran has no result, so its summary names exit code
        // -1 while the exit code field below stays unset.
        summary = QStringLiteral("Background command ") + quoted + QStringLiteral(" failed with exit code ") +
                  QString::number(task->result ? task->result->code : -1);
        break;
    default:
        summary = QStringLiteral("Background command ") + quoted + QStringLiteral(" was stopped");
        break;
    }
    ShellNotification n;
    n.taskId = task->id;
    n.taskType = task->type;
    n.toolUseId = task->toolUseId;
    n.outputFile = task->outputFile;
    n.status = task->status;
    n.summary = summary;
    if (task->result) n.exitCode = task->result->code;
    deliverTaskNotification(task->sessionId, renderShellNotificationXml(n));
    registry->updateTaskState<LocalShellTaskState>(taskId, [](LocalShellTaskState &s) { s.notified = true; });
}

// Watches the output file; a pause after text that looks like a question for the user is
// reported once per pause.
class StallWatchdog {
public:
    StallWatchdog(QString outputPath, std::weak_ptr<TaskRegistry> registry, QString taskId)
        : _outputPath(std::move(outputPath)), _registry(std::move(registry)), _taskId(std::move(taskId)) {
        _sinceGrowth.start();
        _timer.setInterval(g_stallTick);
        // The timer is a member and also the context of the connection, so the captured pointer
        // cannot be used once the watchdog is gone.
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { tick(); });
        _timer.start();
    }
    void cancel() { _timer.stop(); }

private:
    void tick() {
        // Qt does not support exceptions leaving a slot, so a failed tick ends here and the next
        // one tries again.
        try {
            const auto registry = _registry.lock();
            const auto task = registry ? shellTask(registry, _taskId) : nullptr;
            // The watchdog also stops by itself when the registry is gone, the task is no longer
            // known or it has ended.
            if (!task || isTerminalTaskStatus(task->status)) {
                cancel();
                return;
            }
            const QFileInfo info(_outputPath);
            if (!info.exists()) return;
            const qint64 size = info.size();
            // Growth begins a new quiet period and allows a new report. The last size starts at 0,
            // so the first tick that finds a non-empty file counts as growth too.
            if (size > _lastSize) {
                _lastSize = size;
                _sinceGrowth.restart();
                _stallReported = false;
                return;
            }
            // Quiet time runs from the tick that noticed the growth, not from the write. With the
            // default timing, output written at 12 s is noticed at about 15 s and reported no
            // earlier than about 60 s.
            if (_stallReported || _sinceGrowth.elapsed() < g_stallThreshold.count()) return;
            QFile file(_outputPath);
            if (!file.open(QIODevice::ReadOnly)) return;
            // A prompt stands at the end of the output, so the last 1024 bytes are enough and a
            // large file is not read whole.
            file.seek(std::max<qint64>(0, size - 1024));
            const QString tail = QString::fromUtf8(file.readAll());
            // Compiled once for all watchdogs. Case is ignored, so [Y/n] matches as well as [y/N].
            static const EcmaRegex prompt(QStringLiteral("(\\(y/n\\)|\\[y/N\\]|Press any key|Continue\\?|\\(yes/no\\))"), QStringLiteral("i"));
            // Without a match the pause stays unreported, and the tail is read again at each tick
            // until the file grows.
            if (!prompt.test(tail)) return;
            // Set before delivery, so an exception from it does not repeat the report at every
            // tick.
            _stallReported = true;
            // The task's notified flag is left alone here, so the notification about its end can
            // still follow.
            deliverTaskNotification(task->sessionId, renderStallNotification(task->description, _outputPath, tail, _taskId));
        } catch (...) {
        }
    }

    QString _outputPath;
    std::weak_ptr<TaskRegistry> _registry;
    QString _taskId;
    QTimer _timer;
    QElapsedTimer _sinceGrowth;
    qint64 _lastSize = 0;
    bool _stallReported = false;
};

// What happens when the child of a task exits: stop watching, drop the cwd file, record the
// end (unless it is already final) and notify.
void watchExit(const std::shared_ptr<QProcess> &process, const TaskRegistryPtr &registry, const QString &taskId,
               const QString &cwdPath, const QString &outputPath) {
    // The finished handler below holds the only lasting reference, so the watchdog lives as long
    // as that connection.
    auto watchdog = std::make_shared<StallWatchdog>(outputPath, registry, taskId);
    // A strong pointer in the handler would close a cycle: the registry holds the state, the state
    // the process, and the process its connections.
    std::weak_ptr<TaskRegistry> weak = registry;
    // Standard error is read and thrown away; otherwise QProcess would keep it in memory for as
    // long as the child writes.
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                     [p = process.get()] { p->readAllStandardError(); });
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [weak, taskId, cwdPath, watchdog](int code, QProcess::ExitStatus status) {
                         // Stopped first, so that no stall report can follow the exit.
                         watchdog->cancel();
                         QFile::remove(cwdPath);
                         const auto registry = weak.lock();
                         // During a kill the final status is written by killTask; going on here
                         // would record the forced exit as a failure and announce it.
                         if (!registry || killsInProgress().contains(taskId)) return;
                         // A normal exit with 3 stays 3. A crash reported with 9 becomes 137, and
                         // even one reported with 0 becomes 128, so a crash never counts as
                         // completed.
                         const int exitCode = status == QProcess::NormalExit ? code : 128 + code;
                         registry->updateTaskState<LocalShellTaskState>(taskId, [exitCode](LocalShellTaskState &s) {
                             if (isTerminalTaskStatus(s.status)) return;
                             s.result = ShellResult{exitCode};
                             s.status = exitCode == 0 ? TaskStatus::Completed : TaskStatus::Failed;
                             s.endTime = QDateTime::currentDateTimeUtc();
                             s.process.reset();
                         });
                         // Must follow the update, since the notification is built from the
                         // recorded status and exit code.
                         enqueueShellNotification(registry, taskId);
                     });
}

}  // namespace

LocalShellTaskState::LocalShellTaskState(QString command_, QString description, QString id, QString outputFile,
                                         std::optional<QString> toolUseId)
    : TaskStateBase(std::move(description), std::move(id), std::move(outputFile), std::move(toolUseId), TaskType::LocalBash),
      command(std::move(command_)) {}

QCoro::Task<LocalShellTaskPtr> spawnShellTask(QString command, QString cwd, QString description,
                                              std::shared_ptr<ShellProvider> provider, TaskRegistryPtr registry,
                                              QString userId) {
    const QString id = generateTaskId(TaskType::LocalBash);
    const QString outputFile = co_await taskOutputPath(userId, id);
    auto state = std::make_shared<LocalShellTaskState>(command, description, id, outputFile, std::nullopt);
    state->status = TaskStatus::Running;
    // Registered before the steps that can fail, so that a failed launch shows up as a failed task
    // with its own notification.
    registry->registerTask(state);

    const QString cwdPath = ShellTempDir::uniquePath(QStringLiteral("tl_cwd_bg_") + id + u'_');
    // Ends the task and notifies, then returns the exception for the caller to throw. The
    // conversation gets the notification, the code that awaits the launch gets the error text.
    auto fail = [&](const QString &message) {
        registry->updateTaskState<LocalShellTaskState>(id, [](LocalShellTaskState &s) {
            if (isTerminalTaskStatus(s.status)) return;
            s.status = TaskStatus::Failed;
            s.endTime = QDateTime::currentDateTimeUtc();
        });
        enqueueShellNotification(registry, id);
        return StateError(message);
    };

    QStringList args;
    try {
        const QString line = co_await provider->buildExecCommand(command, outputFile, cwdPath);
        args = provider->getSpawnArgs(line);
        QDir().mkpath(QFileInfo(outputFile).absolutePath());
        // Opening the file now shows before the launch whether it can be written and gives the
        // watchdog a file to measure. Append mode keeps what it may already contain.
        QFile file(outputFile);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) throw StateError(file.errorString());
        file.close();
    } catch (const TlError &e) {
        throw fail(e.message());
    } catch (const std::exception &e) {
        throw fail(QString::fromUtf8(e.what()));
    }

    std::shared_ptr<QProcess> process(new QProcess, releaseProcess);
    // Has to happen before the start: the deleter and killTask address the process id as a group,
    // which reaches the shell's children only if the child leads its own.
    ProcessGroup::placeInOwnGroup(*process);
    process->setProgram(provider->executable());
    process->setArguments(args);
    process->setWorkingDirectory(cwd);
    process->setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
    // A command that reads standard input meets its end at once instead of waiting for input
    // nobody can give.
    process->setStandardInputFile(QProcess::nullDevice());
    // Nothing is captured through QProcess; the output path was handed to buildExecCommand above.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start();
    if (!co_await ProcessGroup::awaitStarted(*process)) throw fail(process->errorString());
    refreshWorkEnvironmentAfterProcess(process.get());

    // Keeps the process alive after this coroutine ends, as watchExit holds only a raw pointer,
    // and gives killTask something to terminate.
    registry->updateTaskState<LocalShellTaskState>(id, [process](LocalShellTaskState &s) { s.process = process; });
    watchExit(process, registry, id, cwdPath, outputFile);
    co_return shellTask(registry, id);
}

QCoro::Task<LocalShellTaskPtr> adoptShellTask(QString command, QString cwdPath, QString description, QString outputPath,
                                              std::shared_ptr<QProcess> process, TaskRegistryPtr registry,
                                              std::optional<QString> toolUseId) {
    const QString id = generateTaskId(TaskType::LocalBash);
    auto state = std::make_shared<LocalShellTaskState>(command, description, id, outputPath, toolUseId);
    state->status = TaskStatus::Running;
    state->process = process;
    registry->registerTask(state);
    // The handlers must be connected before the check below, because the signal it emits runs them
    // on the spot.
    watchExit(process, registry, id, cwdPath, outputPath);
    // The child may have ended between the hand-over and now.
    if (process->state() == QProcess::NotRunning) Q_EMIT process->finished(process->exitCode(), process->exitStatus());
    co_return shellTask(registry, id);
}

namespace {

// A coroutine of its own (not a capturing lambda), so that its state lives in its frame.
QCoro::Task<AdoptedShellTask> adoptIntoRegistry(std::function<TaskRegistryPtr()> tasks, BackgroundShellRun run) {
    // The accessor may be empty or return null; both end in the same error before a task is
    // created.
    const TaskRegistryPtr registry = tasks ? tasks() : nullptr;
    if (!registry) throw StateError(QStringLiteral("No task registry for background shell runs"));
    const auto task = co_await adoptShellTask(run.command, run.cwd, run.description, run.outputPath, run.process, registry);
    co_return AdoptedShellTask{task->id, task->outputFile};
}

}  // namespace

// The registry is looked up at each adoption, not when the adopter is made, so the adopter can be
// set up before the registry exists.
BackgroundShellAdopter shellTaskAdopter(std::function<TaskRegistryPtr()> tasks) {
    return [tasks](BackgroundShellRun run) { return adoptIntoRegistry(tasks, std::move(run)); };
}

// Parameters are taken by value because the coroutine suspends and must not depend on the caller's
// objects.
QCoro::Task<void> killTask(QString taskId, TaskRegistryPtr registry) {
    try {
        const auto task = shellTask(registry, taskId);
        if (!task) co_return;
        if (task->process && task->process->state() != QProcess::NotRunning) {
            const auto process = task->process;  // alive until the group is gone
            // Entered before the first suspension, since the finished signal can arrive while
            // terminate is awaited.
            killsInProgress().insert(taskId);
            co_await ProcessGroup::terminate(process->processId());
            // Gives QProcess up to 2000 ms to notice the exit, so that its finished handler runs
            // while the id is still in the set.
            if (process->state() != QProcess::NotRunning) co_await ProcessGroup::awaitFinished(*process, std::chrono::milliseconds(2000));
            killsInProgress().remove(taskId);
        }
        // Also reached when no process is running. If the task ended by itself in the meantime,
        // its status and notification flag stay untouched.
        registry->updateTaskState<LocalShellTaskState>(taskId, [](LocalShellTaskState &s) {
            if (isTerminalTaskStatus(s.status)) return;
            s.status = TaskStatus::Killed;
            s.endTime = QDateTime::currentDateTimeUtc();
            s.notified = true;
            s.process.reset();
        });
    } catch (...) {
        // An id left in the set would make the exit handler ignore this task's end.
        killsInProgress().remove(taskId);
    }
}

void ensureLocalShellKillerRegistered() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerTaskKiller(TaskType::LocalBash, [](QString id, TaskRegistryPtr registry) { return killTask(std::move(id), std::move(registry)); });
}

QString escapeNotificationXml(const QString &text) {
    QString out = text;
    // The ampersand must come first; replaced later, it would escape again the ampersands that the
    // other replacements put in.
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    out.replace(u'"', QStringLiteral("&quot;"));
    out.replace(u'\'', QStringLiteral("&apos;"));
    return out;
}

// Command and directory are reported as the caller passes them; the id and the output path come
// from the task.
Json asyncLaunchedResult(const LocalShellTaskState &task, const QString &command, const QString &cwd) {
    Json result = Json::object();
    result["status"] = "async_launched";
    result["taskId"] = task.id;
    result["command"] = command;
    result["cwd"] = cwd;
    result["outputFile"] = task.outputFile;
    return result;
}

QString renderShellNotificationXml(const ShellNotification &n) {
    auto element = [](const QString &name, const QString &value) {
        return QStringLiteral("  <") + name + u'>' + escapeNotificationXml(value) + QStringLiteral("</") + name + QStringLiteral(">\n");
    };
    QString out = QStringLiteral("<task-notification>\n");
    out += element(QStringLiteral("task-id"), n.taskId);
    out += element(QStringLiteral("task-type"), taskTypeName(n.taskType));
    if (n.toolUseId && !n.toolUseId->isEmpty()) out += element(QStringLiteral("tool-use-id"), *n.toolUseId);
    out += element(QStringLiteral("output-file"), n.outputFile);
    out += element(QStringLiteral("status"), taskStatusName(n.status));
    out += element(QStringLiteral("summary"), n.summary);
    // Tested for presence, so exit code 0 is written too.
    if (n.exitCode) out += QStringLiteral("  <exit-code>") + QString::number(*n.exitCode) + QStringLiteral("</exit-code>\n");
    out += QStringLiteral("</task-notification>");
    return out;
}

// The task still runs, so the status says so and no exit code is set. Of a 900-character tail the
// summary keeps the last 256 and drops the first 644.
QString renderStallNotification(const QString &description, const QString &outputPath, const QString &tail, const QString &taskId) {
    ShellNotification n;
    n.taskId = taskId;
    n.outputFile = outputPath;
    n.status = TaskStatus::Running;
    n.summary = QStringLiteral("Background command \"") + description +
                QStringLiteral("\" appears to be waiting on an interactive prompt. Last output (truncated):\n") +
                (tail.size() > 256 ? tail.right(256) : tail);
    return renderShellNotificationXml(n);
}

// A new tick applies only to watchdogs built afterwards, so call this before starting the task
// under test.
void setShellStallTimingForTesting(std::chrono::milliseconds tick, std::chrono::milliseconds threshold) {
    g_stallTick = tick;
    g_stallThreshold = threshold;
}

}  // namespace tl

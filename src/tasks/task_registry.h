#pragma once
// The background work of one conversation: shell commands, sub-agents and consolidation runs.
// Each task has an id and one state record; every change publishes a new snapshot (the
// `tasksChanged` signal), a finished task is forgotten five seconds after its last change, and
// tasks are stopped through kill functions registered per task type.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"

class QTimer;

namespace tl {

enum class TaskType { LocalBash, LocalAgent, RemoteAgent, InProcessTeammate, LocalWorkflow, MonitorMcp, Dream };
enum class TaskStatus { Pending, Running, Completed, Failed, Killed };

QString taskTypeName(TaskType type);
QString taskStatusName(TaskStatus status);
bool isTerminalTaskStatus(TaskStatus status);

struct TaskStateBase {
    TaskStateBase(QString description, QString id, QString outputFile, std::optional<QString> toolUseId, TaskType type);
    virtual ~TaskStateBase() = default;
    virtual std::shared_ptr<TaskStateBase> clone() const = 0;

    QString id;
    TaskType type;
    TaskStatus status = TaskStatus::Pending;
    std::optional<QString> sessionId;
    QString description;
    std::optional<QString> toolUseId;
    QDateTime startTime;
    std::optional<QDateTime> endTime;
    QString outputFile;
    bool notified = false;
};

using TaskStatePtr = std::shared_ptr<const TaskStateBase>;

class TaskRegistry : public QObject {
    Q_OBJECT
public:
    explicit TaskRegistry(std::optional<QString> sessionId = std::nullopt);
    ~TaskRegistry() override;

    TaskStatePtr get(const QString &id) const;
    /// Every task in registration order; empty once disposed.
    std::vector<TaskStatePtr> snapshot() const;
    /// Whether any task has not reached a terminal status.
    bool hasRunningTask() const;
    /// Throws StateError "Task already registered: <id>"; does nothing once disposed.
    void registerTask(std::shared_ptr<TaskStateBase> state);
    /// Replaces the state of `id` by a copy changed by `mutate`, when it is a T; a terminal
    /// result (re)starts the task's eviction delay.
    template <typename T>
    void updateTaskState(const QString &id, const std::function<void(T &)> &mutate) {
        if (_disposed) return;
        const auto current = std::dynamic_pointer_cast<const T>(get(id));
        if (!current) return;
        auto copy = std::static_pointer_cast<T>(current->clone());
        mutate(*copy);
        store(copy);
    }
    /// Forgets the task at once.
    void evictTask(const QString &id);
    std::optional<QString> sessionId() const { return _sessionId; }
    QList<TaskStatePtr> tasks() const;
    /// Cancels the eviction timers; afterwards the registry reads empty and ignores changes.
    void dispose();
    bool isDisposed() const { return _disposed; }

    /// How long a finished task stays visible after its last change.
    std::chrono::milliseconds evictionDelay = std::chrono::seconds(5);

Q_SIGNALS:
    void tasksChanged();

private:
    void store(std::shared_ptr<TaskStateBase> state);
    void scheduleEviction(const QString &id);
    void cancelEviction(const QString &id);
    std::optional<QString> _sessionId;
    QHash<QString, TaskStatePtr> _tasks;
    std::vector<QString> _order;
    QHash<QString, QTimer *> _evictionTimers;
    bool _disposed = false;
};

using TaskRegistryPtr = std::shared_ptr<TaskRegistry>;
using TaskKiller = std::function<QCoro::Task<void>(QString taskId, TaskRegistryPtr registry)>;

enum class StopTaskErrorCode { notFound, notRunning, unsupportedType };
QString stopTaskErrorCodeName(StopTaskErrorCode code);

/// Why a task could not be stopped. Its text form is "StopTaskError(<code>): <message>"; the
/// message alone is what `message()` returns.
class StopTaskError : public StateError {
public:
    StopTaskError(StopTaskErrorCode code, const QString &message);
    StopTaskErrorCode code;
    QString text() const;
};

/// The type's letter followed by 8 characters of [0-9a-z], drawn from the secure random source.
QString generateTaskId(TaskType type);
/// Whether a text has the shape of an id this system makes (a type letter and 8 of [0-9a-z]);
/// ids read from data are checked with this before they name a file.
bool isValidTaskId(const QString &id);
void registerTaskKiller(TaskType type, TaskKiller killer);
/// Throws StopTaskError notFound ("Task not found: <id>"), notRunning ("Task <id> is not running
/// (status=<status>)") or unsupportedType ("No killer registered for task type <type>").
QCoro::Task<void> stopTask(QString taskId, TaskRegistryPtr registry);
/// The user's tasks folder (created) joined with taskId + ".out".
QCoro::Task<QString> taskOutputPath(QString userId, QString taskId);
/// The user's tasks folder, created when missing.
QString ensureTaskOutputDir(const QString &userId);
/// Makes `outputPath` a symbolic link to `targetPath`, replacing what is there; when no link can
/// be made an empty file is left at `outputPath`. Never fails.
void initTaskOutputAsSymlink(const QString &outputPath, const QString &targetPath);

void ensureDreamKillerRegistered();
void ensureRemoteAgentKillerRegistered();
void ensureMonitorMcpKillerRegistered();
void ensureInProcessTeammateKillerRegistered();
void ensureLocalWorkflowKillerRegistered();

}  // namespace tl

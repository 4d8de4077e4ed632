#pragma once
// The least of the background-task registry that shell tasks need: task states keyed by id,
// one registry per conversation, killers per task type, ids and output files. The sub-agent
// and task subsystem builds on this.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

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

class TaskRegistry : public QObject {
    Q_OBJECT
public:
    explicit TaskRegistry(std::optional<QString> sessionId = std::nullopt);

    std::shared_ptr<const TaskStateBase> get(const QString &id) const;
    /// Throws StateError "Task already registered: <id>"; does nothing once disposed.
    void registerTask(std::shared_ptr<TaskStateBase> state);
    /// Replaces the state of `id` by a copy changed by `mutate`, when it is a T.
    template <typename T>
    void updateTaskState(const QString &id, const std::function<void(T &)> &mutate) {
        if (_disposed) return;
        const auto current = std::dynamic_pointer_cast<const T>(get(id));
        if (!current) return;
        auto copy = std::static_pointer_cast<T>(current->clone());
        mutate(*copy);
        store(copy);
    }
    std::optional<QString> sessionId() const { return _sessionId; }
    QList<std::shared_ptr<const TaskStateBase>> tasks() const { return _tasks.values(); }
    void dispose() { _disposed = true; }

Q_SIGNALS:
    void tasksChanged();

private:
    void store(std::shared_ptr<TaskStateBase> state);
    std::optional<QString> _sessionId;
    QHash<QString, std::shared_ptr<const TaskStateBase>> _tasks;
    bool _disposed = false;
};

using TaskRegistryPtr = std::shared_ptr<TaskRegistry>;
using TaskKiller = std::function<QCoro::Task<void>(QString taskId, TaskRegistryPtr registry)>;

/// "b" + 8 characters of [0-9a-z] for local_bash (other types their own letter).
QString generateTaskId(TaskType type);
void registerTaskKiller(TaskType type, TaskKiller killer);
/// Throws StateError "Task not found: <id>", "No killer registered for task type <type>" or
/// "Task <id> is not running (status=<status>)".
QCoro::Task<void> stopTask(QString taskId, TaskRegistryPtr registry);
/// The user's tasks folder (created) joined with taskId + ".out".
QCoro::Task<QString> taskOutputPath(QString userId, QString taskId);

}  // namespace tl

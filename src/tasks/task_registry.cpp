#include "tasks/task_registry.h"

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"

#include <QDir>
#include <QRandomGenerator>

namespace tl {

namespace {

QHash<int, TaskKiller> &killers() {
    static QHash<int, TaskKiller> table;
    return table;
}

QChar prefixFor(TaskType type) {
    switch (type) {
    case TaskType::LocalBash: return u'b';
    case TaskType::LocalAgent: return u'a';
    case TaskType::RemoteAgent: return u'r';
    case TaskType::InProcessTeammate: return u't';
    case TaskType::LocalWorkflow: return u'w';
    case TaskType::MonitorMcp: return u'm';
    case TaskType::Dream: return u'd';
    }
    return u'x';
}

}  // namespace

QString taskTypeName(TaskType type) {
    switch (type) {
    case TaskType::LocalBash: return QStringLiteral("local_bash");
    case TaskType::LocalAgent: return QStringLiteral("local_agent");
    case TaskType::RemoteAgent: return QStringLiteral("remote_agent");
    case TaskType::InProcessTeammate: return QStringLiteral("in_process_teammate");
    case TaskType::LocalWorkflow: return QStringLiteral("local_workflow");
    case TaskType::MonitorMcp: return QStringLiteral("monitor_mcp");
    case TaskType::Dream: return QStringLiteral("dream");
    }
    return {};
}

QString taskStatusName(TaskStatus status) {
    switch (status) {
    case TaskStatus::Pending: return QStringLiteral("pending");
    case TaskStatus::Running: return QStringLiteral("running");
    case TaskStatus::Completed: return QStringLiteral("completed");
    case TaskStatus::Failed: return QStringLiteral("failed");
    case TaskStatus::Killed: return QStringLiteral("killed");
    }
    return {};
}

bool isTerminalTaskStatus(TaskStatus status) {
    return status == TaskStatus::Completed || status == TaskStatus::Failed || status == TaskStatus::Killed;
}

TaskStateBase::TaskStateBase(QString description_, QString id_, QString outputFile_, std::optional<QString> toolUseId_, TaskType type_)
    : id(std::move(id_)), type(type_), description(std::move(description_)), toolUseId(std::move(toolUseId_)),
      startTime(QDateTime::currentDateTimeUtc()), outputFile(std::move(outputFile_)) {}

TaskRegistry::TaskRegistry(std::optional<QString> sessionId) : _sessionId(std::move(sessionId)) {}

std::shared_ptr<const TaskStateBase> TaskRegistry::get(const QString &id) const { return _tasks.value(id); }

void TaskRegistry::registerTask(std::shared_ptr<TaskStateBase> state) {
    if (_disposed) return;
    if (_tasks.contains(state->id)) throw StateError(QStringLiteral("Task already registered: ") + state->id);
    if (_sessionId) state->sessionId = _sessionId;
    store(std::move(state));
}

void TaskRegistry::store(std::shared_ptr<TaskStateBase> state) {
    const QString id = state->id;
    _tasks.insert(id, std::move(state));
    Q_EMIT tasksChanged();
}

QString generateTaskId(TaskType type) {
    static const QString alphabet = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
    QString id(prefixFor(type));
    // 252 is the largest multiple of 36 below 256: higher bytes would bias the draw.
    while (id.size() < 9) {
        const quint32 byte = QRandomGenerator::system()->generate() & 0xFF;
        if (byte >= 252) continue;
        id += alphabet.at(byte % 36);
    }
    return id;
}

void registerTaskKiller(TaskType type, TaskKiller killer) { killers().insert(static_cast<int>(type), std::move(killer)); }

QCoro::Task<void> stopTask(QString taskId, TaskRegistryPtr registry) {
    const auto state = registry->get(taskId);
    if (!state) throw StateError(QStringLiteral("Task not found: ") + taskId);
    const auto killer = killers().value(static_cast<int>(state->type));
    if (!killer) throw StateError(QStringLiteral("No killer registered for task type ") + taskTypeName(state->type));
    if (state->status != TaskStatus::Running)
        throw StateError(QStringLiteral("Task ") + taskId + QStringLiteral(" is not running (status=") + taskStatusName(state->status) + u')');
    co_await killer(taskId, registry);
}

QCoro::Task<QString> taskOutputPath(QString userId, QString taskId) {
    const QString folder = FileToolsSandbox::tasksPath(userId);
    FileToolsSandbox::ensureDirSync(folder);
    co_return QDir(folder).filePath(taskId + QStringLiteral(".out"));
}

}  // namespace tl

#include "tasks/dream/dream_task.h"

#include <QDateTime>

#include "tasks/local_agent/local_agent_task.h"

namespace tl {

QString startDreamTask(std::shared_ptr<TurnCancelToken> cancelToken, DreamRollback rollback, const TaskRegistryPtr &registry,
                       int sessionsReviewing) {
    registerDreamTaskKiller();
    auto state = std::make_shared<DreamTaskState>(generateTaskId(TaskType::Dream));
    state->sessionsReviewing = sessionsReviewing;
    state->cancelToken = std::move(cancelToken);
    state->rollback = std::move(rollback);
    state->status = TaskStatus::Running;
    state->notified = true;
    state->startTime = QDateTime::currentDateTime();
    const QString id = state->id;
    if (registry) registry->registerTask(state);
    return id;
}

void addDreamTurn(const QString &taskId, const QString &text, int toolUseCount, const QStringList &touched,
                  const TaskRegistryPtr &registry) {
    if (!registry) return;
    registry->updateTaskState<DreamTaskState>(taskId, [&](DreamTaskState &task) {
        QStringList fresh;
        for (const QString &path : touched)
            if (!task.filesTouched.contains(path) && !fresh.contains(path)) fresh << path;
        if (text.isEmpty() && toolUseCount == 0 && fresh.isEmpty()) return;
        if (!text.isEmpty() || toolUseCount != 0) {
            task.turns.push_back(DreamTurn{text, toolUseCount});
            if (task.turns.size() > size_t(DreamTaskState::kMaxTurns))
                task.turns.erase(task.turns.begin(), task.turns.end() - DreamTaskState::kMaxTurns);
        }
        task.filesTouched << fresh;
    });
}

namespace {
void endDreamTask(const QString &taskId, const TaskRegistryPtr &registry, TaskStatus status) {
    if (!registry) return;
    registry->updateTaskState<DreamTaskState>(taskId, [&](DreamTaskState &task) {
        if (isTerminalTaskStatus(task.status)) return;
        task.status = status;
        task.endTime = QDateTime::currentDateTime();
        task.notified = true;
    });
}
}  // namespace

void completeDreamTask(const QString &taskId, const TaskRegistryPtr &registry) { endDreamTask(taskId, registry, TaskStatus::Completed); }
void failDreamTask(const QString &taskId, const TaskRegistryPtr &registry) { endDreamTask(taskId, registry, TaskStatus::Failed); }

QCoro::Task<void> killDreamTask(QString taskId, TaskRegistryPtr registry) {
    if (!registry) co_return;
    DreamRollback rollback;
    registry->updateTaskState<DreamTaskState>(taskId, [&](DreamTaskState &task) {
        if (isTerminalTaskStatus(task.status)) return;
        task.abort();
        rollback = task.rollback;
        task.status = TaskStatus::Killed;
        task.endTime = QDateTime::currentDateTime();
        task.notified = true;
    });
    if (rollback) {
        auto undo = rollback();
        co_await undo;
    }
}

void registerDreamTaskKiller() {
    // Installed again by every start, so a placeholder stopper never stays in its place.
    registerTaskKiller(TaskType::Dream, [](QString taskId, TaskRegistryPtr registry) -> QCoro::Task<void> {
        auto kill = killDreamTask(taskId, registry);
        co_await kill;
    });
}

DreamTaskHooks makeDreamTaskHooks(TaskRegistryPtr registry, std::function<void(const QStringList &paths)> onMemorySaved) {
    DreamTaskHooks hooks;
    hooks.onStart = [registry](int sessions, qint64, std::shared_ptr<TurnCancelToken> token, DreamRollback rollback) {
        return startDreamTask(std::move(token), std::move(rollback), registry, sessions);
    };
    hooks.onComplete = [registry, onMemorySaved](const QString &taskId) {
        QStringList touched;
        if (const auto task = std::dynamic_pointer_cast<const DreamTaskState>(registry->get(taskId))) touched = task->filesTouched;
        completeDreamTask(taskId, registry);
        if (!touched.isEmpty() && onMemorySaved) onMemorySaved(touched);
    };
    hooks.onFail = [registry](const QString &taskId, const QString &) { failDreamTask(taskId, registry); };
    hooks.onTurn = [registry](const QString &taskId, const QString &text, int toolUses, const QStringList &touched) {
        addDreamTurn(taskId, text, toolUses, touched, registry);
    };
    return hooks;
}

bool isBackgroundTask(const TaskStateBase &task) {
    if (task.status != TaskStatus::Running && task.status != TaskStatus::Pending) return false;
    if (task.type == TaskType::LocalAgent) {
        const auto *agent = dynamic_cast<const LocalAgentTaskState *>(&task);
        return agent && agent->isBackgrounded;
    }
    return true;
}

QString getPillLabel(const std::vector<TaskStatePtr> &tasks) {
    const qsizetype n = qsizetype(tasks.size());
    const auto all = [&](TaskType type) {
        return std::all_of(tasks.begin(), tasks.end(), [type](const TaskStatePtr &t) { return t && t->type == type; });
    };
    const auto counted = [n](const char *one, const char *many) {
        return n == 1 ? QString::fromLatin1(one) : QStringLiteral("%1 %2").arg(n).arg(QLatin1String(many));
    };
    if (n > 0 && all(TaskType::Dream)) return QStringLiteral("dreaming");
    if (n > 0 && all(TaskType::LocalWorkflow)) return counted("1 background workflow", "background workflows");
    if (n > 0 && all(TaskType::LocalAgent)) return counted("1 local agent", "local agents");
    if (n > 0 && all(TaskType::LocalBash)) return counted("1 shell", "shells");
    return QStringLiteral("%1 background %2").arg(n).arg(n == 1 ? QStringLiteral("task") : QStringLiteral("tasks"));
}

}  // namespace tl

#pragma once
// A memory-consolidation run ("dream") as a background task of its conversation: watched turn
// by turn, stopped by the user (which cancels the run and rolls it back), never notified.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "tasks/task_registry.h"
#include "utils/abort_signal.h"

namespace tl {

struct DreamTurn {
    QString text;
    int toolUseCount = 0;
    bool operator==(const DreamTurn &) const = default;
};

using DreamRollback = std::function<QCoro::Task<void>()>;

struct DreamTaskState : TaskStateBase {
    static constexpr int kMaxTurns = 30;

    explicit DreamTaskState(QString id)
        : TaskStateBase(QStringLiteral("Consolidating memories"), std::move(id), QString(), std::nullopt, TaskType::Dream) {}
    std::shared_ptr<TaskStateBase> clone() const override { return std::make_shared<DreamTaskState>(*this); }

    int sessionsReviewing = 0;
    QStringList filesTouched;
    std::vector<DreamTurn> turns;
    DreamRollback rollback;
    std::shared_ptr<TurnCancelToken> cancelToken;

    void abort() const {
        if (cancelToken) cancelToken->cancel();
    }
};

/// What the consolidation run calls; bound to the conversation's registry.
struct DreamTaskHooks {
    std::function<QString(int sessionsReviewing, qint64 priorConsolidationMs, std::shared_ptr<TurnCancelToken>, DreamRollback)> onStart;
    std::function<void(const QString &taskId)> onComplete;
    std::function<void(const QString &taskId, const QString &error)> onFail;
    std::function<void(const QString &taskId, const QString &text, int toolUseCount, const QStringList &touched)> onTurn;
};

QString startDreamTask(std::shared_ptr<TurnCancelToken> cancelToken, DreamRollback rollback, const TaskRegistryPtr &registry,
                       int sessionsReviewing);
void addDreamTurn(const QString &taskId, const QString &text, int toolUseCount, const QStringList &touched,
                  const TaskRegistryPtr &registry);
void completeDreamTask(const QString &taskId, const TaskRegistryPtr &registry);
void failDreamTask(const QString &taskId, const TaskRegistryPtr &registry);
/// Cancels a running dream, marks it killed, then awaits its rollback.
QCoro::Task<void> killDreamTask(QString taskId, TaskRegistryPtr registry);
/// Installs `killDreamTask` as the stopper of dream tasks (once per process).
void registerDreamTaskKiller();

/// The hooks over `registry`; `onMemorySaved` gets the touched paths of a completed run that
/// touched any (the conversation shows them as a "memory_saved" message with verb "Improved").
DreamTaskHooks makeDreamTaskHooks(TaskRegistryPtr registry, std::function<void(const QStringList &paths)> onMemorySaved);

/// Whether the chat's task pill counts the task: pending or running, and a local sub-agent only
/// while it runs in the background.
bool isBackgroundTask(const TaskStateBase &task);
/// The pill's label for a non-empty list of background tasks.
QString getPillLabel(const std::vector<TaskStatePtr> &tasks);

}  // namespace tl

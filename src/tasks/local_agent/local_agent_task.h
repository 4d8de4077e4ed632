#pragma once
// A sub-agent tracked as a background task of its conversation: its state record and the
// operations through which the launching code and the runner report on it (registration in the
// foreground or the background, progress, response texts, queued messages, completion, failure,
// kill) and the task notification a finished background agent sends its conversation.
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "tasks/local_agent/agent_tool_result.h"
#include "tasks/local_agent/background_signal.h"
#include "tasks/task_registry.h"

namespace tl {

/// The one-shot abort handle of a run.
struct LocalAgentAbort {
    bool aborted = false;
    void abort() { aborted = true; }
};

struct LocalAgentTaskState : TaskStateBase {
    static constexpr int kMaxMessages = 50;

    LocalAgentTaskState(QString description, QString id, QString outputFile, std::optional<QString> toolUseId)
        : TaskStateBase(std::move(description), std::move(id), std::move(outputFile), std::move(toolUseId), TaskType::LocalAgent) {}
    std::shared_ptr<TaskStateBase> clone() const override { return std::make_shared<LocalAgentTaskState>(*this); }

    QString prompt;
    QString agentType;
    std::optional<QString> model;
    bool isAsync = false;
    std::shared_ptr<LocalAgentAbort> abortController;
    std::optional<AgentToolResult> result;
    std::optional<AgentProgress> progress;
    std::optional<QString> error;
    QStringList messages;
    QStringList pendingMessages;
    bool isBackgrounded = false;
};

/// What a foreground launch waits on besides its run: completes when the run is to move to the
/// background.
struct ForegroundHandle {
    OneShotSignalPtr backgroundSignal;
};

std::shared_ptr<LocalAgentTaskState> newLocalAgentTaskState(const QString &agentType, const QString &description, bool isAsync,
                                                            const QString &outputFile, const QString &prompt,
                                                            const QString &taskId,
                                                            const std::optional<QString> &model = std::nullopt,
                                                            const std::optional<QString> &toolUseId = std::nullopt);

void registerAsyncAgent(const TaskRegistryPtr &registry, std::shared_ptr<LocalAgentTaskState> state);
ForegroundHandle registerAgentForeground(const TaskRegistryPtr &registry, std::shared_ptr<LocalAgentTaskState> state);
/// The background signal of that task id, created on first use.
OneShotSignalPtr backgroundSignalFor(const QString &taskId);
/// Forgets the id's background signal without completing it.
void unregisterAgentForeground(const QString &taskId);

void updateAgentProgress(const QString &taskId, const AgentProgress &progress, const TaskRegistryPtr &registry);
void appendMessageToLocalAgent(const QString &taskId, const QString &text, const TaskRegistryPtr &registry);
void queuePendingMessage(const QString &taskId, const QString &text, const TaskRegistryPtr &registry);
/// The queued messages in order, emptied in the same step; nothing published when there are none.
QStringList drainPendingMessages(const QString &taskId, const TaskRegistryPtr &registry);

void completeAgentTask(const TaskRegistryPtr &registry, const AgentToolResult &result, const QString &taskId);
void failAgentTask(const QString &error, const TaskRegistryPtr &registry, const QString &taskId);
/// Aborts the run, marks it killed and completes its background signal (ending a foreground wait).
QCoro::Task<void> killAsyncAgent(QString taskId, TaskRegistryPtr registry);
void ensureLocalAgentKillerRegistered();

/// Hands a finished, not yet notified agent's "<task-notification>" to the notification sink
/// and marks it notified.
void enqueueAgentNotification(const TaskRegistryPtr &registry, const QString &taskId);

struct TaskNotificationFields {
    QString taskId;
    QString taskType;
    std::optional<QString> toolUseId;
    QString outputFile;
    QString status;
    QString summary;
    std::optional<QString> result;
    std::optional<qint64> totalTokens;
    std::optional<qint64> toolUses;
    std::optional<qint64> durationMs;
};
/// The notification document, one element a line, without a line feed after the last.
QString renderTaskNotificationXml(const TaskNotificationFields &fields);

}  // namespace tl

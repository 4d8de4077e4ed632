/*
 * Carries a sub-agent's task record from registration to its ending and the notification about it.
 * Changes to a registered record go through the registry by task id, and the first terminal status
 * wins over later ones. Background signals live apart from the records, in a table keyed by task
 * id that backgroundSignalFor fills and a kill or an unregister empties. A notification goes out
 * only once an ending is recorded, so completion, failure or kill must come before
 * enqueueAgentNotification.
 */
#include "tasks/local_agent/local_agent_task.h"

#include <QHash>

#include "constants/task_xml.h"
#include "utils/task_notification_sink.h"

namespace tl {

namespace {

// One table serves the whole process, whichever registry a task belongs to. The shared pointers
// let a waiter keep its signal after the entry is gone.
QHash<QString, OneShotSignalPtr> &backgroundSignals() {
    static QHash<QString, OneShotSignalPtr> table;
    return table;
}

using AgentUpdate = std::function<void(LocalAgentTaskState &)>;

// A null registry turns every update made through here into a no-op, so the reporting functions
// need no check of their own.
void updateAgent(const TaskRegistryPtr &registry, const QString &taskId, const AgentUpdate &update) {
    if (registry) registry->updateTaskState<LocalAgentTaskState>(taskId, update);
}

// Gives null for a null registry and also for a task of another type, since the cast fails then.
std::shared_ptr<const LocalAgentTaskState> agentTask(const TaskRegistryPtr &registry, const QString &taskId) {
    return registry ? std::dynamic_pointer_cast<const LocalAgentTaskState>(registry->get(taskId)) : nullptr;
}

/// Moves a live task to a terminal status; a task that already ended keeps its first ending.
void endAgent(const TaskRegistryPtr &registry, const QString &taskId, TaskStatus status, const AgentUpdate &extra) {
    updateAgent(registry, taskId, [status, extra](LocalAgentTaskState &state) {
        // Checked inside the update, on the very state about to change. A completion that arrives
        // after a kill therefore leaves the killed status, the end time and the missing result as
        // they are.
        if (isTerminalTaskStatus(state.status)) return;
        state.status = status;
        state.endTime = QDateTime::currentDateTimeUtc();
        // A kill passes no extra step, so the function may be empty, and calling an empty one
        // would throw.
        if (extra) extra(state);
    });
}

QString agentSummary(const LocalAgentTaskState &task) {
    QString summary = QStringLiteral("Agent \"") + task.description + u'"';
    switch (task.status) {
    case TaskStatus::Completed: summary += QStringLiteral(" completed"); break;
    case TaskStatus::Failed: summary += QStringLiteral(" failed: ") + task.error.value_or(QString()); break;
    case TaskStatus::Killed: summary += QStringLiteral(" was stopped"); break;
    default: break;
    }
    return summary;
}

}  // namespace

std::shared_ptr<LocalAgentTaskState> newLocalAgentTaskState(const QString &agentType, const QString &description, bool isAsync,
                                                            const QString &outputFile, const QString &prompt,
                                                            const QString &taskId, const std::optional<QString> &model,
                                                            const std::optional<QString> &toolUseId) {
    auto state = std::make_shared<LocalAgentTaskState>(description, taskId, outputFile, toolUseId);
    state->agentType = agentType;
    state->prompt = prompt;
    state->model = model;
    state->isAsync = isAsync;
    // An async agent counts as backgrounded from the start; registerAgentForeground sets the flag
    // back to false.
    state->isBackgrounded = isAsync;
    // clone() copies the pointer, not the handle, so an abort set through one copy of the state is
    // seen through the others.
    state->abortController = std::make_shared<LocalAgentAbort>();
    return state;
}

void registerAsyncAgent(const TaskRegistryPtr &registry, std::shared_ptr<LocalAgentTaskState> state) {
    state->status = TaskStatus::Running;
    registry->registerTask(std::move(state));
}

ForegroundHandle registerAgentForeground(const TaskRegistryPtr &registry, std::shared_ptr<LocalAgentTaskState> state) {
    state->isBackgrounded = false;
    state->status = TaskStatus::Running;
    // Copied before the move below, after which the pointer can no longer be relied on to reach
    // the state.
    const QString id = state->id;
    registry->registerTask(std::move(state));
    return ForegroundHandle{backgroundSignalFor(id)};
}

OneShotSignalPtr backgroundSignalFor(const QString &taskId) {
    auto &table = backgroundSignals();
    auto it = table.find(taskId);
    // Handing out the existing signal lets the waiter and the one who completes it meet on the
    // same object, whichever of them asks first.
    if (it != table.end()) return *it;
    auto signal = std::make_shared<OneShotSignal>();
    table.insert(taskId, signal);
    return signal;
}

void unregisterAgentForeground(const QString &taskId) { backgroundSignals().remove(taskId); }

void updateAgentProgress(const QString &taskId, const AgentProgress &progress, const TaskRegistryPtr &registry) {
    updateAgent(registry, taskId, [progress](LocalAgentTaskState &state) { state.progress = progress; });
}

void appendMessageToLocalAgent(const QString &taskId, const QString &text, const TaskRegistryPtr &registry) {
    updateAgent(registry, taskId, [text](LocalAgentTaskState &state) {
        // The newest texts are kept: with 50 held, the 51st pushes out the first.
        state.messages.append(text);
        while (state.messages.size() > LocalAgentTaskState::kMaxMessages) state.messages.removeFirst();
    });
}

void queuePendingMessage(const QString &taskId, const QString &text, const TaskRegistryPtr &registry) {
    // Unlike the response texts, queued messages have no upper limit; they stay until
    // drainPendingMessages takes them.
    updateAgent(registry, taskId, [text](LocalAgentTaskState &state) { state.pendingMessages.append(text); });
}

QStringList drainPendingMessages(const QString &taskId, const TaskRegistryPtr &registry) {
    const auto task = agentTask(registry, taskId);
    if (!task || task->pendingMessages.isEmpty()) return {};
    // The copy is taken before the clear, so the returned list does not depend on what the update
    // does to the stored one.
    const QStringList drained = task->pendingMessages;
    updateAgent(registry, taskId, [](LocalAgentTaskState &state) { state.pendingMessages.clear(); });
    return drained;
}

// The result is stored only if this is the task's first ending.
void completeAgentTask(const TaskRegistryPtr &registry, const AgentToolResult &result, const QString &taskId) {
    endAgent(registry, taskId, TaskStatus::Completed, [result](LocalAgentTaskState &state) { state.result = result; });
}

void failAgentTask(const QString &error, const TaskRegistryPtr &registry, const QString &taskId) {
    endAgent(registry, taskId, TaskStatus::Failed, [error](LocalAgentTaskState &state) { state.error = error; });
}

QCoro::Task<void> killAsyncAgent(QString taskId, TaskRegistryPtr registry) {
    const auto task = agentTask(registry, taskId);
    if (!task) co_return;
    // The abort flag and the killed status are set before the signal completes, so whoever is
    // woken by it already finds both. For a task that has already ended the flag is still set and
    // the signal completed, but its status stays.
    if (task->abortController) task->abortController->abort();
    endAgent(registry, taskId, TaskStatus::Killed, nullptr);
    // Taking the entry out first means a later request for this id gets a fresh signal, not a
    // completed one. The local pointer keeps the object alive while it emits.
    if (OneShotSignalPtr signal = backgroundSignals().take(taskId)) signal->complete();
    co_return;
}

void ensureLocalAgentKillerRegistered() {
    static bool done = false;
    if (done) return;
    done = true;
    registerTaskKiller(TaskType::LocalAgent, [](QString id, TaskRegistryPtr registry) { return killAsyncAgent(std::move(id), std::move(registry)); });
}

void enqueueAgentNotification(const TaskRegistryPtr &registry, const QString &taskId) {
    const auto task = agentTask(registry, taskId);
    // These checks make repeated calls harmless and ignore calls that come before the ending.
    if (!task || task->notified || !isTerminalTaskStatus(task->status)) return;
    TaskNotificationFields fields;
    fields.taskId = task->id;
    fields.taskType = taskTypeName(TaskType::LocalAgent);
    fields.toolUseId = task->toolUseId;
    fields.outputFile = task->outputFile;
    fields.status = taskStatusName(task->status);
    fields.summary = agentSummary(*task);
    if (task->result) {
        fields.result = task->result->text;
        fields.totalTokens = task->result->totalTokens;
        fields.toolUses = task->result->toolUses;
        fields.durationMs = task->result->durationMs;
    } else if (task->status == TaskStatus::Killed && !task->messages.isEmpty()) {
        // A killed agent has no result of its own, so its last response text stands in, if there
        // is one.
        fields.result = task->messages.last();
    }
    deliverTaskNotification(task->sessionId, renderTaskNotificationXml(fields));
    // Set only after delivery: should the sink throw, the task still counts as not notified and a
    // later call can try again.
    updateAgent(registry, taskId, [](LocalAgentTaskState &state) { state.notified = true; });
}

QString renderTaskNotificationXml(const TaskNotificationFields &f) {
    QString xml = QStringLiteral("<task-notification>\n");
    // Only the value is escaped; names must be valid element names already.
    auto element = [&xml](const QString &name, const QString &value) {
        xml += QStringLiteral("  <") + name + u'>' + task_xml::escapeXml(value) + QStringLiteral("</") + name + QStringLiteral(">\n");
    };
    element(QStringLiteral("task-id"), f.taskId);
    element(QStringLiteral("task-type"), f.taskType);
    if (f.toolUseId && !f.toolUseId->isEmpty()) element(QStringLiteral("tool-use-id"), *f.toolUseId);
    element(QStringLiteral("output-file"), f.outputFile);
    element(QStringLiteral("status"), f.status);
    element(QStringLiteral("summary"), f.summary);
    if (f.result && !f.result->isEmpty()) element(QStringLiteral("result"), *f.result);
    // Presence decides here, not the value. With 1200 tokens, 0 tool uses and no duration, the
    // usage line holds total_tokens 1200 and tool_uses 0, and leaves out duration_ms.
    if (f.totalTokens || f.toolUses || f.durationMs) {
        xml += QStringLiteral("  <usage>");
        auto number = [&xml](const QString &name, const std::optional<qint64> &value) {
            if (value) xml += u'<' + name + u'>' + QString::number(*value) + QStringLiteral("</") + name + u'>';
        };
        number(QStringLiteral("total_tokens"), f.totalTokens);
        number(QStringLiteral("tool_uses"), f.toolUses);
        number(QStringLiteral("duration_ms"), f.durationMs);
        xml += QStringLiteral("</usage>\n");
    }
    xml += QStringLiteral("</task-notification>");
    return xml;
}

}  // namespace tl

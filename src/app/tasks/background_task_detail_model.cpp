/*
 * Binds a task id and session id to a task state and derives the displayed text from it. Setting
 * either id runs rebind(), which picks the registry, looks the task up and starts the first read
 * or tick. After that two things drive updates: tasksChanged from the registry, which looks the
 * task up again, and the one-second timer, which re-reads shell output or moves an agent's clock.
 * Both end in changed(), which also refills the activity rows. Getters such as command() and
 * prompt() read _task on demand and return empty text when it is of another kind.
 */
#include "app/tasks/background_task_detail_model.h"

#include <QDateTime>
#include <QTimer>

#include "app/tasks/task_views.h"
#include "tasks/dream/dream_task.h"
#include "tasks/local_agent/local_agent_task.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/tasks_provider.h"
#include "utils/messages.h"

namespace tl {

namespace {

const LocalShellTaskState *detailAsShell(const TaskStatePtr &t) { return dynamic_cast<const LocalShellTaskState *>(t.get()); }
const LocalAgentTaskState *detailAsAgent(const TaskStatePtr &t) { return dynamic_cast<const LocalAgentTaskState *>(t.get()); }
const DreamTaskState *detailAsDream(const TaskStatePtr &t) { return dynamic_cast<const DreamTaskState *>(t.get()); }

// A null state fails all three casts, so it yields the empty kind, just like a task type with no
// details here.
QString detailKindOf(const TaskStatePtr &t) {
    if (detailAsDream(t)) return QStringLiteral("dream");
    if (detailAsAgent(t)) return QStringLiteral("agent");
    if (detailAsShell(t)) return QStringLiteral("shell");
    return {};
}

}  // namespace

BackgroundTaskDetailModel::BackgroundTaskDetailModel(QObject *parent)
    : QObject(parent),
      _activities(std::make_unique<MapListModel>(QList<QByteArray>{"key", "text", "current"}, QStringLiteral("key"))),
      _timer(new QTimer(this)) {
    // Every change of what is shown may change the activities: one place reads them.
    connect(this, &BackgroundTaskDetailModel::changed, this, &BackgroundTaskDetailModel::readActivities);
    // Single-shot, so each read or tick has to arm the next one; once the task has ended none
    // does, and polling stops by itself.
    _timer->setSingleShot(true);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, &BackgroundTaskDetailModel::tick);
}

// The timer is a child: closing the details stops the polling.
BackgroundTaskDetailModel::~BackgroundTaskDetailModel() = default;

void BackgroundTaskDetailModel::setTaskId(const QString &id) {
    if (id == _taskId) return;
    _taskId = id;
    rebind();
}

void BackgroundTaskDetailModel::setSessionId(const QString &id) {
    if (id == _sessionId) return;
    _sessionId = id;
    rebind();
}

TaskViews *BackgroundTaskDetailModel::views() const { return TaskViews::forView(this); }

QString BackgroundTaskDetailModel::viewsConversationId() const {
    TaskViews *shown = views();
    return shown ? shown->conversationId() : QString();
}

void BackgroundTaskDetailModel::rebind() {
    // Without this the previous session's registry would go on triggering lookUp() for the new id.
    disconnect(_registryConnection);
    // Cleared first because lookUp() refuses a state whose kind differs from the one held; a
    // leftover shell task would block an agent's state.
    _task.reset();
    _kind.clear();
    _timer->stop();
    Q_EMIT taskChanged();
    if (_taskId.isEmpty()) {
        Q_EMIT changed();
        return;
    }
    _registry = tasksFor(_sessionId.isEmpty() ? viewsConversationId() : _sessionId);
    _registryConnection = connect(_registry.get(), &TaskRegistry::tasksChanged, this, [this] {
        lookUp();
        Q_EMIT changed();
    });
    lookUp();
    // A fresh view reads the output at once, then polls while the task has not ended.
    if (_kind == QLatin1String("shell")) refreshOutput();
    else tick();
    Q_EMIT changed();
}

void BackgroundTaskDetailModel::lookUp() {
    const TaskStatePtr current = _registry ? _registry->get(_taskId) : nullptr;
    // Once a task is held, a state of another kind under the same id is ignored, so the view does
    // not switch from, say, shell to agent without a rebind.
    if (current && (!_task || detailKindOf(current) == detailKindOf(_task))) _task = current;
    _kind = _task ? detailKindOf(_task) : QString();
    if (const DreamTaskState *dream = _task ? detailAsDream(_task) : nullptr) _dream = dreamDetailLines(*dream);
    else _dream = {};
}

// Stopping the timer first lets a manual refresh restart the full second instead of being followed
// by another read too soon. A task that is not a shell command gets an empty tail.
void BackgroundTaskDetailModel::refreshOutput() {
    _timer->stop();
    const LocalShellTaskState *shell = _task ? detailAsShell(_task) : nullptr;
    _tail = shell ? readOutputTail(shell->outputFile) : OutputTail{};
    _outputLines = lastOutputLines(_tail.text);
    Q_EMIT changed();
    if (_task && !isTerminalTaskStatus(_task->status)) _timer->start();
}

void BackgroundTaskDetailModel::tick() {
    if (_kind == QLatin1String("shell")) {
        refreshOutput();
        return;
    }
    _timer->stop();
    if (_kind != QLatin1String("agent")) return;
    Q_EMIT changed();  // the elapsed time moves on
    if (_task && !isTerminalTaskStatus(_task->status)) _timer->start();
}

bool BackgroundTaskDetailModel::polling() const { return _timer->isActive(); }

QString BackgroundTaskDetailModel::status() const { return _task ? taskStatusName(_task->status) : QString(); }
bool BackgroundTaskDetailModel::running() const { return _task && _task->status == TaskStatus::Running; }

qint64 BackgroundTaskDetailModel::elapsedMs() const {
    if (!_task) return 0;
    // A task without an end time is measured up to now, so the value grows between calls; with one
    // it is fixed. A start of 12:00:00 and an end of 12:01:05 give 65000.
    const QDateTime end = _task->endTime.value_or(QDateTime::currentDateTimeUtc());
    return _task->startTime.msecsTo(end);
}

QString BackgroundTaskDetailModel::statusText() const {
    const LocalShellTaskState *shell = _task ? detailAsShell(_task) : nullptr;
    if (!shell) return {};
    QString text = taskStatusName(shell->status);
    if (shell->result) text += QStringLiteral(" (exit code: %1)").arg(shell->result->code);
    return text;
}

QString BackgroundTaskDetailModel::runtimeText() const { return _task ? formatTaskDuration(elapsedMs()) : QString(); }

QString BackgroundTaskDetailModel::command() const {
    const LocalShellTaskState *shell = _task ? detailAsShell(_task) : nullptr;
    return shell ? shell->command : QString();
}

QString BackgroundTaskDetailModel::outputNote() const {
    if (_tail.text.isEmpty()) return {};
    return outputTailNote(int(_outputLines.size()), _tail);
}

QString BackgroundTaskDetailModel::summaryLine() const {
    const LocalAgentTaskState *agent = _task ? detailAsAgent(_task) : nullptr;
    if (!agent) return {};
    qint64 tokens = 0, tools = 0;
    // The final result wins over progress. While only progress exists, tokens are the latest input
    // plus the output: 1200 and 300 give 1500. With neither, both counts stay 0.
    if (agent->result) {
        tokens = agent->result->totalTokens;
        tools = agent->result->toolUses;
    } else if (agent->progress) {
        tokens = agent->progress->latestInputTokens + agent->progress->outputTokens;
        tools = agent->progress->toolUseCount;
    }
    return agentSummaryLine(agent->status, elapsedMs(), tokens, tools);
}

void BackgroundTaskDetailModel::readActivities() {
    const LocalAgentTaskState *agent = _task ? detailAsAgent(_task) : nullptr;
    if (!agent || agent->status != TaskStatus::Running || !agent->progress) {
        _activities->clear();
        return;
    }
    const auto &list = agent->progress->recentActivities;
    const QString session = agent->sessionId.value_or(viewsConversationId());
    // The tool registry is looked up only when there are rows to render, and it is null when the
    // view has no TaskViews.
    const std::shared_ptr<ToolRegistry> registry = list.isEmpty() ? nullptr : (views() ? views()->toolRegistryFor(session) : nullptr);
    // The list holds the run's latest calls: the first is call number `toolUseCount - size`.
    const qint64 first = agent->progress->toolUseCount - list.size();
    QList<QVariantMap> rows;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const bool current = i + 1 == list.size();
        // With toolUseCount 12 and 5 entries, first is 7 and the keys run from 7 to 11; one more
        // call gives 8 to 12, so four rows keep their key.
        rows << QVariantMap{{"key", QString::number(first + i)},
                            {"text", (current ? QStringLiteral("› ") : QStringLiteral("  ")) + renderAgentActivity(list[i], registry.get())},
                            {"current", current}};
    }
    _activities->setRows(std::move(rows));
}

QString BackgroundTaskDetailModel::plan() const {
    const LocalAgentTaskState *agent = _task ? detailAsAgent(_task) : nullptr;
    if (!agent) return {};
    return extractTag(agent->prompt, QStringLiteral("plan")).value_or(QString());
}

QString BackgroundTaskDetailModel::prompt() const {
    const LocalAgentTaskState *agent = _task ? detailAsAgent(_task) : nullptr;
    return agent ? clipAgentPrompt(agent->prompt) : QString();
}

QString BackgroundTaskDetailModel::errorText() const {
    const LocalAgentTaskState *agent = _task ? detailAsAgent(_task) : nullptr;
    if (!agent || agent->status != TaskStatus::Failed || !agent->error) return {};
    return *agent->error;
}

void BackgroundTaskDetailModel::stop() {
    // The id and session come from the held state, with the session set on this view as fallback.
    // Nothing happens without a task or TaskViews.
    if (_task && views()) views()->stopTask(_task->id, _task->sessionId.value_or(_sessionId));
}

}  // namespace tl

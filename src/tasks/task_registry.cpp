/*
 * Keeps one shared snapshot per task id, never edits a stored one, and announces each replacement.
 * Registration and updateTaskState both end in store, which records the order, starts the eviction
 * delay of a finished task and emits tasksChanged. Stopping takes another path: stopTask reads the
 * state from the registry, then awaits the kill function found under the task's type in a table
 * shared by the whole process. A kill function must therefore be registered before the first stop
 * of its type. The remaining helpers make task ids and prepare output files.
 */
#include "tasks/task_registry.h"

#include "utils/file_tools_sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace tl {

namespace {

// Built on first use, so a registration made during static initialization finds a ready table.
QHash<int, TaskKiller> &taskKillers() {
    static QHash<int, TaskKiller> table;
    return table;
}

// These letters must stay in step with the set in isValidTaskId. The fallback x, for a value
// outside the enum, is not in that set.
QChar taskIdLetter(TaskType type) {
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

/// The placeholder kill of task types nothing runs: a live task becomes killed.
QCoro::Task<void> markKilledPlaceholder(QString taskId, TaskRegistryPtr registry) {
    // With the base type as T, the cast inside updateTaskState accepts a task of whatever type.
    registry->updateTaskState<TaskStateBase>(taskId, [](TaskStateBase &state) {
        // Returning here keeps the status and end time, but the unchanged copy is still stored,
        // which restarts the eviction delay and emits tasksChanged.
        if (isTerminalTaskStatus(state.status)) return;
        state.status = TaskStatus::Killed;
        state.endTime = QDateTime::currentDateTimeUtc();
    });
    co_return;
}

// The flag is a static of the calling function, so each type has its own. Later calls do nothing
// and cannot overwrite a kill function registered since.
void registerPlaceholderOnce(bool &flag, TaskType type) {
    if (flag) return;
    flag = true;
    registerTaskKiller(type, [](QString id, TaskRegistryPtr registry) { return markKilledPlaceholder(std::move(id), std::move(registry)); });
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

// Pending counts as live: hasRunningTask includes such a task, while stopTask refuses it because
// it accepts Running alone.
bool isTerminalTaskStatus(TaskStatus status) {
    return status == TaskStatus::Completed || status == TaskStatus::Failed || status == TaskStatus::Killed;
}

// The start time is the moment of construction, not of registration or of the status turning to
// Running.
TaskStateBase::TaskStateBase(QString description_, QString id_, QString outputFile_, std::optional<QString> toolUseId_, TaskType type_)
    : id(std::move(id_)), type(type_), description(std::move(description_)), toolUseId(std::move(toolUseId_)),
      startTime(QDateTime::currentDateTimeUtc()), outputFile(std::move(outputFile_)) {}

TaskRegistry::TaskRegistry(std::optional<QString> sessionId) : _sessionId(std::move(sessionId)) {}

TaskRegistry::~TaskRegistry() = default;

// An unknown id gives null. A pointer handed out earlier keeps showing the old state after an
// update, so callers fetch again to see changes.
TaskStatePtr TaskRegistry::get(const QString &id) const {
    if (_disposed) return nullptr;
    return _tasks.value(id);
}

// The hash has no useful order, so the walk follows _order. Both hold the same ids, which is why
// no entry here is null.
std::vector<TaskStatePtr> TaskRegistry::snapshot() const {
    std::vector<TaskStatePtr> out;
    if (_disposed) return out;
    out.reserve(_order.size());
    for (const QString &id : _order) out.push_back(_tasks.value(id));
    return out;
}

QList<TaskStatePtr> TaskRegistry::tasks() const {
    QList<TaskStatePtr> out;
    for (const auto &task : snapshot()) out.append(task);
    return out;
}

bool TaskRegistry::hasRunningTask() const {
    const auto all = snapshot();
    return std::any_of(all.begin(), all.end(), [](const TaskStatePtr &t) { return !isTerminalTaskStatus(t->status); });
}

// A duplicate id throws before anything changes, leaving the first task in place. A registry
// without a session id keeps the one already in the state.
void TaskRegistry::registerTask(std::shared_ptr<TaskStateBase> state) {
    if (_disposed) return;
    if (_tasks.contains(state->id)) throw StateError(QStringLiteral("Task already registered: ") + state->id);
    if (_sessionId) state->sessionId = _sessionId;
    store(std::move(state));
}

void TaskRegistry::store(std::shared_ptr<TaskStateBase> state) {
    // The id and the terminal flag are read first because the insert below moves the state away.
    const QString id = state->id;
    const bool terminal = isTerminalTaskStatus(state->status);
    // Only a new id is appended, so an updated task keeps its place in the order.
    if (!_tasks.contains(id)) _order.push_back(id);
    _tasks.insert(id, std::move(state));
    if (terminal) scheduleEviction(id);
    Q_EMIT tasksChanged();
}

void TaskRegistry::cancelEviction(const QString &id) {
    if (QTimer *timer = _evictionTimers.take(id)) {
        // The timer may be the one whose timeout is running now, through evictTask, so it is
        // deleted later and not on the spot.
        timer->stop();
        timer->deleteLater();
    }
}

// Each call starts the delay afresh: with five seconds, a task that finishes at 0 s and changes
// again at 3 s goes at 8 s.
void TaskRegistry::scheduleEviction(const QString &id) {
    cancelEviction(id);
    if (!_tasks.contains(id)) return;
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, id] {
        const TaskStatePtr task = get(id);
        // Storing a live state does not cancel a timer already running, so the status is checked
        // again when it fires.
        if (task && isTerminalTaskStatus(task->status)) evictTask(id);
    });
    _evictionTimers.insert(id, timer);
    timer->start(evictionDelay);
}

// Only the record is dropped; no kill function is called for work still going on.
void TaskRegistry::evictTask(const QString &id) {
    cancelEviction(id);
    if (_disposed || !_tasks.contains(id)) return;
    _tasks.remove(id);
    _order.erase(std::remove(_order.begin(), _order.end(), id), _order.end());
    Q_EMIT tasksChanged();
}

void TaskRegistry::dispose() {
    // The keys are copied because cancelEviction removes entries from the hash during the loop.
    const QStringList ids = _evictionTimers.keys();
    for (const QString &id : ids) cancelEviction(id);
    // The task records stay in memory, but get and snapshot hide them from here on. No signal is
    // emitted.
    _disposed = true;
}

QString stopTaskErrorCodeName(StopTaskErrorCode code) {
    switch (code) {
    case StopTaskErrorCode::notFound: return QStringLiteral("notFound");
    case StopTaskErrorCode::notRunning: return QStringLiteral("notRunning");
    case StopTaskErrorCode::unsupportedType: return QStringLiteral("unsupportedType");
    }
    return {};
}

StopTaskError::StopTaskError(StopTaskErrorCode code_, const QString &message) : StateError(message), code(code_) {}

QString StopTaskError::text() const {
    return QStringLiteral("StopTaskError(") + stopTaskErrorCodeName(code) + QStringLiteral("): ") + message();
}

// Uniqueness is not checked here; registerTask throws on a clash within its registry.
QString generateTaskId(TaskType type) {
    static const QString alphabet = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
    QString id(taskIdLetter(type));
    // 252 is the largest multiple of 36 below 256: higher bytes would bias the draw.
    while (id.size() < 9) {
        const quint32 byte = QRandomGenerator::system()->generate() & 0xFF;
        if (byte >= 252) continue;
        // Each character gets exactly 7 of the 252 accepted bytes. Byte 75 gives index 3, the
        // character 3; byte 251 gives index 35, the letter z.
        id += alphabet.at(byte % 36);
    }
    return id;
}

bool isValidTaskId(const QString &id) {
    static const QRegularExpression pattern(QStringLiteral("^[abrtwmd][0-9a-z]{8}$"));
    return pattern.match(id).hasMatch();
}

// A second registration for the same type replaces the first.
void registerTaskKiller(TaskType type, TaskKiller killer) { taskKillers().insert(static_cast<int>(type), std::move(killer)); }

QCoro::Task<void> stopTask(QString taskId, TaskRegistryPtr registry) {
    // A null registry, a disposed one and an evicted task all end as notFound.
    const auto state = registry ? registry->get(taskId) : nullptr;
    if (!state) throw StopTaskError(StopTaskErrorCode::notFound, QStringLiteral("Task not found: ") + taskId);
    if (state->status != TaskStatus::Running) {
        throw StopTaskError(StopTaskErrorCode::notRunning, QStringLiteral("Task ") + taskId + QStringLiteral(" is not running (status=") +
                                                                taskStatusName(state->status) + u')');
    }
    // The function is copied into this coroutine, so it stays alive across the await even if the
    // table changes meanwhile.
    const auto killer = taskKillers().value(static_cast<int>(state->type));
    if (!killer) {
        throw StopTaskError(StopTaskErrorCode::unsupportedType,
                            QStringLiteral("No killer registered for task type ") + taskTypeName(state->type));
    }
    co_await killer(taskId, registry);
}

QString ensureTaskOutputDir(const QString &userId) {
    const QString folder = FileToolsSandbox::tasksPath(userId);
    FileToolsSandbox::ensureDirSync(folder);
    return folder;
}

QCoro::Task<QString> taskOutputPath(QString userId, QString taskId) {
    const QString folder = ensureTaskOutputDir(userId);
    co_return QDir(folder).filePath(taskId + QStringLiteral(".out"));
}

void initTaskOutputAsSymlink(const QString &outputPath, const QString &targetPath) {
    // The link call fails when the path is already taken, so the old entry is removed and the call
    // repeated.
    if (QFile::link(targetPath, outputPath)) return;
    QFile::remove(outputPath);
    if (QFile::link(targetPath, outputPath)) return;
    // Whatever could not be removed is kept, since opening it for writing below would truncate it.
    if (QFileInfo::exists(outputPath)) return;
    QFile file(outputPath);
    if (file.open(QIODevice::WriteOnly)) file.close();
}

void ensureDreamKillerRegistered() {
    // The dream task's own kill function arrives with the consolidation work; until then a dream
    // task is stopped like the placeholders.
    static bool done = false;
    registerPlaceholderOnce(done, TaskType::Dream);
}

void ensureRemoteAgentKillerRegistered() {
    static bool done = false;
    registerPlaceholderOnce(done, TaskType::RemoteAgent);
}

void ensureMonitorMcpKillerRegistered() {
    static bool done = false;
    registerPlaceholderOnce(done, TaskType::MonitorMcp);
}

void ensureInProcessTeammateKillerRegistered() {
    static bool done = false;
    registerPlaceholderOnce(done, TaskType::InProcessTeammate);
}

// With this entry stopTask ends without an unsupportedType error, yet the workflow's status stays
// Running.
void ensureLocalWorkflowKillerRegistered() {
    static bool done = false;
    if (done) return;
    done = true;
    // Nothing runs workflows: stopping one looks it up and leaves it as it is.
    registerTaskKiller(TaskType::LocalWorkflow, [](QString id, TaskRegistryPtr registry) -> QCoro::Task<void> {
        (void)registry->get(id);
        // This statement makes the lambda a coroutine, as its Task return type requires.
        co_return;
    });
}

}  // namespace tl

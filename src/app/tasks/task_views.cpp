#include "app/tasks/task_views.h"

#include <QCoreApplication>
#include <QJSValue>
#include <QJsonDocument>
#include <QQmlEngine>

#include <algorithm>

#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "app/tasks/task_view_logic.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "services/todos/todo_controller.h"
#include "tasks/dream/dream_task.h"
#include "tasks/local_agent/local_agent_task.h"
#include "tasks/tasks_provider.h"
#include "types/log_option.h"
#include "utils/log.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

// The value becomes Json by way of compact JSON text. Whatever is not an object in the end, such
// as null or a list, gives none, which subagentStatus reads as "running".
std::optional<Json> taskViewsJsonOf(QVariant value) {
    // A JavaScript object from a view arrives wrapped.
    if (value.metaType() == QMetaType::fromType<QJSValue>()) value = value.value<QJSValue>().toVariant();
    if (!value.isValid() || value.isNull()) return std::nullopt;
    const QByteArray text = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
    if (text.isEmpty()) return std::nullopt;
    try {
        Json json = parseJsonOrThrow(text);
        if (!json.is_object()) return std::nullopt;
        return json;
    } catch (...) {
        return std::nullopt;
    }
}

// An empty result means that no mode is known; refreshMode treats it like "default".
QString taskViewsDefaultModeOf(DurevudChatProviders *providers, const QString &conversationId) {
    if (conversationId.isEmpty()) return QString();  // no conversation, no scope to make for it
    if (!providers || providers->isDisposed() || !providers->services().sessionScope) return QString();
    const std::shared_ptr<SessionScope> scope = providers->services().sessionScope(conversationId);
    return scope && scope->permissionMode ? permissionModeWireName(*scope->permissionMode) : QString();
}

std::shared_ptr<ToolRegistry> taskViewsDefaultToolRegistryOf(DurevudChatProviders *providers, const QString &conversationId) {
    // The signed-in scope is reached as the QObject parent of the providers; under any other
    // parent the cast gives null and there is no registry.
    auto *scope = providers ? qobject_cast<SignedInScope *>(providers->parent()) : nullptr;
    // Only a conversation that is loaded has a registry worth asking; none is composed for this.
    if (!scope || scope->isDisposed() || !scope->liveConversationIds().contains(conversationId)) return nullptr;
    return scope->toolRegistry(conversationId);
}

}  // namespace

TaskViews::TaskViews(ChatSessionContext *chat, QObject *parent)
    : QObject(parent),
      _pills(std::make_unique<MapListModel>(QList<QByteArray>{"kind", "label", "view", "accent"}, QStringLiteral("kind"))),
      _backgroundRows(std::make_unique<MapListModel>(
          QList<QByteArray>{"id", "sessionId", "type", "icon", "status", "statusLabel", "running", "description"}, QStringLiteral("id"))),
      _chat(chat) {
    // Connected before follow emits the first pillsChanged, so the pill model is filled from the
    // start. As the first connection it also runs before handlers attached later, which then find
    // the rows up to date.
    connect(this, &TaskViews::pillsChanged, this, [this] { _pills->setRows(pills()); });
    // The mode source must be in place before follow, which calls refreshMode. Both sources ask
    // providers() at each call, so they pick up a change of the chat's providers.
    _modeSource = [this](const QString &id) { return taskViewsDefaultModeOf(providers(), id); };
    _toolRegistrySource = [this](const QString &id) { return taskViewsDefaultToolRegistryOf(providers(), id); };
    if (chat) followChatSession();
    else follow(QString(), QString());
}

TaskViews::~TaskViews() = default;

TaskViews *TaskViews::create(QQmlEngine *engine, QJSEngine *) {
    // The first call registers the object in the engine's context and later ones, forView's
    // included, find it there. Views of one engine therefore share one panel view and one expanded
    // task.
    auto *views = qobject_cast<TaskViews *>(engineContext(engine, TaskViews::staticMetaObject.className()));
    if (!views) {
        views = new TaskViews(engineContextOrOwn<ChatSessionContext>(engine), engine);
        provideEngineContext(engine, views);
    }
    // Keeps the QML engine from claiming an object whose lifetime is managed on the C++ side, here
    // through its parent.
    QQmlEngine::setObjectOwnership(views, QQmlEngine::CppOwnership);
    return views;
}

TaskViews *TaskViews::forView(const QObject *view) {
    QQmlEngine *engine = view ? qmlEngine(view) : nullptr;
    return engine ? create(engine, nullptr) : nullptr;
}

DurevudChatProviders *TaskViews::providers() const { return _chat ? _chat->providers() : nullptr; }

void TaskViews::followChatSession() {
    ChatSessionContext *chat = _chat;
    // chat is captured as a plain pointer. Qt drops the connections when the sender is destroyed,
    // so no signal calls this afterwards. A missing user is passed on as an empty id.
    auto refollow = [this, chat] {
        if (!_followsChatSession) return;
        follow(chat->conversationId(), chat->signedInUserId().value_or(QString()));
    };
    connect(chat, &ChatSessionContext::conversationChanged, this, refollow);
    connect(chat, &ChatSessionContext::providersChanged, this, refollow);
    // Plan mode is entered and left by the turn's tools, each of which changes the chat state;
    // an answer to an ask may switch the mode before the turn goes on.
    connect(chat, &ChatSessionContext::chatStateChanged, this, [this] { refreshMode(); });
    connect(chat, &ChatSessionContext::askAnswered, this, [this] { refreshMode(); });
    refollow();
}

void TaskViews::follow(const QString &conversationId, const QString &userId) {
    // _registry is tested too because the ids start out empty: the first follow with two empty ids
    // must still set up a registry and a controller.
    if (_registry && conversationId == _conversationId && userId == _userId) return;
    _conversationId = conversationId;
    _userId = userId;
    // The old connections go first; otherwise changes in the conversation left behind would still
    // trigger reads here.
    disconnect(_registryConnection);
    disconnect(_todoConnection);
    _registry = tasksFor(conversationId);
    _registryConnection = connect(_registry.get(), &TaskRegistry::tasksChanged, this, [this] { readTasks(); });
    _todoController = todosFor(userId, conversationId);
    _todoConnection = connect(_todoController.get(), &TodoController::changed, this, [this] { readTodos(true); });
    // _todos still holds the previous conversation's entries. Clearing the flag keeps them from
    // being compared with the new list.
    _todosRead = false;
    readTodos(false);
    readTasks();
    refreshMode();
    Q_EMIT conversationChanged();
}

void TaskViews::setModeSource(std::function<QString(const QString &)> source) {
    _modeSource = std::move(source);
    refreshMode();
}

// Nothing is emitted here, since the source is asked only when toolRegistryFor is called.
void TaskViews::setToolRegistrySource(std::function<std::shared_ptr<ToolRegistry>(const QString &)> source) {
    _toolRegistrySource = std::move(source);
}

std::shared_ptr<ToolRegistry> TaskViews::toolRegistryFor(const QString &conversationId) const {
    return _toolRegistrySource ? _toolRegistrySource(conversationId) : nullptr;
}

void TaskViews::refreshMode() {
    QString mode = _modeSource ? _modeSource(_conversationId) : QString();
    if (mode == QLatin1String("default")) mode.clear();
    // This runs on each chat state change, so an unchanged mode has to end here without signals.
    if (mode == _sessionMode) return;
    _sessionMode = mode;
    Q_EMIT modeChanged();
    Q_EMIT pillsChanged();
}

namespace {
/// The pill of a mode other than plan that the conversation runs in; "" for none.
QString sessionModePillLabel(const QString &mode) {
    if (mode == QLatin1String("acceptEdits")) return QStringLiteral("Accept Edits");
    if (mode == QLatin1String("bypassPermissions")) return QStringLiteral("Bypass");
    return QString();
}
}  // namespace

void TaskViews::readTodos(bool announce) {
    std::vector<TodoEntry> next = _todoController ? _todoController->list() : std::vector<TodoEntry>{};
    std::vector<TodoEntry> previous = std::move(_todos);
    _todos = std::move(next);
    // The first read of a conversation has no previous list: nothing counts as freshly completed.
    // Neither does the list arriving from disk after it (entries are created pending, so a list
    // going from empty to holding completed entries is a load, not a completion).
    const bool hadPrevious = _todosRead && announce && !previous.empty();
    // Set only after hadPrevious is worked out: the first read reports false, while a later change
    // of one pending entry to completed reports true.
    _todosRead = true;
    Q_EMIT todosChanged(hadPrevious, previous, _todos);
    Q_EMIT pillsChanged();
}

namespace {
QVariantMap taskViewsBackgroundRowOf(const TaskStatePtr &task, const QString &conversationId) {
    // The keys must match the field list given to _backgroundRows in the constructor. A task
    // without a session of its own gets the followed conversation, so the row's id and sessionId
    // together fit the arguments of stopTask.
    return QVariantMap{{"id", task->id},
                       {"sessionId", task->sessionId.value_or(conversationId)},
                       {"type", taskTypeName(task->type)},
                       {"icon", backgroundTypeIcon(task->type)},
                       {"status", taskStatusName(task->status)},
                       {"statusLabel", backgroundStatusLabel(task->status)},
                       {"running", task->status == TaskStatus::Running},
                       {"description", task->description}};
}
}  // namespace

// Rebuilds everything from a full snapshot. The list, the rows and the revision are updated before
// the first signal, so handlers see one consistent state.
void TaskViews::readTasks() {
    std::vector<TaskStatePtr> background;
    if (_registry)
        for (const TaskStatePtr &task : _registry->snapshot())
            if (isBackgroundTask(*task)) background.push_back(task);
    _background = sortBackgroundTasks(std::move(background));
    QList<QVariantMap> rows;
    for (const TaskStatePtr &task : _background) rows << taskViewsBackgroundRowOf(task, _conversationId);
    _backgroundRows->setRows(std::move(rows));
    ++_taskRevision;
    Q_EMIT tasksChanged();
    Q_EMIT pillsChanged();
}

void TaskViews::setPanelView(const QString &view) {
    if (view == _panelView) return;
    _panelView = view;
    Q_EMIT panelViewChanged();
}

void TaskViews::setExpandedTaskId(const QString &id) {
    if (id == _expandedTaskId) return;
    _expandedTaskId = id;
    Q_EMIT expandedTaskIdChanged();
}

// kind is the key of the pill model's rows, so each kind may appear only once. The blocks append
// in a fixed order: plan, mode, tasks, background.
QVariantList TaskViews::pills() const {
    QVariantList out;
    if (planMode())
        out << QVariantMap{{"kind", "plan"}, {"label", QStringLiteral("Plan mode")}, {"view", "plan"}, {"accent", true}};
    // A mode the conversation was switched into (an answer's "始终允许" does it) is shown as
    // plan mode is: the user must see that edits no longer ask.
    if (const QString label = sessionModePillLabel(_sessionMode); !label.isEmpty())
        out << QVariantMap{{"kind", "mode"}, {"label", label}, {"view", "mode"}, {"accent", true}};
    if (!_todos.empty())
        out << QVariantMap{{"kind", "tasks"}, {"label", todoPillLabel(_todos)}, {"view", "tasks"}, {"accent", false}};
    if (!_background.empty())
        out << QVariantMap{{"kind", "background"}, {"label", getPillLabel(_background)}, {"view", "background"}, {"accent", false}};
    return out;
}

QString TaskViews::backgroundLabel() const { return _background.empty() ? QString() : getPillLabel(_background); }

// Calling this with the view already open closes the panel by setting "none". The expansion is
// cleared first, so a panelViewChanged handler no longer finds a task expanded.
void TaskViews::toggle(const QString &view) {
    setExpandedTaskId(QString());
    setPanelView(_panelView == view ? QStringLiteral("none") : view);
}

// Here the view changes first, so a panelViewChanged handler can still read the expanded id.
void TaskViews::closePanel() {
    setPanelView(QStringLiteral("none"));
    setExpandedTaskId(QString());
}

// There is a single expanded id, so expanding one task collapses the one before.
void TaskViews::toggleExpanded(const QString &taskId) { setExpandedTaskId(_expandedTaskId == taskId ? QString() : taskId); }

void TaskViews::stopTask(const QString &taskId, const QString &sessionId) {
    // The registry is picked now and passed to the coroutine, so following another conversation
    // meanwhile does not redirect the stop.
    TaskRegistryPtr registry = tasksFor(sessionId.isEmpty() ? _conversationId : sessionId);
    // The data goes in as parameters, which are copied into the coroutine frame. Captures would
    // live in the temporary lambda object and be gone after a suspension.
    launchGuarded(this, [](QString id, TaskRegistryPtr reg) -> QCoro::Task<void> {
        try {
            // The tl:: prefix is needed: a plain stopTask would find this class's member, which
            // hides the free function.
            auto stop = tl::stopTask(id, reg);
            co_await std::move(stop);
        } catch (const StopTaskError &) {
            // The task ended or went away meanwhile: nothing to stop.
        }
    }(taskId, registry), [](const QString &error) { logLine(QStringLiteral("[tasks] stopping a task failed: ") + error); });
}

// Finds the first agent task that belongs to the tool call and can still be stopped. One that is
// not async or is already aborted is passed over, while one without an abort controller still
// counts. The unnamed int has no influence on the answer.
QString TaskViews::stoppableTaskId(const QString &toolCallId, int) const {
    if (!_registry) return {};
    for (const TaskStatePtr &task : _registry->snapshot()) {
        const auto *agent = dynamic_cast<const LocalAgentTaskState *>(task.get());
        if (!agent || agent->toolUseId != toolCallId || !agent->isAsync) continue;
        if (agent->abortController && agent->abortController->aborted) continue;
        return agent->id;
    }
    return {};
}

QVariantMap TaskViews::subagentCardState(const QVariant &resultData) const {
    const std::optional<Json> data = taskViewsJsonOf(resultData);
    const QString status = subagentStatus(data);
    const std::optional<QString> stats = subagentStatsLabel(data);
    return {{"status", status}, {"label", subagentStatusLabel(status)}, {"stats", stats.value_or(QString())}};
}

// The cap applies from about 691 on: an available height of 600 gives 330, one of 800 gives 380.
qreal TaskViews::panelMaxHeight(qreal availableHeight) { return std::min(0.55 * availableHeight, 380.0); }
// Leaves 24 free up to an available width of 484, then stays at 460.
qreal TaskViews::panelMaxWidth(qreal availableWidth) { return std::min(availableWidth - 24.0, 460.0); }

// The parameters are values because the coroutine can suspend and outlive the caller's strings. An
// empty map means that no agent id was found, and openTranscript then emits nothing.
QCoro::Task<QVariantMap> TaskViews::transcriptRequest(QString toolCallId, QVariant resultData, QString agentType,
                                                      QString description) {
    const std::optional<Json> data = taskViewsJsonOf(resultData);
    QString agentId;
    QString status = subagentStatus(data);
    if (data) {
        // agent_id is tried first; a missing, empty or non-string value there moves on to agentId.
        for (const char *key : {"agent_id", "agentId"}) {
            const auto it = data->find(key);
            if (it != data->end() && it->is_string()) {
                agentId = QString::fromStdString(it->get<std::string>());
                if (!agentId.isEmpty()) break;
            }
        }
    }
    // Without an id in the result, the agent is found by the tool call it belongs to. Its registry
    // status then replaces the one derived from the result, which may be no more than the
    // "running" default.
    if (agentId.isEmpty() && _registry) {
        for (const TaskStatePtr &task : _registry->snapshot()) {
            const auto *agent = dynamic_cast<const LocalAgentTaskState *>(task.get());
            if (agent && agent->toolUseId == toolCallId) {
                agentId = agent->id;
                status = taskStatusName(agent->status);
                break;
            }
        }
    }
    if (agentId.isEmpty()) co_return QVariantMap{};
    QString path;
    // Copied before the wait below, because follow may change the members while the metadata is
    // read. After the co_await only locals and parameters are used.
    const QString userId = _userId;
    const QString conversationId = _conversationId;
    if (!userId.isEmpty() && !conversationId.isEmpty()) {
        QString projectId = QStringLiteral("default-sandbox");
        DurevudChatProviders *chats = providers();
        // The shared pointer keeps the store alive during the wait. Without a store, or when the
        // metadata names no project or cannot be read, projectId keeps its default.
        std::shared_ptr<SessionStore> store = chats ? chats->services().sessionStore : nullptr;
        if (store) {
            try {
                auto read = store->getMetadata(conversationId);
                const std::optional<LogOption> meta = co_await std::move(read);
                if (meta && meta->projectId && !meta->projectId->isEmpty()) projectId = *meta->projectId;
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[tasks] reading the conversation's metadata failed: ") + QString::fromUtf8(e.what()));
            }
        }
        try {
            // The ids come from a tool result: the path helper refuses any that is not one plain name.
            path = SessionPaths::sidechainFile(userId, projectId, conversationId, agentId);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[tasks] no sidechain path for the agent: ") + QString::fromUtf8(e.what()));
        }
    }
    // path is empty without a user or a conversation, or when an id was refused. The map is still
    // returned, and readSidechainFile answers an empty path with ok false.
    co_return QVariantMap{{"agentType", agentType}, {"description", description}, {"path", path}, {"status", status}};
}

void TaskViews::openTranscript(const QString &toolCallId, const QVariant &resultData, const QString &agentType,
                               const QString &description) {
    QPointer<TaskViews> self(this);
    launchGuarded(this, [](QPointer<TaskViews> views, QString id, QVariant data, QString type, QString desc) -> QCoro::Task<void> {
        auto build = views->transcriptRequest(id, data, type, desc);
        const QVariantMap request = co_await std::move(build);
        // The QPointer turns null if the object is destroyed during the wait, so it must be tested
        // before the signal is emitted.
        if (views && !request.isEmpty()) Q_EMIT views->transcriptRequested(request);
    }(self, toolCallId, resultData, agentType, description));
}

}  // namespace tl

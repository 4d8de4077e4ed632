#pragma once
// What the task views see of the open conversation, as the QML singleton "TaskViews": its task
// list, its background tasks and whether plan mode is on, the pills that sum them up, and the
// application-wide panel state (which panel is open, whose details are expanded). It also
// carries the views' actions: toggling the panel, stopping a task, opening a sub-agent's
// transcript.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "services/todos/todo_entry.h"
#include "tasks/task_registry.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class ChatSessionContext;
class DurevudChatProviders;
class TodoController;
class ToolRegistry;

class TaskViews : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TaskViews)
    QML_SINGLETON
    Q_PROPERTY(QString conversationId READ conversationId NOTIFY conversationChanged)
    /// "none", "tasks", "background", "plan" or "mode".
    Q_PROPERTY(QString panelView READ panelView WRITE setPanelView NOTIFY panelViewChanged)
    /// The background task whose details are open, or "".
    Q_PROPERTY(QString expandedTaskId READ expandedTaskId WRITE setExpandedTaskId NOTIFY expandedTaskIdChanged)
    Q_PROPERTY(bool planMode READ planMode NOTIFY modeChanged)
    /// The conversation's own permission mode by its stored name ("acceptEdits", "plan" ...),
    /// "" while it follows the settings' default.
    Q_PROPERTY(QString sessionMode READ sessionMode NOTIFY modeChanged)
    /// The pills, left to right: [{kind, label, view, accent}], changed in place.
    Q_PROPERTY(tl::RowListModelBase *pills READ pillModel CONSTANT)
    Q_PROPERTY(int todoCount READ todoCount NOTIFY pillsChanged)
    /// The background tasks in display order: {id, sessionId, type, icon, status, statusLabel,
    /// running, description}; changed in place, so that a task starting, ending or reporting
    /// progress keeps the rows shown, their details and the panel's scroll.
    Q_PROPERTY(tl::RowListModelBase *backgroundTasks READ backgroundTaskModel CONSTANT)
    Q_PROPERTY(QString backgroundLabel READ backgroundLabel NOTIFY tasksChanged)
    /// Grows on every change of the conversation's task registry (bindings that look tasks up
    /// pass it along so that they are re-evaluated).
    Q_PROPERTY(int taskRevision READ taskRevision NOTIFY tasksChanged)
public:
    /// Follows `chat`'s conversation (none: only what `follow` is given). The composition owns
    /// one and hands it to the window's engine; an engine handed none makes one following the
    /// engine's chat session.
    explicit TaskViews(ChatSessionContext *chat, QObject *parent = nullptr);
    ~TaskViews() override;
    static TaskViews *create(QQmlEngine *engine, QJSEngine *);
    /// The task views of the engine that made `view` (an object QML made); none for one C++ made.
    static TaskViews *forView(const QObject *view);

    /// Follows a conversation of a user ("" for none); by default the chat session's.
    void follow(const QString &conversationId, const QString &userId);
    /// Where the conversation's permission mode is read from, by its stored name ("" for the
    /// default); tests replace it. Default: the conversation's scope.
    void setModeSource(std::function<QString(const QString &conversationId)> source);
    /// Where the tool registry of a conversation comes from, for naming sub-agent activities.
    void setToolRegistrySource(std::function<std::shared_ptr<ToolRegistry>(const QString &conversationId)> source);
    std::shared_ptr<ToolRegistry> toolRegistryFor(const QString &conversationId) const;
    /// Re-reads the permission mode (after a turn's events or an answer may have changed it).
    void refreshMode();

    QString conversationId() const { return _conversationId; }
    QString userId() const { return _userId; }
    QString panelView() const { return _panelView; }
    void setPanelView(const QString &view);
    QString expandedTaskId() const { return _expandedTaskId; }
    void setExpandedTaskId(const QString &id);
    bool planMode() const { return _sessionMode == QLatin1String("plan"); }
    QString sessionMode() const { return _sessionMode; }
    QVariantList pills() const;
    MapListModel *pillModel() const { return _pills.get(); }
    int todoCount() const { return int(_todos.size()); }
    const std::vector<TodoEntry> &todos() const { return _todos; }
    std::shared_ptr<TodoController> todoController() const { return _todoController; }
    const std::vector<TaskStatePtr> &backgroundTaskStates() const { return _background; }
    MapListModel *backgroundTaskModel() const { return _backgroundRows.get(); }
    QString backgroundLabel() const;
    int taskRevision() const { return _taskRevision; }
    TaskRegistryPtr registry() const { return _registry; }

    /// A pill's tap: clears the expanded task, then closes the panel when it shows `view`,
    /// else opens `view`.
    Q_INVOKABLE void toggle(const QString &view);
    /// Closes the panel and clears the expanded task.
    Q_INVOKABLE void closePanel();
    /// A background row's tap: opens its details, or closes them when they are open.
    Q_INVOKABLE void toggleExpanded(const QString &taskId);
    /// Stops the task through the registry of its session; a task that already ended or is
    /// gone is left alone.
    Q_INVOKABLE void stopTask(const QString &taskId, const QString &sessionId);
    /// The id of this call's sub-agent that runs in the background and may still be stopped, or "".
    Q_INVOKABLE QString stoppableTaskId(const QString &toolCallId, int revision = 0) const;
    /// Opens the sub-agent transcript of an Agent call (nothing without an agent id).
    Q_INVOKABLE void openTranscript(const QString &toolCallId, const QVariant &resultData, const QString &agentType,
                                    const QString &description);
    /// The sub-agent card's texts from its result data: {status, label, stats}.
    Q_INVOKABLE QVariantMap subagentCardState(const QVariant &resultData) const;
    /// The panel's limits for the space the overlay is given.
    Q_INVOKABLE static qreal panelMaxHeight(qreal availableHeight);
    Q_INVOKABLE static qreal panelMaxWidth(qreal availableWidth);

    /// The transcript page's inputs for a call (what openTranscript hands over); empty map when
    /// there is no agent id.
    QCoro::Task<QVariantMap> transcriptRequest(QString toolCallId, QVariant resultData, QString agentType,
                                               QString description);

Q_SIGNALS:
    void conversationChanged();
    void panelViewChanged();
    void expandedTaskIdChanged();
    void modeChanged();
    void pillsChanged();
    /// The task list changed: the previous list (only when `hasPrevious`: not on the first read of
    /// a conversation) and the new one; fresh completions are stamped from the pair.
    void todosChanged(bool hasPrevious, const std::vector<tl::TodoEntry> &previous, const std::vector<tl::TodoEntry> &next);
    void tasksChanged();
    /// A sub-agent transcript is to be shown: {agentType, description, path, status}.
    void transcriptRequested(const QVariantMap &request);

private:
    void followChatSession();
    DurevudChatProviders *providers() const;
    void readTodos(bool announce);
    void readTasks();

    QString _conversationId;
    QString _userId;
    QString _panelView = QStringLiteral("none");
    QString _expandedTaskId;
    QString _sessionMode;
    std::unique_ptr<MapListModel> _pills;
    std::function<QString(const QString &)> _modeSource;
    std::function<std::shared_ptr<ToolRegistry>(const QString &)> _toolRegistrySource;
    std::shared_ptr<TodoController> _todoController;
    QMetaObject::Connection _todoConnection;
    std::vector<TodoEntry> _todos;
    bool _todosRead = false;
    TaskRegistryPtr _registry;
    QMetaObject::Connection _registryConnection;
    std::vector<TaskStatePtr> _background;
    std::unique_ptr<MapListModel> _backgroundRows;
    int _taskRevision = 0;
    bool _followsChatSession = true;
    QPointer<ChatSessionContext> _chat;
};

}  // namespace tl

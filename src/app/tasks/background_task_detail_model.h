#pragma once
// What the details of one background task show: for a shell command its status, run time,
// command and the tail of its output file (re-read every second while it runs); for a sub-agent
// a summary line, its recent tool activity, its prompt or plan and its error (the elapsed time
// counting up every second while it runs); for a memory consolidation its sessions, files and
// latest turns. The task is looked up again in its session's registry on every change, and the
// state it was opened with stands in once the registry has forgotten it.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/components/row_list_model.h"
#include "app/tasks/task_view_logic.h"
#include "tasks/task_registry.h"

class QTimer;

namespace tl {

class TaskViews;

class BackgroundTaskDetailModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString taskId READ taskId WRITE setTaskId NOTIFY taskChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY taskChanged)
    /// "shell", "agent", "dream" or "" (no details for that kind).
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    // shell
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString runtimeText READ runtimeText NOTIFY changed)
    Q_PROPERTY(QString command READ command NOTIFY changed)
    Q_PROPERTY(QString outputText READ outputText NOTIFY changed)
    Q_PROPERTY(QString outputNote READ outputNote NOTIFY changed)
    // agent
    Q_PROPERTY(QString summaryLine READ summaryLine NOTIFY changed)
    /// {key, text, current} of the agent's latest tool calls while it runs, oldest first; changed
    /// in place (the key counts the run's calls), so that the elapsed time ticking every second
    /// rebuilds no rows.
    Q_PROPERTY(tl::RowListModelBase *activities READ activityModel CONSTANT)
    Q_PROPERTY(QString plan READ plan NOTIFY changed)
    Q_PROPERTY(QString prompt READ prompt NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // dream
    Q_PROPERTY(QString dreamHeader READ dreamHeader NOTIFY changed)
    Q_PROPERTY(QString dreamHiddenNote READ dreamHiddenNote NOTIFY changed)
    Q_PROPERTY(QStringList dreamTurns READ dreamTurns NOTIFY changed)
    Q_PROPERTY(QString dreamEmptyText READ dreamEmptyText NOTIFY changed)
public:
    explicit BackgroundTaskDetailModel(QObject *parent = nullptr);
    ~BackgroundTaskDetailModel() override;

    QString taskId() const { return _taskId; }
    void setTaskId(const QString &id);
    QString sessionId() const { return _sessionId; }
    void setSessionId(const QString &id);

    QString kind() const { return _kind; }
    QString status() const;
    bool running() const;
    QString statusText() const;
    QString runtimeText() const;
    QString command() const;
    QString outputText() const { return _outputLines.join(QLatin1Char('\n')); }
    QString outputNote() const;
    QString summaryLine() const;
    MapListModel *activityModel() const { return _activities.get(); }
    QString plan() const;
    QString prompt() const;
    QString errorText() const;
    QString dreamHeader() const { return _dream.header; }
    QString dreamHiddenNote() const { return _dream.hiddenNote; }
    QStringList dreamTurns() const { return _dream.turns; }
    QString dreamEmptyText() const { return _dream.emptyText; }

    /// Stops the task (a task that already ended is left alone).
    Q_INVOKABLE void stop();
    /// Reads the output file now (the view's refresh).
    void refreshOutput();
    /// Whether a refresh or tick timer is armed.
    bool polling() const;

Q_SIGNALS:
    void taskChanged();
    void changed();

private:
    /// The task views of the engine that made this view.
    TaskViews *views() const;
    QString viewsConversationId() const;
    void rebind();
    void lookUp();
    void tick();
    qint64 elapsedMs() const;
    void readActivities();

    QString _taskId;
    QString _sessionId;
    TaskRegistryPtr _registry;
    QMetaObject::Connection _registryConnection;
    TaskStatePtr _task;
    QString _kind;
    OutputTail _tail;
    QStringList _outputLines;
    DreamDetailLines _dream;
    std::unique_ptr<MapListModel> _activities;
    QTimer *_timer;
};

}  // namespace tl

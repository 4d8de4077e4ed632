#pragma once
// The state of the floating task panel while it is on screen: when each task-list entry was
// seen to complete, which entries the tasks view shows (and the line for the rest), how often
// the panel was opened (the rows' entrance replays on each opening), the clearing of a finished
// task list five seconds after its last entry completed, and the closing of a panel whose view
// has nothing left to show.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariant>

#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/components/row_list_model.h"
#include "services/todos/todo_entry.h"

class QTimer;

namespace tl {

class TaskViews;

class TaskPanelOverlayModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(int openGeneration READ openGeneration NOTIFY openGenerationChanged)
    /// The tasks view's rows: {id, title, status, completed, blocked, blockedText, owner, hasNext},
    /// changed in place.
    Q_PROPERTY(tl::RowListModelBase *todoRows READ todoRowModel CONSTANT)
    Q_PROPERTY(QString overflowText READ overflowText NOTIFY changed)
    Q_PROPERTY(QString todoSubtitle READ todoSubtitle NOTIFY changed)
    /// Whether the open view has something to show.
    Q_PROPERTY(bool hasContent READ hasContent NOTIFY changed)
    Q_PROPERTY(bool showOwners READ showOwners NOTIFY changed)
public:
    /// What QML makes: it takes the task views of its engine before any property is set.
    explicit TaskPanelOverlayModel(QObject *parent = nullptr);
    explicit TaskPanelOverlayModel(TaskViews *views, QObject *parent = nullptr);
    ~TaskPanelOverlayModel() override;

    void classBegin() override;
    void componentComplete() override {}

    int openGeneration() const { return _openGeneration; }
    QVariantList todoRows() const { return _todoRows->toList(); }
    RowListModelBase *todoRowModel() const { return _todoRows.get(); }
    QString overflowText() const { return _overflowText; }
    QString todoSubtitle() const { return _todoSubtitle; }
    bool hasContent() const { return _hasContent; }
    bool showOwners() const { return _showOwners; }
    const QHash<QString, QDateTime> &completionStamps() const { return _stamps; }

    /// Recomputes everything from the shared state (what a rebuild of the overlay does).
    Q_INVOKABLE void rebuild();

    /// The clock (tests move it); default: the current time.
    static void setClockForTesting(std::function<QDateTime()> clock);
    /// The auto-clear delay (5 s; tests shorten it).
    static void setAutoClearDelayForTesting(int ms);

Q_SIGNALS:
    void openGenerationChanged();
    void changed();
    /// Only when the rows differ: an unchanged list keeps its rows (and their entrance) in place.
    void todoRowsChanged();

private:
    void stamp(bool hasPrevious, const std::vector<TodoEntry> &previous, const std::vector<TodoEntry> &next);
    void scheduleAutoClear();
    void scheduleRecentTtl(const std::vector<TodoEntry> &visible);
    void autoClearFired();
    void closeEmptyViewLater();

    void attachViews(TaskViews *views);

    QPointer<TaskViews> _views;
    QString _lastView;
    int _openGeneration = 0;
    QHash<QString, QDateTime> _stamps;
    std::unique_ptr<MapListModel> _todoRows;
    QString _overflowText;
    QString _todoSubtitle;
    bool _hasContent = false;
    bool _showOwners = false;
    QTimer *_autoClear;
    QTimer *_recentTtl;
};

}  // namespace tl

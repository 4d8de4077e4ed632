#include "app/tasks/task_panel_overlay_model.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

#include "app/guarded_launcher.h"
#include "app/tasks/task_view_logic.h"
#include "app/tasks/task_views.h"
#include "feature_flags.h"
#include "services/todos/todo_controller.h"
#include "utils/log.h"

namespace tl {

namespace {

std::function<QDateTime()> &taskOverlayClock() {
    static std::function<QDateTime()> clock;
    return clock;
}
int g_taskOverlayAutoClearDelayMs = 5000;

// An unset clock means the system time in UTC. A test clock moves the stamps and the waits
// computed from them, while the QTimers still run in real time.
QDateTime taskOverlayNow() { return taskOverlayClock() ? taskOverlayClock()() : QDateTime::currentDateTimeUtc(); }

}  // namespace

void TaskPanelOverlayModel::setClockForTesting(std::function<QDateTime()> clock) { taskOverlayClock() = std::move(clock); }
void TaskPanelOverlayModel::setAutoClearDelayForTesting(int ms) { g_taskOverlayAutoClearDelayMs = ms; }

TaskPanelOverlayModel::TaskPanelOverlayModel(QObject *parent) : TaskPanelOverlayModel(nullptr, parent) {}

TaskPanelOverlayModel::TaskPanelOverlayModel(TaskViews *views, QObject *parent)
    : QObject(parent),
      _todoRows(std::make_unique<MapListModel>(
          QList<QByteArray>{"id", "title", "status", "completed", "blocked", "blockedText", "owner", "hasNext"}, QStringLiteral("id"))),
      _autoClear(new QTimer(this)),
      _recentTtl(new QTimer(this)) {
    _autoClear->setSingleShot(true);
    _recentTtl->setSingleShot(true);
    connect(_autoClear, &QTimer::timeout, this, &TaskPanelOverlayModel::autoClearFired);
    connect(_recentTtl, &QTimer::timeout, this, &TaskPanelOverlayModel::rebuild);
    if (views) attachViews(views);
}

void TaskPanelOverlayModel::classBegin() {
    if (!_views) attachViews(TaskViews::forView(this));
}

void TaskPanelOverlayModel::attachViews(TaskViews *views) {
    if (!views) return;
    _views = views;
    // Taken before connecting, so a panel that is already open does not count as newly opened.
    _lastView = _views->panelView();
    connect(_views, &TaskViews::todosChanged, this,
            [this](bool hasPrevious, const std::vector<TodoEntry> &previous, const std::vector<TodoEntry> &next) {
                // Stamps come first because rebuild() reads them.
                stamp(hasPrevious, previous, next);
                rebuild();
            });
    connect(_views, &TaskViews::panelViewChanged, this, [this] {
        const QString view = _views->panelView();
        // Only a move from none to a view counts as opening: none to tasks raises the generation,
        // tasks to plan does not.
        if (_lastView == QLatin1String("none") && view != QLatin1String("none")) {
            ++_openGeneration;
            Q_EMIT openGenerationChanged();
        }
        _lastView = view;
        rebuild();
    });
    connect(_views, &TaskViews::tasksChanged, this, &TaskPanelOverlayModel::rebuild);
    connect(_views, &TaskViews::modeChanged, this, &TaskPanelOverlayModel::rebuild);
    connect(_views, &TaskViews::conversationChanged, this, &TaskPanelOverlayModel::rebuild);
    rebuild();
}

// The timers are children: destroying the overlay stops them.
TaskPanelOverlayModel::~TaskPanelOverlayModel() = default;

void TaskPanelOverlayModel::stamp(bool hasPrevious, const std::vector<TodoEntry> &previous, const std::vector<TodoEntry> &next) {
    if (!hasPrevious) return;
    const QDateTime now = taskOverlayNow();
    for (const TodoEntry &entry : next) {
        if (entry.status != TodoStatus::completed) continue;
        const auto before = std::find_if(previous.begin(), previous.end(), [&](const TodoEntry &e) { return e.id == entry.id; });
        // An id missing from the previous list is stamped as well when it arrives completed. One
        // that was already completed keeps its stamp, so later edits do not extend its time.
        if (before == previous.end() || before->status != TodoStatus::completed) _stamps.insert(entry.id, now);
    }
    for (auto it = _stamps.begin(); it != _stamps.end();) {
        const bool present = std::any_of(next.begin(), next.end(), [&](const TodoEntry &e) { return e.id == it.key(); });
        it = present ? std::next(it) : _stamps.erase(it);
    }
}

void TaskPanelOverlayModel::rebuild() {
    if (!_views) return;
    const std::vector<TodoEntry> &list = _views->todos();
    // Each rebuild restarts this delay: with 5000 ms set, a rebuild after 3 s begins a new 5 s
    // wait.
    scheduleAutoClear();

    const TodoPriority priority = prioritizeTodos(list, _stamps, taskOverlayNow());
    scheduleRecentTtl(priority.visible);
    _showOwners = isAgentSwarmsEnabled();
    QList<QVariantMap> rows;
    for (size_t i = 0; i < priority.visible.size(); ++i) {
        const TodoEntry &e = priority.visible[i];
        // Checked against the whole list, since a blocker may lie outside the visible part.
        // Blockers 3 and 7 are shown as "blocked by #3, #7".
        const QStringList blockers = openBlockers(e, list);
        QStringList marks;
        for (const QString &id : blockers) marks << QLatin1Char('#') + id;
        const QString title = e.status == TodoStatus::inProgress && e.activeForm ? *e.activeForm : e.subject;
        rows << QVariantMap{{"id", e.id},
                            {"title", title},
                            {"status", todoStatusWire(e.status)},
                            {"completed", e.status == TodoStatus::completed},
                            {"blocked", !blockers.isEmpty()},
                            {"blockedText", blockers.isEmpty() ? QString() : QStringLiteral("  blocked by ") + marks.join(QStringLiteral(", "))},
                            {"owner", e.owner.value_or(QString())},
                            {"hasNext", i + 1 < priority.visible.size()}};
    }
    if (rows != _todoRows->items()) {
        _todoRows->setRows(std::move(rows));
        Q_EMIT todoRowsChanged();
    }
    _overflowText = priority.overflow;
    _todoSubtitle = todoSummary(list);

    const QString view = _views->panelView();
    // Plan mode belongs to the plan view, so the mode view has content only outside it. A view
    // name not listed here counts as empty.
    if (view == QLatin1String("tasks")) _hasContent = !list.empty();
    else if (view == QLatin1String("background")) _hasContent = !_views->backgroundTaskStates().empty();
    else if (view == QLatin1String("plan")) _hasContent = _views->planMode();
    else if (view == QLatin1String("mode")) _hasContent = !_views->sessionMode().isEmpty() && !_views->planMode();
    else _hasContent = false;
    Q_EMIT changed();
    if (view != QLatin1String("none") && !_hasContent) closeEmptyViewLater();
}

void TaskPanelOverlayModel::closeEmptyViewLater() {
    const QString view = _views->panelView();
    QPointer<TaskPanelOverlayModel> self(this);
    // One frame later, so that the panel first disappears with its content.
    QTimer::singleShot(0, this, [self, view] {
        // The view may have changed or gained content in the meantime; closing it then would hide
        // something the user can use.
        if (!self || !self->_views || self->_views->panelView() != view || self->_hasContent) return;
        self->_views->setPanelView(QStringLiteral("none"));
    });
}

void TaskPanelOverlayModel::scheduleAutoClear() {
    _autoClear->stop();
    const std::vector<TodoEntry> &list = _views->todos();
    // all_of is true for an empty list, hence the separate test: an empty list has nothing to
    // clear.
    const bool allDone = !list.empty()
                         && std::all_of(list.begin(), list.end(), [](const TodoEntry &e) { return e.status == TodoStatus::completed; });
    if (allDone) _autoClear->start(g_taskOverlayAutoClearDelayMs);
}

void TaskPanelOverlayModel::autoClearFired() {
    if (!_views) return;
    std::shared_ptr<TodoController> todos = _views->todoController();
    if (!todos) return;
    const std::vector<TodoEntry> all = todos->list(true);
    if (all.empty() || !std::all_of(all.begin(), all.end(), [](const TodoEntry &e) { return e.status == TodoStatus::completed; }))
        return;
    QPointer<TaskPanelOverlayModel> self(this);
    // The coroutine gets its values as parameters because those are kept in its frame; captures
    // would live in the temporary lambda object, which is gone by the time a suspended coroutine
    // resumes.
    launchGuarded(this, [](std::shared_ptr<TodoController> controller, QPointer<TaskPanelOverlayModel> overlay) -> QCoro::Task<void> {
        auto reset = controller->resetTaskList();
        co_await std::move(reset);
        if (overlay && overlay->_views && overlay->_views->panelView() == QLatin1String("tasks")) overlay->_views->setPanelView(QStringLiteral("none"));
    }(todos, self), [](const QString &error) { logLine(QStringLiteral("[tasks] clearing the finished task list failed: ") + error); });
}

void TaskPanelOverlayModel::scheduleRecentTtl(const std::vector<TodoEntry> &visible) {
    _recentTtl->stop();
    std::optional<QDateTime> earliest;
    for (const TodoEntry &e : visible) {
        if (e.status != TodoStatus::completed) continue;
        const auto it = _stamps.constFind(e.id);
        if (it == _stamps.constEnd()) continue;
        if (!earliest || *it < *earliest) earliest = *it;
    }
    if (!earliest) return;
    // A completion stamped 12 s ago leaves 18 s to wait; one stamped 30 s ago or more gives 0 and
    // starts no timer.
    const qint64 wait = std::max<qint64>(0, taskOverlayNow().msecsTo(earliest->addMSecs(30000)));
    // Only a stamp still inside its 30 s matters; past that, a rebuild would change nothing.
    if (wait > 0) _recentTtl->start(int(wait));
}

}  // namespace tl

/*
 * Shows the daily task list as bucket sections with nested entry models and carries out the
 * actions on single entries. A recomputation reads the shared daily list, refills the models and
 * records the shown occurrences in `_shown`. QML hands an entry's key back to an action, which
 * looks the occurrence up through `entryOf` and starts the asynchronous work with `launchGuarded`.
 * No action edits the rows directly; they change only in `recomputeNow`.
 */
#include "app/orchard/care_pages_daily_tasks.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/orchard/care_pages_rules.h"
#include "services/orchard/orchard_views.h"

namespace tl::orchard {
namespace {

// These names are also the keys of `_entries` and of the section model, so two buckets must never
// share one.
QString bucketName(TaskBucket bucket) {
    switch (bucket) {
    case TaskBucket::overdue: return QStringLiteral("overdue");
    case TaskBucket::today: return QStringLiteral("today");
    case TaskBucket::upcoming: return QStringLiteral("upcoming");
    }
    return {};
}

QString statusName(const std::optional<CareCompletionStatus> &status) {
    if (!status) return {};
    return *status == CareCompletionStatus::done ? QStringLiteral("done") : QStringLiteral("skipped");
}

/// An occurrence's name on the page: its domain, task and day, which a recomputation keeps.
QString entryKey(const DailyTaskItem &item) {
    // Domain "orchard", source "t1" and occurrence "k" give "orchard/t1/k". The status is left out
    // on purpose of identity: marking an entry must not change its key.
    return item.domainId + u'/' + item.completionKey.sourceId + u'/' + item.completionKey.occurrenceKey;
}

}  // namespace

// The due time is converted to local time before the day is cut off: 23:00 UTC on 2024-03-04
// becomes "2024-03-05" at UTC+8. Absent optional values become an empty string or 0.
QVariantMap manualTaskForEditor(const ManualCareTask &task) {
    return {{QStringLiteral("id"), task.id},
            {QStringLiteral("title"), task.title},
            {QStringLiteral("notes"), task.notes.value_or(QString())},
            {QStringLiteral("dueDate"), task.dueDate.toLocalTime().date().toString(Qt::ISODate)},
            {QStringLiteral("repeatEveryDays"), task.repeatEveryDays.value_or(0)},
            {QStringLiteral("treeId"), task.treeId.value_or(QString())}};
}

DailyTasksModel::DailyTasksModel(QObject *parent)
    : OrchardBoundModel(parent),
      _sections(std::make_unique<MapListModel>(QList<QByteArray>{"bucket", "symbol", "label", "items"}, QStringLiteral("bucket"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &DailyTasksModel::recompute);
    recompute();
}

void DailyTasksModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void DailyTasksModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews) {
        _state = QStringLiteral("loading");
        _sections->clear();
        // With nothing recorded as shown, a key still held by the page finds no entry.
        _shown.clear();
        Q_EMIT changed();
        return;
    }
    _hasTrees = orchardViews->treeCount().value_or(0) > 0;
    DailyTaskList *list = orchardViews->dailyTasks();
    QList<QVariantMap> sections;
    // Cleared before the state is chosen, so in "error" and "loading" it stays empty, as the page
    // does.
    _shown.clear();
    if (list->error()) {
        _state = QStringLiteral("error");
        _errorText = *list->error();
    } else if (list->loading()) {
        _state = QStringLiteral("loading");
    } else {
        _state = QStringLiteral("ready");
        // Taken once, so that the badges of one pass count from the same moment even around
        // midnight.
        const QDateTime now = QDateTime::currentDateTime();
        const auto grouped = list->grouped();
        // The section order comes from this list, not from the grouped container. A skipped empty
        // bucket keeps its model in `_entries` for the next time it has items.
        for (TaskBucket bucket : allTaskBuckets()) {
            const QList<DailyTaskItem> items = grouped.value(bucket);
            if (items.isEmpty()) continue;
            QList<QVariantMap> rows;
            for (const DailyTaskItem &item : items) {
                rows << QVariantMap{{QStringLiteral("key"), entryKey(item)},
                                    {QStringLiteral("title"), item.title},
                                    {QStringLiteral("notes"), item.notes.value_or(QString())},
                                    {QStringLiteral("ownerLabel"), item.ownerLabel},
                                    {QStringLiteral("status"), statusName(item.status)},
                                    {QStringLiteral("recurring"), item.recurring},
                                    {QStringLiteral("badge"), dueBadgeText(bucket, calendarDaysBetween(now, item.occurrenceDate))},
                                    {QStringLiteral("sourceId"), item.sourceId}};
                _shown << item;
            }
            // The first access inserts a null pointer, which is filled once and then reused. A new
            // model on each pass would change the pointer in the section row and make the view
            // rebuild its tiles.
            std::unique_ptr<MapListModel> &entries = _entries[bucketName(bucket)];
            if (!entries)
                entries = std::make_unique<MapListModel>(
                    QList<QByteArray>{"key", "title", "notes", "ownerLabel", "status", "recurring", "badge", "sourceId"},
                    QStringLiteral("key"));
            entries->setRows(std::move(rows));
            // The row holds a bare pointer; `_entries` owns the model. It is stored as `QObject *`
            // because `sections` reads it back as that type.
            sections << QVariantMap{{QStringLiteral("bucket"), bucketName(bucket)},
                                    {QStringLiteral("symbol"), taskBucketSymbol(bucket)},
                                    {QStringLiteral("label"), taskBucketLabel(bucket)},
                                    {QStringLiteral("items"), QVariant::fromValue<QObject *>(entries.get())}};
        }
    }
    _sections->setRows(std::move(sections));
    Q_EMIT changed();
}

QVariantList DailyTasksModel::sections() const {
    QVariantList out;
    // Each section is a copy, so replacing its model pointer with a plain list leaves the section
    // model untouched.
    for (QVariantMap section : _sections->items()) {
        const auto *entries = qobject_cast<const RowListModelBase *>(section.value(QStringLiteral("items")).value<QObject *>());
        section.insert(QStringLiteral("items"), entries ? entries->toList() : QVariantList());
        out << section;
    }
    return out;
}

// Searches the shown entries first and returns a copy, which stays valid when a later
// recomputation clears `_shown`. Only with `orMarked` does it go on to the daily list's full
// items.
std::optional<DailyTaskItem> DailyTasksModel::entryOf(const QString &key, bool orMarked) const {
    for (const DailyTaskItem &item : _shown)
        if (entryKey(item) == key) return item;
    OrchardViews *orchardViews = orchard();
    if (!orMarked || !orchardViews) return std::nullopt;
    for (const DailyTaskItem &item : orchardViews->dailyTasks()->items())
        if (entryKey(item) == key) return item;
    return std::nullopt;
}

void DailyTasksModel::toggle(const QString &key) {
    const auto item = entryOf(key);
    OrchardViews *orchardViews = orchard();
    if (!item || !orchardViews) return;
    const CareScheduleMutator &mutator = orchardViews->careScheduleMutator();
    // Either mark is cleared here, so toggling a skipped entry opens it again rather than ticking
    // it off.
    launchGuarded(this, item->status ? mutator.clear(*item) : mutator.markDone(*item));
}

void DailyTasksModel::toggleSkip(const QString &key) {
    const auto item = entryOf(key);
    OrchardViews *orchardViews = orchard();
    if (!item || !orchardViews) return;
    const CareScheduleMutator &mutator = orchardViews->careScheduleMutator();
    // An optional without a value never equals `skipped`, so open and done entries both take the
    // `markSkipped` branch.
    launchGuarded(this, item->status == CareCompletionStatus::skipped ? mutator.clear(*item) : mutator.markSkipped(*item));
}

void DailyTasksModel::deleteTask(const QString &key) {
    const auto item = entryOf(key, true);
    OrchardViews *orchardViews = orchard();
    // The source id is used as a manual task's id below, which holds only for the "orchard"
    // domain.
    if (!item || !orchardViews || item->domainId != QLatin1String("orchard")) return;
    QPointer<OrchardViews> guard(orchardViews);
    // The lambda captures nothing: its parameters are copied into the coroutine frame, while
    // captures would die with the temporary lambda at the first suspension. The shared pointer
    // keeps the repository alive until the archiving ends.
    launchGuarded(this, [](std::shared_ptr<const CareScheduleRepository> schedule, QString id, QPointer<OrchardViews> guard) -> QCoro::Task<void> {
        co_await schedule->archiveManualTask(id);
        // The orchard may be gone after the wait, hence the guard. The refresh comes after the
        // archiving, as an earlier one could still list the task; if archiving throws, it is not
        // reached.
        if (guard) guard->dailyTasks()->refresh();
    }(orchardViews->careSchedule(), item->sourceId, guard));
}

void DailyTasksModel::openTask(const QString &key) {
    const auto item = entryOf(key, true);
    OrchardViews *orchardViews = orchard();
    if (!item || !orchardViews || item->domainId != QLatin1String("orchard")) return;
    QPointer<DailyTasksModel> self(this);
    launchGuarded(this, [](std::shared_ptr<const CareScheduleRepository> schedule, QString id, QPointer<DailyTasksModel> self) -> QCoro::Task<void> {
        // The task is read again because the occurrence lacks editor fields such as the repeat
        // interval. If no task has the id, the coroutine ends without a signal.
        const QList<ManualCareTask> tasks = co_await schedule->manualTasksForTree(std::nullopt);
        for (const ManualCareTask &task : tasks)
            if (task.id == id) {
                // The page may have closed during the read, so the model is checked before it
                // emits.
                if (self) Q_EMIT self->editTask(manualTaskForEditor(task));
                co_return;
            }
    }(orchardViews->careSchedule(), item->sourceId, self));
}

void DailyTasksModel::refresh() {
    if (OrchardViews *orchardViews = orchard()) orchardViews->dailyTasks()->refresh();
}

}  // namespace tl::orchard

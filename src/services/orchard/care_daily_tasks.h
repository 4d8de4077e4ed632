#pragma once
// The daily task list: the schedule tasks of every enabled domain with schedules, expanded into
// their dated occurrences around today, joined with their completions and sorted into overdue,
// today and upcoming; and `CareScheduleMutator`, which ticks an occurrence off, skips it or opens
// it again (ticking off an orchard task also writes an inspection log to the tree's diary).
// Dates are local calendar dates throughout.
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/domain_data/schedule.h"
#include "services/orchard/care_log_repository.h"
#include "services/orchard/care_schedule.h"

namespace tl::orchard {

enum class TaskBucket { overdue, today, upcoming };
const QList<TaskBucket> &allTaskBuckets();
/// The section header's symbol and label: "🔴" 过期, "📅" 今天, "⏭️" 即将.
QString taskBucketSymbol(TaskBucket bucket);
QString taskBucketLabel(TaskBucket bucket);

/// One occurrence of one task.
struct DailyTaskItem {
    CareScheduleCompletionKey completionKey;
    QString domainId;
    /// Orchard: the tree the occurrence is shown under; other domains: the task's associated id,
    /// or the domain id.
    QString associatedId;
    /// Orchard: the tree the task itself is bound to, while that tree exists. Ticking the task
    /// off logs the inspection there; a task of no tree (or of a deleted one) logs nothing.
    std::optional<QString> taskTreeId;
    QString ownerLabel;
    QString title;
    std::optional<QString> notes;
    QDateTime occurrenceDate;
    bool recurring = false;
    TaskBucket bucket = TaskBucket::today;
    /// None while the occurrence is open.
    std::optional<CareCompletionStatus> status;
    QString sourceId;
    bool operator==(const DailyTaskItem &) const = default;
};

/// Local midnight of the time's local calendar day.
QDateTime dateOnly(const QDateTime &time);
/// The occurrence dates of a task from 30 days before today through the horizon (a one-off task
/// yields its due day wherever it lies), in increasing order. Repeats step by exact 24-hour days.
QList<QDateTime> expandScheduleTask(const QDateTime &dueDate, std::optional<qint64> repeatEveryDays, const QDateTime &horizon,
                                    const QDateTime &now);

/// What one schedule domain holds when the list is built.
struct ScheduleDomainSnapshot {
    QString domainId;
    QString displayName;
    QList<ScheduleTask> tasks;
    QList<ScheduleCompletion> completions;
};

/// Every occurrence of every domain, earliest first. The orchard's occurrences are shown under
/// their tree, or under the newest tree when the task has none (or its tree is gone); without
/// trees they are left out. A task bound to no tree keys its completions with the tree id "",
/// as the schedule tools write them, so a mark survives a new tree becoming the first.
QList<DailyTaskItem> buildDailyTasks(const QList<ScheduleDomainSnapshot> &domains, const QList<TreeEntity> &treesNewestFirst,
                                     const QDateTime &now);
/// The open occurrences under each bucket, in list order; every bucket is present.
QMap<TaskBucket, QList<DailyTaskItem>> groupDailyTasks(const QList<DailyTaskItem> &items);

/// The daily list of the signed-in user, kept current by the schedule domains' change streams
/// and the tree list. Computed when started and again after every change or `refresh()`; an
/// item's bucket is fixed at that computation.
class DailyTaskList : public QObject {
    Q_OBJECT
public:
    struct ScheduleDomain {
        QString id;
        QString displayName;
    };
    struct Inputs {
        /// The enabled domains that have schedules, in order.
        std::function<QList<ScheduleDomain>()> scheduleDomains;
        /// A domain's schedule repository (the orchard's adapter for "orchard").
        std::function<std::shared_ptr<ScheduleRepository>(const QString &domainId)> schedules;
        TreeRepository::EnsureTableReady ensureReady;
        std::shared_ptr<const TreeRepository> trees;
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    };
    explicit DailyTaskList(Inputs inputs, QObject *parent = nullptr);
    ~DailyTaskList() override;

    /// Watches the domains as they are now (again when the enabled domains changed).
    void reload();
    /// Builds the list again from what the streams last gave.
    void refresh();

    bool loading() const { return !_items && !_error; }
    std::optional<QString> error() const { return _error; }
    QList<DailyTaskItem> items() const { return _items.value_or(QList<DailyTaskItem>()); }
    QMap<TaskBucket, QList<DailyTaskItem>> grouped() const { return groupDailyTasks(items()); }
    /// Open and marked occurrences shown under the tree.
    QList<DailyTaskItem> itemsForTree(const QString &treeId) const;

Q_SIGNALS:
    void changed();

private:
    struct DomainRun;
    void fail(const QString &error);

    Inputs _in;
    std::vector<std::shared_ptr<DomainRun>> _domains;
    std::unique_ptr<LocalDatabaseWatch> _treesWatch;
    std::optional<QList<TreeEntity>> _trees;
    std::optional<QList<DailyTaskItem>> _items;
    std::optional<QString> _error;
    quint64 _generation = 0;
};

/// Ticks an occurrence off, skips it or opens it again. Orchard occurrences go to the care
/// schedule (ticking off writes an inspection log first); others to their domain's repository.
class CareScheduleMutator {
public:
    struct Inputs {
        std::shared_ptr<const CareLogRepository> careLogs;
        std::shared_ptr<const CareScheduleRepository> schedule;
        std::function<std::shared_ptr<ScheduleRepository>(const QString &domainId)> schedules;
        std::function<std::optional<QString>()> currentUserId;
        /// After a mutation: the domain and the id the item is shown under, so that the views
        /// of that tree or domain are marked stale.
        std::function<void(const QString &domainId, const QString &associatedId)> invalidate;
    };
    explicit CareScheduleMutator(Inputs inputs) : _in(std::move(inputs)) {}

    /// A failing care-log write is logged and the completion is still written; any other
    /// failure reaches the caller, and then nothing is invalidated.
    QCoro::Task<void> markDone(DailyTaskItem item) const;
    QCoro::Task<void> markSkipped(DailyTaskItem item) const;
    /// A care log written by an earlier tick stays.
    QCoro::Task<void> clear(DailyTaskItem item) const;

    /// "✓ T", followed by " — " and the trimmed notes when there are any.
    static QString careLogNotes(const QString &title, const std::optional<QString> &notes);

private:
    QCoro::Task<void> mark(DailyTaskItem item, CareCompletionStatus status) const;
    std::shared_ptr<ScheduleRepository> repositoryOf(const QString &domainId) const;

    Inputs _in;
};

}  // namespace tl::orchard

/*
 * Turns the schedule tasks of several domains into a dated list of occurrences, keeps that list
 * live and writes the user's marks back. buildDailyTasks is the pure core: it expands each task,
 * puts every occurrence in a bucket and looks up its completion by key. DailyTaskList collects
 * trees, tasks and completions from database watches and rebuilds the whole list once all of them
 * have delivered. CareScheduleMutator takes an item from that list and uses its completion key to
 * write or clear the mark, so the key built for display and the key stored must agree. The orchard
 * domain takes its own path throughout, because its tasks belong to trees.
 */
#include "services/orchard/care_daily_tasks.h"

#include <QHash>
#include <QPointer>

#include <algorithm>

#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

constexpr qint64 kDayMs = 24LL * 3600 * 1000;
// The domain whose occurrences are shown under trees and whose marks go through `_in.schedule`.
// Other domains use the repository that `_in.schedules` returns for their id.
const QString kOrchard = QStringLiteral("orchard");

}  // namespace

const QList<TaskBucket> &allTaskBuckets() {
    static const QList<TaskBucket> all{TaskBucket::overdue, TaskBucket::today, TaskBucket::upcoming};
    return all;
}

QString taskBucketSymbol(TaskBucket bucket) {
    switch (bucket) {
    case TaskBucket::overdue: return QStringLiteral("🔴");
    case TaskBucket::today: return QStringLiteral("📅");
    case TaskBucket::upcoming: return QStringLiteral("⏭️");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new bucket is not handled.
    return {};
}

QString taskBucketLabel(TaskBucket bucket) {
    switch (bucket) {
    case TaskBucket::overdue: return QStringLiteral("过期");
    case TaskBucket::today: return QStringLiteral("今天");
    case TaskBucket::upcoming: return QStringLiteral("即将");
    }
    return {};
}

// Midnight of the local calendar day, whatever zone the input is in: at UTC+8, 18:00 UTC on the
// 1st becomes midnight of the 2nd.
QDateTime dateOnly(const QDateTime &time) { return QDateTime(time.toLocalTime().date(), QTime(0, 0)); }

QList<QDateTime> expandScheduleTask(const QDateTime &dueDate, std::optional<qint64> repeatEveryDays, const QDateTime &horizon,
                                    const QDateTime &now) {
    QDateTime start = dateOnly(dueDate);
    // A task that does not repeat keeps its one date however old or far ahead it is; the lower
    // bound and the horizon apply to repeating tasks only. Stopping here on zero or less also
    // protects the division and the loop below from a step that does not advance.
    if (!repeatEveryDays || *repeatEveryDays <= 0) return {start};
    const qint64 step = *repeatEveryDays * kDayMs;
    // Limits how much history a repeating task brings along: occurrences more than 30 days back
    // are not listed.
    const QDateTime lowerBound = dateOnly(now).addMSecs(-30 * kDayMs);
    if (start < lowerBound) {
        // Whole steps up to the first occurrence at or after the lower bound.
        const qint64 behind = start.msecsTo(lowerBound);
        // Rounds up, so the repeat rhythm is kept. Due 103 days ago and repeating every 7 days, it
        // is 73 days behind the bound; 11 steps make 77 days, so the first date lies 26 days back.
        start = start.addMSecs((behind + step - 1) / step * step);
    }
    QList<QDateTime> dates;
    // The horizon itself is included. A first date beyond it gives an empty list.
    for (; start <= horizon; start = start.addMSecs(step)) dates << start;
    return dates;
}

QList<DailyTaskItem> buildDailyTasks(const QList<ScheduleDomainSnapshot> &domains, const QList<TreeEntity> &trees, const QDateTime &now) {
    QHash<QString, const TreeEntity *> treesById;
    // The map points into `trees`, which is not changed during this call, so the pointers stay
    // valid.
    for (const TreeEntity &tree : trees) treesById.insert(tree.id, &tree);
    const QDateTime today = dateOnly(now);
    // Together with the 30 days of history, a daily task that began long ago gives 39 occurrences:
    // 30 past ones, today and 8 ahead.
    const QDateTime horizon = today.addMSecs(8 * kDayMs);

    QList<DailyTaskItem> items;
    for (const ScheduleDomainSnapshot &domain : domains) {
        const bool orchard = domain.domainId == kOrchard;
        QHash<CareScheduleCompletionKey, QString> statusByKey;
        // A completion without an owner is filed under the domain id, the same fallback that
        // non-orchard tasks get for `keyOwner` below. If two completions share a key, the later
        // one in the list wins.
        for (const ScheduleCompletion &c : domain.completions)
            statusByKey.insert({c.associatedId.value_or(domain.domainId), CareTaskSource::manual, c.sourceId, c.occurrenceKey}, c.status);

        for (const ScheduleTask &task : domain.tasks) {
            DailyTaskItem base;
            base.domainId = domain.domainId;
            base.title = task.title;
            base.notes = task.notes;
            base.recurring = task.repeatEveryDays && *task.repeatEveryDays >= 1;
            base.sourceId = task.id;
            QString keyOwner;
            if (orchard) {
                if (trees.isEmpty()) continue;  // nothing to show the occurrence under
                const TreeEntity *tree = task.associatedId ? treesById.value(*task.associatedId) : nullptr;
                // Tasks bound to no tree, or to one that is not in the list, are shown under the
                // first tree so that they do not vanish.
                if (!tree) tree = &trees.first();
                base.associatedId = tree->id;
                // Set only when the task's own tree was found. mark() relies on this to decide
                // whether a care log may be written.
                if (task.associatedId && tree->id == *task.associatedId) base.taskTreeId = tree->id;
                base.ownerLabel = !task.associatedId ? QStringLiteral("我的待办") : tree->cultivarName.value_or(QStringLiteral("—"));
                // A task bound to no tree is marked under "" wherever it is shown.
                keyOwner = task.associatedId ? tree->id : QString();
            } else {
                base.associatedId = task.associatedId.value_or(domain.domainId);
                base.ownerLabel = domain.displayName;
                keyOwner = base.associatedId;
            }
            for (const QDateTime &date : expandScheduleTask(task.dueDate, task.repeatEveryDays, horizon, now)) {
                DailyTaskItem item = base;
                item.occurrenceDate = date;
                // The owner in the key can differ from `associatedId`, which only says where the
                // item is shown. The day part comes from the local date, so the time of day plays
                // no role in matching.
                item.completionKey = {keyOwner, CareTaskSource::manual, task.id, scheduleOccurrenceKey(date.toLocalTime().date())};
                const QDateTime day = dateOnly(date);
                // Both sides are local midnights, so an occurrence today is never overdue, however
                // late it is.
                item.bucket = day < today ? TaskBucket::overdue : day == today ? TaskBucket::today : TaskBucket::upcoming;
                const auto found = statusByKey.constFind(item.completionKey);
                // Without a matching completion the status stays empty, which groupDailyTasks
                // reads as still open.
                if (found != statusByKey.constEnd()) item.status = careCompletionStatusTryFromDbValue(*found);
                items << std::move(item);
            }
        }
    }
    // The stable sort keeps the order of domains and tasks within one day.
    std::stable_sort(items.begin(), items.end(),
                     [](const DailyTaskItem &a, const DailyTaskItem &b) { return a.occurrenceDate < b.occurrenceDate; });
    return items;
}

QMap<TaskBucket, QList<DailyTaskItem>> groupDailyTasks(const QList<DailyTaskItem> &items) {
    QMap<TaskBucket, QList<DailyTaskItem>> grouped;
    // Every bucket gets an entry, even an empty one, so callers need not test for missing keys.
    // Items already marked are left out below.
    for (TaskBucket bucket : allTaskBuckets()) grouped.insert(bucket, {});
    for (const DailyTaskItem &item : items)
        if (!item.status) grouped[item.bucket] << item;
    return grouped;
}

// ---- the live list ----------------------------------------------------------------------------

struct DailyTaskList::DomainRun {
    ScheduleDomain domain;
    // Empty optional means not delivered yet, which differs from a delivered empty list: refresh()
    // waits for the first and accepts the second.
    std::optional<QList<ScheduleTask>> tasks;
    std::optional<QList<ScheduleCompletion>> completions;
    // The watches are declared after the lists their callbacks write to, so they are destroyed
    // first.
    std::unique_ptr<LocalDatabaseWatch> tasksWatch;
    std::unique_ptr<LocalDatabaseWatch> completionsWatch;
};

DailyTaskList::DailyTaskList(Inputs inputs, QObject *parent) : QObject(parent), _in(std::move(inputs)) {}

DailyTaskList::~DailyTaskList() = default;

// The error stays until the next reload(); meanwhile refresh() returns early and builds nothing
// new.
void DailyTaskList::fail(const QString &error) {
    _error = error;
    Q_EMIT changed();
}

void DailyTaskList::reload() {
    // The new number marks coroutines of earlier reloads as outdated. They compare it after their
    // waits and then stop without touching the new state.
    const quint64 generation = ++_generation;
    _domains.clear();
    _treesWatch.reset();
    _trees.reset();
    _items.reset();
    _error.reset();
    // Becomes null when the list is destroyed, so late callbacks and resumed coroutines can notice
    // it.
    QPointer<DailyTaskList> self(this);
    try {
        _treesWatch = _in.trees->watchAllTrees(
            [self](const QList<TreeEntity> &trees) {
                if (!self) return;
                self->_trees = trees;
                self->refresh();
            },
            [self](const QString &error) {
                if (self) self->fail(error);
            });
    } catch (const std::exception &error) {
        fail(QString::fromUtf8(error.what()));
        return;
    }
    const QList<ScheduleDomain> domains = _in.scheduleDomains ? _in.scheduleDomains() : QList<ScheduleDomain>();
    for (const ScheduleDomain &domain : domains) {
        auto run = std::make_shared<DomainRun>();
        run->domain = domain;
        _domains.push_back(run);
        // Each domain's streams start once its schedule tables were pulled after sign-in.
        [](QPointer<DailyTaskList> self, std::weak_ptr<DomainRun> weak, quint64 generation) -> QCoro::Task<void> {
            // The lambda captures nothing and takes its state as parameters, which are copied into
            // the coroutine frame. Captures would live in the temporary lambda, which is gone once
            // the first suspension returns. The weak pointer lets reload() free a run while its
            // coroutine is still waiting.
            try {
                if (self && self->_in.ensureReady) {
                    auto tasksReady = self->_in.ensureReady(QStringLiteral("g_user_schedules"));
                    co_await std::move(tasksReady);
                }
                // Checked again, because the list may have been destroyed during the wait above.
                if (self && self->_in.ensureReady) {
                    auto completionsReady = self->_in.ensureReady(QStringLiteral("g_user_schedule_completions"));
                    co_await std::move(completionsReady);
                }
            } catch (const std::exception &error) {
                if (self && self->_generation == generation) self->fail(QString::fromUtf8(error.what()));
                co_return;
            }
            auto run = weak.lock();
            if (!self || !run || self->_generation != generation) co_return;
            const std::shared_ptr<ScheduleRepository> repository = self->_in.schedules ? self->_in.schedules(run->domain.id) : nullptr;
            if (!repository) {
                self->fail(QStringLiteral("No schedule repository for %1").arg(run->domain.id));
                co_return;
            }
            // A plain pointer, because the run owns the watches. A shared pointer in their
            // callbacks could make the run keep itself alive.
            DomainRun *raw = run.get();
            run->tasksWatch = repository->watchAllTasks(run->domain.id, [self, raw](const QList<ScheduleTask> &tasks) {
                raw->tasks = tasks;
                if (self) self->refresh();
            });
            run->completionsWatch = repository->watchAllCompletions(run->domain.id, [self, raw](const QList<ScheduleCompletion> &list) {
                raw->completions = list;
                if (self) self->refresh();
            });
        }(self, run, generation);
    }
    // With no domains there is no schedule callback to trigger a build, so this call covers trees
    // that have already arrived.
    refresh();
}

void DailyTaskList::refresh() {
    if (_error || !_trees) return;
    QList<ScheduleDomainSnapshot> snapshots;
    for (const auto &run : _domains) {
        // One domain still loading holds back the whole list, so users do not see a partial one.
        if (!run->tasks || !run->completions) return;  // still loading
        snapshots << ScheduleDomainSnapshot{run->domain.id, run->domain.displayName, *run->tasks, *run->completions};
    }
    _items = buildDailyTasks(snapshots, *_trees, _in.now ? _in.now() : QDateTime::currentDateTime());
    Q_EMIT changed();
}

// Matches the tree an item is shown under, so the first tree also gets the orchard tasks that are
// bound to no tree.
QList<DailyTaskItem> DailyTaskList::itemsForTree(const QString &treeId) const {
    QList<DailyTaskItem> out;
    for (const DailyTaskItem &item : items())
        if (item.associatedId == treeId) out << item;
    return out;
}

// ---- mutations --------------------------------------------------------------------------------

QString CareScheduleMutator::careLogNotes(const QString &title, const std::optional<QString> &notes) {
    QString text = QStringLiteral("✓ ") + title;
    // Notes of spaces only count as none: "Water" with " deep " gives "✓ Water — deep", with blank
    // notes just "✓ Water".
    const QString extra = notes.value_or(QString()).trimmed();
    if (!extra.isEmpty()) text += QStringLiteral(" — ") + extra;
    return text;
}

std::shared_ptr<ScheduleRepository> CareScheduleMutator::repositoryOf(const QString &domainId) const {
    std::shared_ptr<ScheduleRepository> repository = _in.schedules ? _in.schedules(domainId) : nullptr;
    if (!repository) throw StateError(QStringLiteral("No schedule repository for %1").arg(domainId));
    return repository;
}

QCoro::Task<void> CareScheduleMutator::markDone(DailyTaskItem item) const { co_await mark(std::move(item), CareCompletionStatus::done); }

QCoro::Task<void> CareScheduleMutator::markSkipped(DailyTaskItem item) const {
    co_await mark(std::move(item), CareCompletionStatus::skipped);
}

QCoro::Task<void> CareScheduleMutator::mark(DailyTaskItem item, CareCompletionStatus status) const {
    // Refers into `item`, which is a by-value parameter and so lives in the coroutine frame across
    // the waits.
    const CareScheduleCompletionKey &key = item.completionKey;
    if (item.domainId != kOrchard) {
        const std::shared_ptr<ScheduleRepository> repository = repositoryOf(item.domainId);
        // Undoes the fallback of buildDailyTasks: an owner equal to the domain id means the task
        // had none.
        const std::optional<QString> associated = item.associatedId == item.domainId ? std::nullopt : std::optional(item.associatedId);
        auto marking = repository->upsertCompletion(associated, item.domainId, key.occurrenceKey, key.sourceId,
                                                    careCompletionStatusDbValue(status), std::nullopt);
        co_await std::move(marking);
        if (_in.invalidate) _in.invalidate(item.domainId, item.associatedId);
        co_return;
    }
    std::optional<QString> careLogId;
    // The tree the occurrence is shown under may be merely the newest one: only the task's own
    // tree gets the inspection log.
    if (status == CareCompletionStatus::done && item.taskTreeId) {
        // A failure in here, even a missing user, is only logged. The log is an extra, and the
        // completion below is still written, just without a log id.
        try {
            const std::optional<QString> user = _in.currentUserId ? _in.currentUserId() : std::nullopt;
            if (!user || user->isEmpty()) throw StateError(QStringLiteral("Not authenticated"));
            if (!_in.careLogs) throw StateError(QStringLiteral("careLogRepositoryProvider read before sign-in."));
            CareLogEntity log;
            log.id = json_fields::newUuid();
            log.treeId = *item.taskTreeId;
            log.userId = *user;
            log.actionType = CareActionType::inspection;
            log.notes = careLogNotes(item.title, item.notes);
            log.performedAt = log.createdAt = QDateTime::currentDateTime();
            auto writing = _in.careLogs->createLog(log);
            // The log is written before the completion because the completion stores its id.
            careLogId = (co_await std::move(writing)).id;
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[CareSchedule] ✗ care_log write FAILED: ") + QString::fromUtf8(error.what()));
        }
    }
    if (!_in.schedule) throw StateError(QStringLiteral("careScheduleRepositoryProvider read before sign-in."));
    auto marking = _in.schedule->upsertCompletion(key.occurrenceKey, key.sourceId, status, CareTaskSource::manual, key.associatedId, careLogId);
    co_await std::move(marking);
    // Reached only after the write succeeded; an exception skips it.
    if (_in.invalidate) _in.invalidate(item.domainId, item.associatedId);
}

QCoro::Task<void> CareScheduleMutator::clear(DailyTaskItem item) const {
    const CareScheduleCompletionKey &key = item.completionKey;
    if (item.domainId == kOrchard) {
        if (!_in.schedule) throw StateError(QStringLiteral("careScheduleRepositoryProvider read before sign-in."));
        auto clearing = _in.schedule->clearCompletion(key.occurrenceKey, key.sourceId, CareTaskSource::manual, key.associatedId);
        co_await std::move(clearing);
    } else {
        // Must map the owner exactly as mark() does, or the completion to clear would not be
        // found.
        const std::optional<QString> associated = item.associatedId == item.domainId ? std::nullopt : std::optional(item.associatedId);
        auto clearing = repositoryOf(item.domainId)->clearCompletion(associated, item.domainId, key.occurrenceKey, key.sourceId);
        co_await std::move(clearing);
    }
    if (_in.invalidate) _in.invalidate(item.domainId, item.associatedId);
}

}  // namespace tl::orchard

#pragma once
// The orchard's own care schedule: manual care tasks (entered by the user, or committed from
// task proposals; optionally bound to one tree and optionally repeating every N days) and their
// completions (one row per occurrence marked done or skipped). Local-first: every write goes into
// the local generic rows under the table's name and is then handed to the generic sync, which
// uploads it or queues it; every read comes from the local rows. `OrchardScheduleAdapter`
// presents the store as the orchard's schedule repository, so the daily list and the shared
// schedule tools treat the orchard like any other domain.
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/domain_data/schedule.h"
#include "services/orchard/recipe_model.h"
#include "services/orchard/task_proposal.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

inline constexpr const char *kManualTasksTable = "orchard_manual_care_tasks";
inline constexpr const char *kCompletionsTable = "orchard_care_schedule_completions";

enum class ManualTaskSource { manual, aiGenerated };
enum class CareCompletionStatus { done, skipped };

QString manualTaskSourceDbValue(ManualTaskSource source);
/// "ai_generated" is the proposals'; anything else (none included) is manual.
ManualTaskSource manualTaskSourceFromDbValue(const std::optional<QString> &text);
QString careTaskSourceDbValue(CareTaskSource source);
/// None or an unknown text is manual.
CareTaskSource careTaskSourceTryFromDbValue(const std::optional<QString> &text);
QString careCompletionStatusDbValue(CareCompletionStatus status);
/// None or an unknown text is done.
CareCompletionStatus careCompletionStatusTryFromDbValue(const std::optional<QString> &text);
/// "ManualTaskSource.aiGenerated", "CareTaskSource.manual", "CareCompletionStatus.done".
QString toString(ManualTaskSource source);
QString toString(CareTaskSource source);
QString toString(CareCompletionStatus status);

/// The local calendar date of a time as the schedule writes it: "2024-03-05".
QString careDateText(const QDateTime &time);

struct ManualCareTask {
    QString id;
    QString userId;
    std::optional<QString> treeId;
    QString title;
    std::optional<QString> notes;
    /// Local midnight of the first (or only) occurrence's day.
    QDateTime dueDate;
    /// None, zero or negative: a one-off task.
    std::optional<qint64> repeatEveryDays;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QDateTime> archivedAt;
    ManualTaskSource source = ManualTaskSource::manual;
    std::optional<RecipeKind> sourceRecipeKind;
    std::optional<QString> sourceRecipeId;
    std::optional<QString> aiBatchId;

    /// Throws ArgumentError on a missing required key or a value of the wrong kind.
    static ManualCareTask fromSupabaseRow(const Json &row);
    /// All fourteen keys (absent optionals as null), the due date as its local date text.
    Json toJson() const;
    QString toString() const;
    bool operator==(const ManualCareTask &) const = default;
};

struct CareScheduleCompletion {
    QString id;
    QString userId;
    /// The tree of the occurrence; "" when a schedule tool marked a task bound to no tree.
    QString treeId;
    CareTaskSource taskSource = CareTaskSource::manual;
    QString sourceId;
    QString occurrenceKey;
    CareCompletionStatus status = CareCompletionStatus::done;
    QDateTime completedAt;
    std::optional<QString> careLogId;
    std::optional<QString> notes;
    QDateTime createdAt;
    QDateTime updatedAt;

    static CareScheduleCompletion fromJson(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const CareScheduleCompletion &) const = default;
};

class CareScheduleRepository {
public:
    using TasksCallback = std::function<void(const QList<ManualCareTask> &)>;
    using CompletionsCallback = std::function<void(const QList<CareScheduleCompletion> &)>;
    using ErrorCallback = std::function<void(const QString &)>;

    CareScheduleRepository(LocalDatabase *db, GenericSyncService *sync, TreeRepository::CurrentUserId currentUserId);

    /// The user's tasks that are not archived, earliest due first, now and after every change
    /// (one empty list without a user). A row that cannot be read is left out.
    std::unique_ptr<LocalDatabaseWatch> watchAllManualTasks(TasksCallback onTasks) const;
    /// With a tree: only its tasks and the tasks bound to no tree.
    QCoro::Task<QList<ManualCareTask>> manualTasksForTree(std::optional<QString> treeId) const;
    /// Throws StateError "Not authenticated" without a user.
    QCoro::Task<ManualCareTask> createManualTask(QDateTime dueDate, std::optional<QString> notes, std::optional<qint64> repeatEveryDays,
                                                 QString title, std::optional<QString> treeId) const;
    /// Rewrites the editable fields (an absent one is cleared); where the task came from stays.
    /// A task not in the local rows fails without writing anything.
    QCoro::Task<void> updateManualTask(ManualCareTask task) const;
    /// Nothing happens without a user or for an id not in the local rows.
    QCoro::Task<void> archiveManualTask(QString id) const;

    /// Every completion, latest completed first; a row that cannot be read fails the emission
    /// (reported to `onError`) or the read.
    std::unique_ptr<LocalDatabaseWatch> watchAllCompletions(CompletionsCallback onCompletions, ErrorCallback onError = {}) const;
    QCoro::Task<QList<CareScheduleCompletion>> getAllCompletions() const;
    /// The tree's completions, latest completed first; unreadable rows are skipped.
    QCoro::Task<QList<CareScheduleCompletion>> completionsForTree(QString treeId) const;
    /// Marks one occurrence; a mark of the same occurrence is rewritten under its id. Throws
    /// StateError "Not authenticated" without a user.
    QCoro::Task<CareScheduleCompletion> upsertCompletion(QString occurrenceKey, QString sourceId, CareCompletionStatus status,
                                                         CareTaskSource taskSource, QString treeId,
                                                         std::optional<QString> careLogId = std::nullopt,
                                                         std::optional<QString> notes = std::nullopt) const;
    /// Opens the occurrence again (its completion is deleted); nothing happens without one.
    QCoro::Task<void> clearCompletion(QString occurrenceKey, QString sourceId, CareTaskSource taskSource, QString treeId) const;

    /// Writes each proposal as a manual task of the batch, in order, each local row before the
    /// next; `onWritten` hears of each one written. A failing write stops the batch there (the
    /// rows before it stay). Throws StateError "Not authenticated" without a user.
    QCoro::Task<QList<ManualCareTask>> commitTaskProposals(
        QString batchId, QList<TaskProposal> proposals,
        std::function<void(const TaskProposal &, const ManualCareTask &)> onWritten = {}) const;
    /// Archives every live task of the batch (again, for one archived before); nothing without a user.
    QCoro::Task<void> archiveTaskBatch(QString batchId) const;

private:
    std::optional<QString> user() const;
    QCoro::Task<std::optional<Json>> findCompletionRow(QString user, QString occurrenceKey, QString sourceId, QString treeId) const;
    QCoro::Task<void> mirrorAndPush(Json row, QString table) const;

    LocalDatabase *_db;
    GenericSyncService *_sync;
    TreeRepository::CurrentUserId _currentUserId;
};

/// The care schedule as the orchard's `ScheduleRepository`: the domain argument is ignored and
/// the associated id is the tree id.
class OrchardScheduleAdapter : public ScheduleRepository {
public:
    explicit OrchardScheduleAdapter(std::shared_ptr<const CareScheduleRepository> schedule) : _schedule(std::move(schedule)) {}

    static ScheduleTask toScheduleTask(const ManualCareTask &task);
    static ScheduleCompletion toScheduleCompletion(const CareScheduleCompletion &completion);

    std::unique_ptr<LocalDatabaseWatch> watchAllTasks(QString domain, TasksCallback onTasks) override;
    std::unique_ptr<LocalDatabaseWatch> watchAllCompletions(QString domain, CompletionsCallback onCompletions) override;
    QCoro::Task<QList<ScheduleTask>> tasksForDomain(QString domain, std::optional<QString> associatedId) override;
    QCoro::Task<QList<ScheduleCompletion>> completionsForDomain(QString domain, std::optional<QString> associatedId) override;
    QCoro::Task<ScheduleTask> createTask(std::optional<QString> associatedId, QString domain, QDateTime dueDate,
                                         std::optional<QString> notes, std::optional<qint64> repeatEveryDays, QString title) override;
    /// An id that is none of the user's live tasks fails: the schedule tool must not report an
    /// archive that did not happen.
    QCoro::Task<void> archiveTask(QString taskId) override;
    QCoro::Task<ScheduleCompletion> upsertCompletion(std::optional<QString> associatedId, QString domain, QString occurrenceKey,
                                                     QString sourceId, QString status, std::optional<QString> notes) override;
    QCoro::Task<void> clearCompletion(std::optional<QString> associatedId, QString domain, QString occurrenceKey,
                                      QString sourceId) override;

private:
    std::shared_ptr<const CareScheduleRepository> _schedule;
};

}  // namespace tl::orchard

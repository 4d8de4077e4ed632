/*
 * Keeps care tasks and their completions as JSON rows in the local generic tables and turns them
 * into typed records and back. A write builds or patches a row, stores it locally and then starts
 * the upload; a read lists the current user's rows, filters and sorts them in memory. Task lists
 * leave out rows they cannot read, whereas the full completion list fails on one. The adapter at
 * the end holds no state besides the shared repository: it converts records and argument order and
 * leaves storing to the repository.
 */
#include "services/orchard/care_schedule.h"

#include <algorithm>

#include "services/orchard/care_push.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

QString tasksTable() { return QString::fromLatin1(kManualTasksTable); }
QString completionsTable() { return QString::fromLatin1(kCompletionsTable); }
QString nowText() { return isoDateTimeText(QDateTime::currentDateTimeUtc()); }

// A due date is a local calendar day: "2024-03-05" is that day's local midnight; a full
// date-time (written by something else) is read as the instant it names.
QDateTime dueDateOf(const Json &row) {
    const QString text = json_fields::requiredText(row, "due_date");
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (date.isValid()) return QDateTime(date, QTime(0, 0));
    return json_fields::requiredTime(row, "due_date");
}

// Gives a field as comparable text: a missing or null key is none, a string is itself, and another
// kind is its JSON text, so a stored number 7 compares equal to "7". Unlike the required readers
// it does not insist on a string, which lets the filters run on rows that have not been validated.
std::optional<QString> textOf(const Json &row, const char *key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
}

// Local rows newest created first, parsed; rows that are not JSON objects are left out.
QList<Json> parsedRows(const QList<LocalGenericRow> &rows) {
    QList<Json> out;
    for (const LocalGenericRow &row : rows)
        if (std::optional<Json> json = parseJson(row.entityJson); json && json->is_object()) out << std::move(*json);
    return out;
}

QList<ManualCareTask> liveTasks(const QList<LocalGenericRow> &rows, const std::optional<QString> &treeId) {
    QList<ManualCareTask> tasks;
    for (const Json &json : parsedRows(rows)) {
        // Archived rows are dropped before they are parsed. Archiving only stamps a row, so this
        // check is what takes the task off the lists.
        if (json.contains("archived_at") && !json["archived_at"].is_null()) continue;
        // A task without a tree passes every tree's filter. Asked for tree "a", rows bound to "a",
        // to "b" and to none give the first and the third; without a tree argument all three stay.
        if (treeId && json.contains("tree_id") && !json["tree_id"].is_null() && textOf(json, "tree_id") != treeId) continue;
        try {
            tasks << ManualCareTask::fromSupabaseRow(json);
        } catch (const std::exception &) {
            // A task that cannot be read is not listed.
        }
    }
    // Earliest due first. Due dates are mostly whole days, so ties are normal, and the stable sort
    // leaves tasks of one day in the order the rows came in.
    std::stable_sort(tasks.begin(), tasks.end(), [](const ManualCareTask &a, const ManualCareTask &b) { return a.dueDate < b.dueDate; });
    return tasks;
}

// Strict: one completion that cannot be read fails the whole list.
QList<CareScheduleCompletion> allCompletions(const QList<LocalGenericRow> &rows) {
    QList<CareScheduleCompletion> out;
    for (const LocalGenericRow &row : rows) {
        const std::optional<Json> json = parseJson(row.entityJson);
        // The thrown error ends the whole read, so callers get either a complete list or a failure
        // and cannot mistake a shortened history for the full one.
        if (!json) throw ArgumentError(QStringLiteral("Completion %1 holds unreadable JSON").arg(row.id));
        out << CareScheduleCompletion::fromJson(*json);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CareScheduleCompletion &a, const CareScheduleCompletion &b) { return a.completedAt > b.completedAt; });
    return out;
}

// Four fields together identify an occurrence. A missing tree compares as "", the value stored
// when a task bound to no tree is marked, while the other three must be present and equal. A row
// whose task_source is "protocol" therefore does not match, even with the same source and key.
bool sameOccurrence(const Json &row, const QString &occurrenceKey, const QString &sourceId, const QString &treeId) {
    return textOf(row, "tree_id").value_or(QString()) == treeId && textOf(row, "task_source") == QLatin1String("manual") &&
           textOf(row, "source_id") == sourceId && textOf(row, "occurrence_key") == occurrenceKey;
}

}  // namespace

QString manualTaskSourceDbValue(ManualTaskSource source) {
    return source == ManualTaskSource::aiGenerated ? QStringLiteral("ai_generated") : QStringLiteral("manual");
}
ManualTaskSource manualTaskSourceFromDbValue(const std::optional<QString> &text) {
    return text == QLatin1String("ai_generated") ? ManualTaskSource::aiGenerated : ManualTaskSource::manual;
}
QString careTaskSourceDbValue(CareTaskSource source) {
    return source == CareTaskSource::protocol ? QStringLiteral("protocol") : QStringLiteral("manual");
}
CareTaskSource careTaskSourceTryFromDbValue(const std::optional<QString> &text) {
    return text == QLatin1String("protocol") ? CareTaskSource::protocol : CareTaskSource::manual;
}
QString careCompletionStatusDbValue(CareCompletionStatus status) {
    return status == CareCompletionStatus::skipped ? QStringLiteral("skipped") : QStringLiteral("done");
}
CareCompletionStatus careCompletionStatusTryFromDbValue(const std::optional<QString> &text) {
    return text == QLatin1String("skipped") ? CareCompletionStatus::skipped : CareCompletionStatus::done;
}
QString toString(ManualTaskSource source) {
    return source == ManualTaskSource::aiGenerated ? QStringLiteral("ManualTaskSource.aiGenerated") : QStringLiteral("ManualTaskSource.manual");
}
// The database text can be reused here because it equals the enumerator's name. For
// ManualTaskSource it does not ("ai_generated" against "aiGenerated"), hence the spelled-out texts
// above. A new enumerator has to keep the two alike or be spelled out as well.
QString toString(CareTaskSource source) { return QStringLiteral("CareTaskSource.") + careTaskSourceDbValue(source); }
QString toString(CareCompletionStatus status) { return QStringLiteral("CareCompletionStatus.") + careCompletionStatusDbValue(status); }

// Converts to local time before taking the date, so the day is the one the user sees: 2024-03-04
// 23:30 UTC, on a device two hours ahead, is 01:30 on the 5th and gives "2024-03-05".
QString careDateText(const QDateTime &time) { return time.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")); }

// ---- records --------------------------------------------------------------------------------

ManualCareTask ManualCareTask::fromSupabaseRow(const Json &row) {
    using namespace json_fields;
    ManualCareTask task;
    task.id = requiredText(row, "id");
    task.userId = requiredText(row, "user_id");
    task.title = requiredText(row, "title");
    task.dueDate = dueDateOf(row);
    task.createdAt = requiredTime(row, "created_at");
    task.updatedAt = requiredTime(row, "updated_at");
    task.treeId = optionalText(row, "tree_id");
    task.notes = optionalText(row, "notes");
    task.sourceRecipeId = optionalText(row, "source_recipe_id");
    task.aiBatchId = optionalText(row, "ai_batch_id");
    task.repeatEveryDays = optionalInteger(row, "repeat_every_days");
    task.archivedAt = optionalTime(row, "archived_at");
    // The source and the recipe kind are read leniently through textOf, so an unknown source
    // counts as manual instead of making the task unreadable. The required fields above throw, and
    // liveTasks relies on that to leave the row out.
    task.source = manualTaskSourceFromDbValue(textOf(row, "source"));
    task.sourceRecipeKind = tryRecipeKindFromDbValue(textOf(row, "source_recipe_kind"));
    return task;
}

// Absent optionals become explicit nulls, so the set of keys is fixed. toString pairs these keys
// with its own names by position, so their order matters too.
Json ManualCareTask::toJson() const {
    return Json{{"id", id},
                {"user_id", userId},
                {"tree_id", treeId},
                {"title", title},
                {"notes", notes},
                {"due_date", careDateText(dueDate)},
                {"repeat_every_days", repeatEveryDays ? Json(*repeatEveryDays) : Json(nullptr)},
                {"created_at", isoDateTimeText(createdAt)},
                {"updated_at", isoDateTimeText(updatedAt)},
                {"archived_at", archivedAt ? Json(isoDateTimeText(*archivedAt)) : Json(nullptr)},
                {"source", manualTaskSourceDbValue(source)},
                {"source_recipe_kind", sourceRecipeKind ? Json(recipeKindDbValue(*sourceRecipeKind)) : Json(nullptr)},
                {"source_recipe_id", sourceRecipeId},
                {"ai_batch_id", aiBatchId}};
}

QString ManualCareTask::toString() const {
    const Json json = toJson();
    QStringList parts;
    // Matched to the keys of toJson by position, not by name. A key added, removed or moved there
    // needs the same change here: a fifteenth key would read past the end of this array. The
    // pairing also depends on Json handing out its keys in the order they were inserted.
    const char *names[] = {"id", "userId", "treeId", "title", "notes", "dueDate", "repeatEveryDays", "createdAt", "updatedAt",
                           "archivedAt", "source", "sourceRecipeKind", "sourceRecipeId", "aiBatchId"};
    int i = 0;
    for (auto it = json.begin(); it != json.end(); ++it, ++i)
        parts << QLatin1String(names[i]) + QStringLiteral(": ") + (it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump()));
    return QStringLiteral("ManualCareTask(") + parts.join(QStringLiteral(", ")) + u')';
}

CareScheduleCompletion CareScheduleCompletion::fromJson(const Json &row) {
    using namespace json_fields;
    CareScheduleCompletion c;
    c.id = requiredText(row, "id");
    c.userId = requiredText(row, "user_id");
    c.treeId = requiredText(row, "tree_id");
    c.sourceId = requiredText(row, "source_id");
    c.occurrenceKey = requiredText(row, "occurrence_key");
    c.completedAt = requiredTime(row, "completed_at");
    c.createdAt = requiredTime(row, "created_at");
    c.updatedAt = requiredTime(row, "updated_at");
    c.taskSource = careTaskSourceTryFromDbValue(textOf(row, "task_source"));
    c.status = careCompletionStatusTryFromDbValue(textOf(row, "status"));
    c.careLogId = optionalText(row, "care_log_id");
    c.notes = optionalText(row, "notes");
    return c;
}

// The two enums are written as their database texts, which fromJson turns back into the same
// values; absent care log and notes are written as null rather than left out.
Json CareScheduleCompletion::toJson() const {
    return Json{{"id", id},
                {"user_id", userId},
                {"tree_id", treeId},
                {"task_source", careTaskSourceDbValue(taskSource)},
                {"source_id", sourceId},
                {"occurrence_key", occurrenceKey},
                {"status", careCompletionStatusDbValue(status)},
                {"completed_at", isoDateTimeText(completedAt)},
                {"care_log_id", careLogId},
                {"notes", notes},
                {"created_at", isoDateTimeText(createdAt)},
                {"updated_at", isoDateTimeText(updatedAt)}};
}

QString CareScheduleCompletion::toString() const {
    return QStringLiteral("CareScheduleCompletion(id: %1, userId: %2, treeId: %3, taskSource: %4, sourceId: %5, occurrenceKey: %6, "
                          "status: %7, completedAt: %8, careLogId: %9")
               .arg(id, userId, treeId, tl::orchard::toString(taskSource), sourceId, occurrenceKey, tl::orchard::toString(status),
                    isoDateTimeText(completedAt), careLogId.value_or(QStringLiteral("null"))) +
           QStringLiteral(", notes: %1, createdAt: %2, updatedAt: %3)")
               .arg(notes.value_or(QStringLiteral("null")), isoDateTimeText(createdAt), isoDateTimeText(updatedAt));
}

// ---- repository -----------------------------------------------------------------------------

CareScheduleRepository::CareScheduleRepository(LocalDatabase *db, GenericSyncService *sync, TreeRepository::CurrentUserId currentUserId)
    : _db(db), _sync(sync), _currentUserId(std::move(currentUserId)) {}

// The one place that decides whether somebody is signed in: a missing callback, no id and an empty
// id all count as no user. Methods ask again on each call, so a changed user takes effect with the
// next one.
std::optional<QString> CareScheduleRepository::user() const {
    std::optional<QString> id = _currentUserId ? _currentUserId() : std::nullopt;
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

// The local write is awaited first; if it throws, no upload starts and the caller sees the error.
// The upload itself is not awaited, so success here means only that the row is stored locally. The
// row is taken by value, which leaves the caller's copy usable afterwards.
QCoro::Task<void> CareScheduleRepository::mirrorAndPush(Json row, QString table) const {
    auto mirroring = mirrorRowLocally(*_db, table, row);
    co_await std::move(mirroring);
    startPushUpsert(_sync, std::move(row), table);
}

std::unique_ptr<LocalDatabaseWatch> CareScheduleRepository::watchAllManualTasks(TasksCallback onTasks) const {
    const std::optional<QString> uid = user();
    if (!uid) {
        // The callback runs before this method returns, and the caller then gets a null watch. A
        // caller must therefore be ready for a call before it holds the result and must not assume
        // there is a watch to use.
        onTasks({});
        return nullptr;
    }
    // The user id is fixed when the watch is made, so after a change of user a new watch is
    // needed. The lambda captures the callback but not this repository.
    return _db->watchGenericRows(tasksTable(), *uid, [onTasks](const QList<LocalGenericRow> &rows) { onTasks(liveTasks(rows, std::nullopt)); });
}

QCoro::Task<QList<ManualCareTask>> CareScheduleRepository::manualTasksForTree(std::optional<QString> treeId) const {
    const std::optional<QString> uid = user();
    if (!uid) co_return {};
    auto reading = _db->listGenericRows(tasksTable(), *uid);
    co_return liveTasks(co_await std::move(reading), treeId);
}

QCoro::Task<ManualCareTask> CareScheduleRepository::createManualTask(QDateTime dueDate, std::optional<QString> notes,
                                                                     std::optional<qint64> repeatEveryDays, QString title,
                                                                     std::optional<QString> treeId) const {
    const std::optional<QString> uid = user();
    if (!uid) throw StateError(QStringLiteral("Not authenticated"));
    const QString now = nowText();
    Json row{{"id", json_fields::newUuid()}, {"user_id", *uid}};
    // Optional fields that are absent are left out of a new row, and reading it back gives none
    // for them.
    if (treeId) row["tree_id"] = *treeId;
    row["title"] = title;
    if (notes) row["notes"] = *notes;
    row["due_date"] = careDateText(dueDate);
    if (repeatEveryDays) row["repeat_every_days"] = *repeatEveryDays;
    row["source"] = "manual";
    row["created_at"] = now;
    row["updated_at"] = now;
    auto pushing = mirrorAndPush(row, tasksTable());
    co_await std::move(pushing);
    // The result is read back from the row, so it is what a later read will give: a due time of
    // 14:20 on 2024-03-05 comes back as local midnight of that day, since only the date was
    // written.
    co_return ManualCareTask::fromSupabaseRow(row);
}

QCoro::Task<void> CareScheduleRepository::updateManualTask(ManualCareTask task) const {
    // Without a user the call ends quietly, while a missing row below is an error; a caller cannot
    // tell the first case from a finished update.
    if (!user()) co_return;
    auto finding = _db->getGenericRow(task.id, tasksTable());
    const std::optional<LocalGenericRow> stored = co_await std::move(finding);
    // Without the stored row there is nothing to keep: the write fails rather than invent one.
    if (!stored) throw StateError(QStringLiteral("No local manual care task %1 to update").arg(task.id));
    // The stored row is the base, and just the fields below are replaced. Creation time, source,
    // recipe and batch keep their stored values, whatever the passed task holds for them.
    Json row = parseJson(stored->entityJson).value_or(Json::object());
    row["title"] = task.title;
    // An absent value is written as null instead of being skipped. Otherwise the old note,
    // interval or tree would remain in the row and the user could not clear it.
    row["notes"] = task.notes;
    row["due_date"] = careDateText(task.dueDate);
    row["repeat_every_days"] = task.repeatEveryDays ? Json(*task.repeatEveryDays) : Json(nullptr);
    row["tree_id"] = task.treeId;
    row["updated_at"] = nowText();
    auto pushing = mirrorAndPush(row, tasksTable());
    co_await std::move(pushing);
}

QCoro::Task<void> CareScheduleRepository::archiveManualTask(QString id) const {
    if (!user()) co_return;
    auto finding = _db->getGenericRow(id, tasksTable());
    const std::optional<LocalGenericRow> stored = co_await std::move(finding);
    if (!stored) co_return;
    Json row = parseJson(stored->entityJson).value_or(Json::object());
    const QString now = nowText();
    // Archiving is an ordinary update and not a deletion: the row stays and is uploaded like any
    // other change. Both stamps share one instant.
    row["archived_at"] = now;
    row["updated_at"] = now;
    auto pushing = mirrorAndPush(row, tasksTable());
    co_await std::move(pushing);
}

std::unique_ptr<LocalDatabaseWatch> CareScheduleRepository::watchAllCompletions(CompletionsCallback onCompletions, ErrorCallback onError) const {
    const std::optional<QString> uid = user();
    if (!uid) {
        onCompletions({});
        return nullptr;
    }
    return _db->watchGenericRows(completionsTable(), *uid, [onCompletions, onError](const QList<LocalGenericRow> &rows) {
        QList<CareScheduleCompletion> list;
        try {
            list = allCompletions(rows);
        } catch (const std::exception &error) {
            // An unreadable row ends this emission without a list, so the listener keeps what it
            // was last given. The next change reads all rows again and delivers once they can be
            // parsed.
            if (onError) onError(QString::fromUtf8(error.what()));
            return;
        }
        // Called outside the try block, so an exception from the listener itself is not reported
        // as an unreadable completion.
        onCompletions(list);
    });
}

QCoro::Task<QList<CareScheduleCompletion>> CareScheduleRepository::getAllCompletions() const {
    const std::optional<QString> uid = user();
    if (!uid) co_return {};
    auto reading = _db->listGenericRows(completionsTable(), *uid);
    co_return allCompletions(co_await std::move(reading));
}

QCoro::Task<QList<CareScheduleCompletion>> CareScheduleRepository::completionsForTree(QString treeId) const {
    const std::optional<QString> uid = user();
    if (!uid) co_return {};
    auto reading = _db->listGenericRows(completionsTable(), *uid);
    QList<CareScheduleCompletion> out;
    for (const Json &json : parsedRows(co_await std::move(reading))) {
        // The tree must match exactly. Tasks bound to no tree show up under every tree, but their
        // completions, stored with "", are not listed here for a named tree.
        if (textOf(json, "tree_id") != treeId) continue;
        try {
            out << CareScheduleCompletion::fromJson(json);
        } catch (const std::exception &) {
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CareScheduleCompletion &a, const CareScheduleCompletion &b) { return a.completedAt > b.completedAt; });
    co_return out;
}

// Searches the user's rows one by one and returns the first match as raw JSON. Rows that are not
// JSON objects are passed over, so one damaged row does not block marking or clearing the others.
QCoro::Task<std::optional<Json>> CareScheduleRepository::findCompletionRow(QString uid, QString occurrenceKey, QString sourceId,
                                                                          QString treeId) const {
    auto reading = _db->listGenericRows(completionsTable(), uid);
    for (const Json &json : parsedRows(co_await std::move(reading)))
        if (sameOccurrence(json, occurrenceKey, sourceId, treeId)) co_return std::optional<Json>(json);
    co_return std::nullopt;
}

// The source argument is not read: the row is written as "manual", the same value sameOccurrence
// looks for, so a later mark or clear finds it again.
QCoro::Task<CareScheduleCompletion> CareScheduleRepository::upsertCompletion(QString occurrenceKey, QString sourceId,
                                                                             CareCompletionStatus status, CareTaskSource,
                                                                             QString treeId, std::optional<QString> careLogId,
                                                                             std::optional<QString> notes) const {
    const std::optional<QString> uid = user();
    if (!uid) throw StateError(QStringLiteral("Not authenticated"));
    const QString now = nowText();
    auto finding = findCompletionRow(*uid, occurrenceKey, sourceId, treeId);
    // The lookup has to finish before the row is built, because its result decides between reusing
    // an id and making a new one. A fresh id for a marked occurrence would leave two rows for it.
    const std::optional<Json> existing = co_await std::move(finding);
    // A mark of a marked occurrence keeps its id; only this mark's care log and notes are kept.
    Json row{{"id", existing ? (*existing)["id"] : Json(json_fields::newUuid())},
             {"user_id", *uid},
             {"tree_id", treeId},
             {"task_source", "manual"},
             {"source_id", sourceId},
             {"occurrence_key", occurrenceKey},
             {"status", careCompletionStatusDbValue(status)},
             {"completed_at", now},
             {"created_at", now},
             {"updated_at", now}};
    // The row was built afresh, so nothing carries over from an earlier mark. Marked done with a
    // note and then skipped without one, the occurrence keeps its id and returns as skipped with
    // no notes.
    if (careLogId) row["care_log_id"] = *careLogId;
    if (notes) row["notes"] = *notes;
    auto pushing = mirrorAndPush(row, completionsTable());
    co_await std::move(pushing);
    co_return CareScheduleCompletion::fromJson(row);
}

QCoro::Task<void> CareScheduleRepository::clearCompletion(QString occurrenceKey, QString sourceId, CareTaskSource, QString treeId) const {
    const std::optional<QString> uid = user();
    if (!uid) co_return;
    auto finding = findCompletionRow(*uid, occurrenceKey, sourceId, treeId);
    const std::optional<Json> existing = co_await std::move(finding);
    if (!existing) co_return;
    const QString id = textOf(*existing, "id").value_or(QString());
    // Without a sync service the row is soft-deleted directly in the local database and nothing is
    // queued for upload.
    if (!_sync) {
        auto deleting = _db->softDeleteGenericRow(id, completionsTable(), QDateTime::currentDateTimeUtc());
        co_await std::move(deleting);
        co_return;
    }
    auto marking = _sync->markDeleted(id, completionsTable());
    // The deletion is marked and queued before the upload starts, and its outbox entry is passed
    // along so that the push refers to this very deletion. Swapping the two steps would leave the
    // push without an entry to name.
    const qint64 queued = co_await std::move(marking);
    startPushDelete(_sync, id, completionsTable(), queued);
}

// ---- proposal batches -----------------------------------------------------------------------

QCoro::Task<QList<ManualCareTask>> CareScheduleRepository::commitTaskProposals(
    QString batchId, QList<TaskProposal> proposals, std::function<void(const TaskProposal &, const ManualCareTask &)> onWritten) const {
    const std::optional<QString> uid = user();
    if (!uid) throw StateError(QStringLiteral("Not authenticated"));
    QList<ManualCareTask> created;
    // One instant for the whole batch.
    const QString now = nowText();
    for (const TaskProposal &proposal : proposals) {
        Json row{{"id", json_fields::newUuid()}, {"user_id", *uid}, {"tree_id", proposal.treeId}, {"title", proposal.title}};
        if (proposal.notes) row["notes"] = *proposal.notes;
        row["due_date"] = proposal.dueDateIsoDate();
        if (proposal.repeatEveryDays) row["repeat_every_days"] = *proposal.repeatEveryDays;
        row["source"] = "ai_generated";
        if (proposal.sourceRecipeKind) row["source_recipe_kind"] = recipeKindDbValue(*proposal.sourceRecipeKind);
        if (proposal.sourceRecipeId) row["source_recipe_id"] = *proposal.sourceRecipeId;
        // The batch id is the link archiveTaskBatch searches by; a task written without it could
        // not be withdrawn together with the others.
        row["ai_batch_id"] = batchId;
        row["created_at"] = now;
        row["updated_at"] = now;
        auto pushing = mirrorAndPush(row, tasksTable());
        co_await std::move(pushing);
        created << ManualCareTask::fromSupabaseRow(row);
        // Runs after the row is stored and before the next proposal is begun. If the callback
        // throws, the batch ends there with this task already written.
        if (onWritten) onWritten(proposal, created.last());
    }
    co_return created;
}

QCoro::Task<void> CareScheduleRepository::archiveTaskBatch(QString batchId) const {
    const std::optional<QString> uid = user();
    if (!uid) co_return;
    auto reading = _db->listGenericRows(tasksTable(), *uid);
    const QList<LocalGenericRow> rows = co_await std::move(reading);
    const QString now = nowText();
    for (Json row : parsedRows(rows)) {
        // A task that came from no batch has no id here, and none equals no text, so tasks entered
        // by hand are left alone.
        if (textOf(row, "ai_batch_id") != batchId) continue;
        row["archived_at"] = now;
        row["updated_at"] = now;
        auto pushing = mirrorAndPush(row, tasksTable());
        // Rows are archived one at a time; a failing local write leaves the earlier ones archived
        // and the later ones live. Calling again with the same batch id completes the work.
        co_await std::move(pushing);
    }
}

// ---- adapter --------------------------------------------------------------------------------

ScheduleTask OrchardScheduleAdapter::toScheduleTask(const ManualCareTask &task) {
    ScheduleTask out;
    out.id = task.id;
    out.userId = task.userId;
    out.persona = QStringLiteral("orchard");
    out.title = task.title;
    out.notes = task.notes;
    out.dueDate = task.dueDate;
    out.repeatEveryDays = task.repeatEveryDays;
    out.associatedId = task.treeId;
    out.archivedAt = task.archivedAt;
    out.createdAt = task.createdAt;
    out.updatedAt = task.updatedAt;
    return out;
}

ScheduleCompletion OrchardScheduleAdapter::toScheduleCompletion(const CareScheduleCompletion &c) {
    ScheduleCompletion out;
    out.id = c.id;
    out.userId = c.userId;
    out.persona = QStringLiteral("orchard");
    out.associatedId = c.treeId;
    out.sourceId = c.sourceId;
    out.occurrenceKey = c.occurrenceKey;
    // The status travels as its database text, "done" or "skipped", which upsertCompletion below
    // turns back into the enum.
    out.status = careCompletionStatusDbValue(c.status);
    out.completedAt = c.completedAt;
    out.createdAt = c.createdAt;
    out.updatedAt = c.updatedAt;
    return out;
}

namespace {
template <typename From, typename To>
QList<To> convertAll(const QList<From> &list, To (*convert)(const From &)) {
    QList<To> out;
    out.reserve(list.size());
    for (const From &item : list) out << convert(item);
    return out;
}
}  // namespace

// Each emission is converted as a whole, in the order received. The lambda holds only the
// listener, not the adapter, and the null watch given without a user is passed on.
std::unique_ptr<LocalDatabaseWatch> OrchardScheduleAdapter::watchAllTasks(QString, TasksCallback onTasks) {
    return _schedule->watchAllManualTasks(
        [onTasks](const QList<ManualCareTask> &tasks) { onTasks(convertAll<ManualCareTask, ScheduleTask>(tasks, &toScheduleTask)); });
}

std::unique_ptr<LocalDatabaseWatch> OrchardScheduleAdapter::watchAllCompletions(QString, CompletionsCallback onCompletions) {
    // No error callback is handed over, so an emission with an unreadable completion does not
    // reach the listener at all.
    return _schedule->watchAllCompletions([onCompletions](const QList<CareScheduleCompletion> &list) {
        onCompletions(convertAll<CareScheduleCompletion, ScheduleCompletion>(list, &toScheduleCompletion));
    });
}

QCoro::Task<QList<ScheduleTask>> OrchardScheduleAdapter::tasksForDomain(QString, std::optional<QString> associatedId) {
    const QList<ManualCareTask> tasks = co_await _schedule->manualTasksForTree(associatedId);
    co_return convertAll<ManualCareTask, ScheduleTask>(tasks, &toScheduleTask);
}

QCoro::Task<QList<ScheduleCompletion>> OrchardScheduleAdapter::completionsForDomain(QString, std::optional<QString> associatedId) {
    QList<CareScheduleCompletion> list;
    // The two reads treat bad rows differently: for one tree an unreadable completion is skipped,
    // while without a tree it makes the whole read throw.
    if (associatedId) list = co_await _schedule->completionsForTree(*associatedId);
    else list = co_await _schedule->getAllCompletions();
    co_return convertAll<CareScheduleCompletion, ScheduleCompletion>(list, &toScheduleCompletion);
}

QCoro::Task<ScheduleTask> OrchardScheduleAdapter::createTask(std::optional<QString> associatedId, QString, QDateTime dueDate,
                                                             std::optional<QString> notes, std::optional<qint64> repeatEveryDays,
                                                             QString title) {
    // The repository takes these arguments in another order. The notes and the tree id are both
    // optional texts, so exchanging them would still compile and store each in the other's field.
    const ManualCareTask task = co_await _schedule->createManualTask(dueDate, notes, repeatEveryDays, title, associatedId);
    co_return toScheduleTask(task);
}

QCoro::Task<void> OrchardScheduleAdapter::archiveTask(QString taskId) {
    // Looks through the live tasks of all trees first, because the repository returns quietly for
    // an unknown id. Archiving the same task a second time therefore throws, as does a call
    // without a user, whose list is empty.
    auto listing = _schedule->manualTasksForTree(std::nullopt);
    const QList<ManualCareTask> tasks = co_await std::move(listing);
    const bool known = std::any_of(tasks.begin(), tasks.end(), [&](const ManualCareTask &t) { return t.id == taskId; });
    if (!known) throw StateError(QStringLiteral("No schedule task with id \"%1\" in the orchard").arg(taskId));
    co_await _schedule->archiveManualTask(taskId);
}

QCoro::Task<ScheduleCompletion> OrchardScheduleAdapter::upsertCompletion(std::optional<QString> associatedId, QString,
                                                                         QString occurrenceKey, QString sourceId, QString status,
                                                                         std::optional<QString> notes) {
    // A missing tree becomes "", and a status text other than "skipped" is taken as done. The care
    // log stays empty, since this interface has no argument for it.
    auto marking = _schedule->upsertCompletion(occurrenceKey, sourceId, careCompletionStatusTryFromDbValue(status),
                                               CareTaskSource::manual, associatedId.value_or(QString()), std::nullopt, notes);
    co_return toScheduleCompletion(co_await std::move(marking));
}

QCoro::Task<void> OrchardScheduleAdapter::clearCompletion(std::optional<QString> associatedId, QString, QString occurrenceKey,
                                                          QString sourceId) {
    // Uses the same "" for a missing tree as the marking above; with any other value the
    // completion of an unbound task would not be found and would stay marked.
    auto clearing = _schedule->clearCompletion(occurrenceKey, sourceId, CareTaskSource::manual, associatedId.value_or(QString()));
    co_await std::move(clearing);
}

}  // namespace tl::orchard

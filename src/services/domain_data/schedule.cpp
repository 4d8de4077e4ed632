/*
 * Stores schedule tasks and the completion marks of their occurrences on the backend, with a local
 * copy that serves the reads. A write goes to the backend first, and the row it answers with is
 * put into the local copy by mirrorRowLocally, so a failed request leaves that copy unchanged.
 * Reads and watches take the user's local rows, decode them through decodeRows and filter them by
 * domain. The one-time reads first await the readiness hook if one is set; the watches do not.
 * Without a user, reads give an empty list, while creating, archiving and marking throw.
 */
#include "services/domain_data/schedule.h"

#include <algorithm>

#include "utils/json_fields.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl {
namespace {

const QString kTasks = QStringLiteral("g_user_schedules");
const QString kCompletions = QStringLiteral("g_user_schedule_completions");

// Absent values become an explicit null, so toJson writes the same keys for each record. The write
// methods below build their rows differently and leave absent keys out.
Json optionalJson(const std::optional<QString> &text) { return text ? Json(toStd(*text)) : Json(); }
Json optionalJson(const std::optional<QDateTime> &time) { return time ? Json(toStd(json_fields::isoUtc(*time))) : Json(); }

// Decodes the rows one by one and keeps those the filter accepts, in their given order. The
// callers name Record explicitly, because it cannot be deduced from a lambda passed as a
// std::function.
template <typename Record>
QList<Record> decodeRows(const QList<LocalGenericRow> &rows, const std::function<bool(const Record &)> &keep) {
    QList<Record> out;
    for (const LocalGenericRow &row : rows) {
        const std::optional<Json> json = parseJson(row.entityJson.toUtf8());
        if (!json) continue;
        try {
            Record record = Record::fromJson(*json);
            if (keep(record)) out.push_back(std::move(record));
        } catch (const std::exception &) {
            // A row that does not decode is not listed.
        }
    }
    return out;
}

QList<ScheduleTask> domainTasks(const QList<LocalGenericRow> &rows, const QString &domain, const std::optional<QString> &associatedId) {
    QList<ScheduleTask> tasks = decodeRows<ScheduleTask>(rows, [&](const ScheduleTask &t) {
        // The domain is held in the persona field. An empty associatedId means no filter, not
        // "tasks without one"; when an id is given, tasks that have none do not match.
        return t.persona == domain && !t.archivedAt && (!associatedId || t.associatedId == associatedId);
    });
    // Earliest due date first. The stable sort keeps tasks due at the same moment in the order of
    // the rows, so they do not swap places between two calls on the same rows.
    std::stable_sort(tasks.begin(), tasks.end(), [](const ScheduleTask &a, const ScheduleTask &b) { return a.dueDate < b.dueDate; });
    return tasks;
}

QList<ScheduleCompletion> domainCompletions(const QList<LocalGenericRow> &rows, const QString &domain,
                                            const std::optional<QString> &associatedId) {
    // Unlike tasks, completions are not sorted and no status is filtered out, so callers get the
    // database's order and must look at the status themselves.
    return decodeRows<ScheduleCompletion>(rows, [&](const ScheduleCompletion &c) {
        return c.persona == domain && (!associatedId || c.associatedId == associatedId);
    });
}

}  // namespace

Json ScheduleTask::toJson() const {
    return Json{{"id", toStd(id)},
                {"user_id", toStd(userId)},
                {"persona", toStd(persona)},
                {"title", toStd(title)},
                {"notes", optionalJson(notes)},
                {"due_date", toStd(json_fields::isoUtc(dueDate))},
                {"repeat_every_days", repeatEveryDays ? Json(*repeatEveryDays) : Json()},
                {"associated_id", optionalJson(associatedId)},
                {"archived_at", optionalJson(archivedAt)},
                {"created_at", toStd(json_fields::isoUtc(createdAt))},
                {"updated_at", toStd(json_fields::isoUtc(updatedAt))}};
}

// Seven fields are required and four are optional. Without repeat_every_days the field stays
// empty, which differs from a stored 0.
ScheduleTask ScheduleTask::fromJson(const Json &row) {
    using namespace json_fields;
    ScheduleTask task;
    task.id = requiredText(row, "id");
    task.userId = requiredText(row, "user_id");
    task.persona = requiredText(row, "persona");
    task.title = requiredText(row, "title");
    task.dueDate = requiredTime(row, "due_date");
    task.createdAt = requiredTime(row, "created_at");
    task.updatedAt = requiredTime(row, "updated_at");
    task.notes = optionalText(row, "notes");
    task.associatedId = optionalText(row, "associated_id");
    task.repeatEveryDays = optionalInteger(row, "repeat_every_days");
    task.archivedAt = optionalTime(row, "archived_at");
    return task;
}

Json ScheduleCompletion::toJson() const {
    return Json{{"id", toStd(id)},
                {"user_id", toStd(userId)},
                {"persona", toStd(persona)},
                {"associated_id", optionalJson(associatedId)},
                {"source_id", toStd(sourceId)},
                {"occurrence_key", toStd(occurrenceKey)},
                {"status", toStd(status)},
                {"completed_at", toStd(json_fields::isoUtc(completedAt))},
                {"notes", optionalJson(notes)},
                {"created_at", toStd(json_fields::isoUtc(createdAt))},
                {"updated_at", toStd(json_fields::isoUtc(updatedAt))}};
}

// sourceId and occurrenceKey together say which occurrence of which source was marked. The status
// is taken as any text and is not checked against known values.
ScheduleCompletion ScheduleCompletion::fromJson(const Json &row) {
    using namespace json_fields;
    ScheduleCompletion completion;
    completion.id = requiredText(row, "id");
    completion.userId = requiredText(row, "user_id");
    completion.persona = requiredText(row, "persona");
    completion.sourceId = requiredText(row, "source_id");
    completion.occurrenceKey = requiredText(row, "occurrence_key");
    completion.status = requiredText(row, "status");
    completion.completedAt = requiredTime(row, "completed_at");
    completion.createdAt = requiredTime(row, "created_at");
    completion.updatedAt = requiredTime(row, "updated_at");
    completion.associatedId = optionalText(row, "associated_id");
    completion.notes = optionalText(row, "notes");
    return completion;
}

QString CareScheduleCompletionKey::toString() const {
    return QStringLiteral("CompletionKey(CareTaskSource.manual/%1/%2 on %3)").arg(sourceId, occurrenceKey, associatedId);
}

// Equal keys must give equal hashes, or a QHash lookup misses them. A field added here must
// therefore also count in the key's equality.
size_t qHash(const CareScheduleCompletionKey &key, size_t seed) {
    return qHashMulti(seed, key.associatedId, int(key.source), key.sourceId, key.occurrenceKey);
}

// Month and day are padded to two digits, so the third of May ends in "-05-03" and keys of
// four-digit years sort by date as plain text. An invalid date gives an empty string.
QString scheduleOccurrenceKey(const QDate &date) { return date.toString(QStringLiteral("yyyy-MM-dd")); }

// Stores a backend row in the local generic table, with the full JSON beside the columns taken
// from it. Table and row are passed by value because the coroutine may suspend; the database is a
// reference and must outlive the task.
QCoro::Task<void> mirrorRowLocally(LocalDatabase &db, QString table, Json row) {
    using namespace json_fields;
    // A row without created_at gets the current time in the column only; the JSON is stored as it
    // came.
    const QDateTime created = optionalTime(row, "created_at").value_or(QDateTime::currentDateTimeUtc());
    LocalGenericRowsCompanion companion =
        LocalGenericRowsCompanion::insert(table, requiredText(row, "id"), requiredText(row, "user_id"),
                                          fromStd(row.dump()), created);
    companion.deletedAt = optionalTime(row, "deleted_at");  // always written: none clears a deletion
    // Set only when the row carries a number, so a row without user_seq leaves this companion
    // field as insert made it.
    if (const auto seq = optionalInteger(row, "user_seq")) companion.userSeq = std::optional<qint64>(*seq);
    co_await db.upsertGenericRow(std::move(companion));
}

// The readiness hook may be empty, which is why the reads test it before calling.
GenericScheduleRepository::GenericScheduleRepository(BackendClient *client, LocalDatabase *db, TableReadiness ensureReady)
    : _client(client), _db(db), _ensureReady(std::move(ensureReady)) {}

std::optional<QString> GenericScheduleRepository::currentUser() const {
    return _client ? _client->currentUserId() : std::nullopt;
}

// The user is read once, when the watch starts, so a later change of user needs a new watch.
// Archived tasks are filtered out in each report, and tasks of all associated ids are included.
std::unique_ptr<LocalDatabaseWatch> GenericScheduleRepository::watchAllTasks(QString domain, TasksCallback onTasks) {
    const std::optional<QString> user = currentUser();
    // Signed out, the callback runs at once with an empty list, before this method returns, and
    // the result is null. Callers must cope with both.
    if (!user) {
        onTasks({});
        return nullptr;
    }
    // Captures the domain and the callback by value, since the watch calls back after this method
    // has returned.
    return _db->watchGenericRows(kTasks, *user, [domain, onTasks](const QList<LocalGenericRow> &rows) {
        onTasks(domainTasks(rows, domain, std::nullopt));
    });
}

// Works as watchAllTasks does, on the completions table: an immediate empty report and a null
// watch when signed out, otherwise reports filtered by domain alone.
std::unique_ptr<LocalDatabaseWatch> GenericScheduleRepository::watchAllCompletions(QString domain, CompletionsCallback onCompletions) {
    const std::optional<QString> user = currentUser();
    if (!user) {
        onCompletions({});
        return nullptr;
    }
    return _db->watchGenericRows(kCompletions, *user, [domain, onCompletions](const QList<LocalGenericRow> &rows) {
        onCompletions(domainCompletions(rows, domain, std::nullopt));
    });
}

QCoro::Task<QList<ScheduleTask>> GenericScheduleRepository::tasksForDomain(QString domain, std::optional<QString> associatedId) {
    const std::optional<QString> user = currentUser();
    if (!user) co_return {};
    // Awaited before the rows are listed, so the list is taken after the hook has finished its
    // work for this table. If the hook throws, the error reaches the caller and nothing is read.
    if (_ensureReady) co_await _ensureReady(kTasks);
    const QList<LocalGenericRow> rows = co_await _db->listGenericRows(kTasks, *user);
    co_return domainTasks(rows, domain, associatedId);
}

QCoro::Task<QList<ScheduleCompletion>> GenericScheduleRepository::completionsForDomain(QString domain,
                                                                                       std::optional<QString> associatedId) {
    const std::optional<QString> user = currentUser();
    if (!user) co_return {};
    if (_ensureReady) co_await _ensureReady(kCompletions);
    const QList<LocalGenericRow> rows = co_await _db->listGenericRows(kCompletions, *user);
    co_return domainCompletions(rows, domain, associatedId);
}

// Inserts on the backend and returns the task as the backend stored it. Offline, the call fails
// and no local task is left behind, as nothing is queued here.
QCoro::Task<ScheduleTask> GenericScheduleRepository::createTask(std::optional<QString> associatedId, QString domain, QDateTime dueDate,
                                                                std::optional<QString> notes, std::optional<qint64> repeatEveryDays,
                                                                QString title) {
    const std::optional<QString> user = currentUser();
    if (!user) throw StateError(QStringLiteral("Not authenticated"));
    // The id is made here, but no created_at or updated_at is sent. ScheduleTask::fromJson
    // requires both, so they must come from the backend's answer, which is why that answer is
    // decoded and not this row.
    Json row{{"id", toStd(json_fields::newUuid())}, {"user_id", toStd(*user)}, {"persona", toStd(domain)}, {"title", toStd(title)}};
    // Absent values are left out of the row and not sent as null, so the column takes whatever the
    // backend gives a column that is not named.
    if (notes) row["notes"] = toStd(*notes);
    row["due_date"] = toStd(json_fields::isoUtc(dueDate));
    if (repeatEveryDays) row["repeat_every_days"] = *repeatEveryDays;
    if (associatedId) row["associated_id"] = toStd(*associatedId);
    auto inserting = QueryBuilder(_client, kTasks).insert(row).select().single();
    const Json stored = co_await std::move(inserting);
    co_await mirrorRowLocally(*_db, kTasks, stored);
    co_return ScheduleTask::fromJson(stored);
}

QCoro::Task<void> GenericScheduleRepository::archiveTask(QString taskId) {
    // The owner is named as in every other write: an id alone never reaches another user's task.
    const std::optional<QString> user = currentUser();
    if (!user) throw StateError(QStringLiteral("Not authenticated"));
    // Archiving only sets a time; the row itself stays. Once the answer is mirrored, domainTasks
    // leaves the task out because archivedAt is set. Its completions are not touched.
    auto updating = QueryBuilder(_client, kTasks)
                        .update(Json{{"archived_at", toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()))}})
                        .eq(QStringLiteral("id"), toStd(taskId))
                        .eq(QStringLiteral("user_id"), toStd(*user))
                        .select()
                        .single();
    const Json stored = co_await std::move(updating);
    co_await mirrorRowLocally(*_db, kTasks, stored);
}

// Creates the mark or changes the existing one, so a caller need not look first. The completion
// time is set anew on each call, whatever the status.
QCoro::Task<ScheduleCompletion> GenericScheduleRepository::upsertCompletion(std::optional<QString> associatedId, QString domain,
                                                                            QString occurrenceKey, QString sourceId, QString status,
                                                                            std::optional<QString> notes) {
    const std::optional<QString> user = currentUser();
    if (!user) throw StateError(QStringLiteral("Not authenticated"));
    Json row{{"user_id", toStd(*user)},
             {"persona", toStd(domain)},
             {"source_id", toStd(sourceId)},
             {"occurrence_key", toStd(occurrenceKey)},
             {"status", toStd(status)}};
    if (associatedId) row["associated_id"] = toStd(*associatedId);
    if (notes) row["notes"] = toStd(*notes);
    row["completed_at"] = toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()));
    // The five listed columns decide whether a row is already there: marking the same occurrence
    // again with another status updates that row and adds no second one. The names must match the
    // keys set above and a unique constraint on the backend.
    auto upserting = QueryBuilder(_client, kCompletions)
                         .upsert(row, QStringLiteral("user_id,persona,associated_id,source_id,occurrence_key"))
                         .select()
                         .single();
    const Json stored = co_await std::move(upserting);
    co_await mirrorRowLocally(*_db, kCompletions, stored);
    co_return ScheduleCompletion::fromJson(stored);
}

// Takes a mark away again. Signed out it returns quietly, unlike upsertCompletion, which throws.
QCoro::Task<void> GenericScheduleRepository::clearCompletion(std::optional<QString> associatedId, QString domain, QString occurrenceKey,
                                                             QString sourceId) {
    const std::optional<QString> user = currentUser();
    if (!user) co_return;
    QueryBuilder deleting(_client, kCompletions);
    deleting.remove()
        .eq(QStringLiteral("user_id"), toStd(*user))
        .eq(QStringLiteral("persona"), toStd(domain))
        .eq(QStringLiteral("source_id"), toStd(sourceId))
        .eq(QStringLiteral("occurrence_key"), toStd(occurrenceKey));
    // The id narrows the delete only when it is given; without it, the other four conditions alone
    // choose the rows.
    if (associatedId) deleting.eq(QStringLiteral("associated_id"), toStd(*associatedId));
    // Asks for the deleted rows back. The loop below needs their full content, as it has nothing
    // else to tell which local rows to mark.
    deleting.select();
    auto running = deleting.execute();
    const Json deleted = co_await std::move(running);
    // The backend removed the rows for good, so no deletion of them ever comes down: each stays
    // here deleted at its last version, which no copy a pull read before the removal is newer than.
    const std::string removedAt = toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()));
    // Each row is copied because it gets a deletion time and is then moved away. mirrorRowLocally
    // turns "deleted_at" into the column and keeps the row's own user_seq: a row removed at 41
    // stays here at 41, marked deleted.
    for (Json row : deleted) {
        if (!row.is_object()) continue;
        row["deleted_at"] = removedAt;
        co_await mirrorRowLocally(*_db, kCompletions, std::move(row));
    }
}

}  // namespace tl

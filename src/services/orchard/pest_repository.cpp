/*
 * Answers pest queries from the local database and stores the user's reports there before they go
 * to the backend. List reads parse the stored JSON, filter and sort on the raw columns, and decode
 * entities last, so rows that were filtered out are never decoded. Report writes build or patch
 * one JSON row and pass it to mirrorAndPush, which saves it locally and then starts the push.
 * Dictionary reads fail on an unreadable row, while report and alert lists leave it out. The
 * report methods ask for the signed-in user anew on each call.
 */
#include "services/orchard/pest_repository.h"

#include <algorithm>

#include "services/orchard/care_push.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

// Local rows and the push both go by this name, so the two have to stay the same.
const QString kReports = QString::fromLatin1(kPestReportsTable);

// A column's text, "" when it is missing or not text (the sort and filter keys).
QString textOf(const Json &row, const char *key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

// Only a JSON true counts: a missing key, null, 1 or "true" all read as false.
bool isTrue(const Json &row, const char *key) { return row.value(key, Json()) == Json(true); }

// A number held as text, such as "4", also gives the fallback.
double numberOr(const Json &row, const char *key, double fallback) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : fallback;
}

// A list column: none when missing or null; any other kind than a list fails the whole call.
std::optional<QStringList> idList(const Json &row, const char *key) {
    const Json *value = json_fields::present(row, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) throw ArgumentError(QStringLiteral("%1 must be a list").arg(QLatin1String(key)));
    QStringList out;
    // An element that is not text is kept as its JSON text, so 7 becomes "7" and can still be
    // compared with an id.
    for (const Json &element : *value) out << (element.is_string() ? fromStd(element.get<std::string>()) : fromStd(element.dump()));
    return out;
}

template <typename T>
QList<T> decodeAll(const QList<Json> &rows) {
    // Keeps the order of the rows. An exception from decoding one row ends the whole list.
    QList<T> out;
    out.reserve(rows.size());
    for (const Json &row : rows) out << T::fromSupabaseRow(row);
    return out;
}

// The rows as JSON objects; the report rows and the alert stream skip what does not parse.
QList<Json> parsedObjects(const QStringList &texts) {
    QList<Json> out;
    for (const QString &text : texts) {
        auto json = parseJson(text);
        if (json && json->is_object()) out << std::move(*json);
    }
    return out;
}

// Compares the texts, not parsed times, which gives time order only while the column keeps one
// ISO-like format: "2024-05-10" comes before "2024-05-09". Rows without the column read as "" and
// end up last; equal texts keep their incoming order.
void sortByTextDescending(QList<Json> &rows, const char *key) {
    std::stable_sort(rows.begin(), rows.end(), [key](const Json &a, const Json &b) { return textOf(b, key) < textOf(a, key); });
}

// Expects rows already narrowed to one user, as it checks the tree alone. The filter runs before
// decodeAll, so a report on another tree that cannot be decoded does not fail this tree's list.
QList<PestReportEntity> reportsOfTree(const QList<LocalGenericRow> &rows, const QString &treeId) {
    QStringList texts;
    for (const LocalGenericRow &row : rows) texts << row.entityJson;
    QList<Json> kept;
    for (Json &row : parsedObjects(texts))
        if (textOf(row, "tree_id") == treeId) kept << std::move(row);
    sortByTextDescending(kept, "reported_at");
    return decodeAll<PestReportEntity>(kept);
}

// An alert is open when dismissed_at is null or missing altogether; any other value hides it.
QList<PestAlertEntity> openAlertsOfTree(const QList<LocalDictionaryRow> &rows, const QString &treeId) {
    QStringList texts;
    for (const LocalDictionaryRow &row : rows) texts << row.entityJson;
    QList<Json> kept;
    for (Json &row : parsedObjects(texts))
        if (textOf(row, "tree_id") == treeId && row.value("dismissed_at", Json()).is_null()) kept << std::move(row);
    sortByTextDescending(kept, "triggered_at");
    return decodeAll<PestAlertEntity>(kept);
}

// The date as the report row stores it: the year as a plain number, two-digit month and day.
QString calendarDateText(const QDate &date) {
    // Month and day are padded with zeros to two digits, so 7 March 2024 gives "2024-03-07".
    // sortByTextDescending relies on that padding to put report dates in order.
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(date.month(), 2, 10, QLatin1Char('0')).arg(date.day(), 2, 10, QLatin1Char('0'));
}

// An absent value is written as an explicit null instead of dropping the key, so that an update
// clears what the stored row held before.
Json optText(const std::optional<QString> &text) { return text ? Json(*text) : Json(nullptr); }
Json optTime(const std::optional<QDateTime> &time) { return time ? Json(json_fields::isoUtc(*time)) : Json(nullptr); }

// The local row of a report row: the row's own times and sequence where it has them.
LocalGenericRowsCompanion mirrorOf(const Json &row) {
    QDateTime created;
    // The creation time comes from created_at, else from the report date at midnight UTC: with
    // only reported_at "2024-05-10" it is 2024-05-10T00:00:00Z.
    if (const auto at = json_fields::optionalTime(row, "created_at")) created = *at;
    else if (const auto date = json_fields::optionalText(row, "reported_at"))
        created = QDateTime::fromString(*date + QStringLiteral("T00:00:00Z"), Qt::ISODate);
    // Reached with neither column present, and also when the date text did not parse and left an
    // invalid time.
    if (!created.isValid()) created = QDateTime::currentDateTimeUtc();
    LocalGenericRowsCompanion c = LocalGenericRowsCompanion::insert(kReports, json_fields::requiredText(row, "id"),
                                                                    json_fields::requiredText(row, "user_id"), fromStd(row.dump()), created);
    // deletedAt is assigned in every case, userSeq only when the row carries a sequence; otherwise
    // the companion keeps what insert gave it.
    c.deletedAt = json_fields::optionalTime(row, "deleted_at");
    if (const auto seq = json_fields::optionalInteger(row, "user_seq")) c.userSeq = std::optional<qint64>(*seq);
    return c;
}

}  // namespace

// The three pointers are kept but not owned, so the objects behind them must outlive the
// repository and its running tasks. The client may be null: lookups by id then stay local, and
// dismissAlert throws.
PestRepositoryImpl::PestRepositoryImpl(BackendClient *client, LocalDatabase *db, GenericSyncService *sync, CurrentUserId currentUserId)
    : _client(client), _db(db), _sync(sync), _currentUserId(std::move(currentUserId)) {}

// An unset callback, no id and an empty id all come out as nullopt, so callers have one test for
// being signed out.
std::optional<QString> PestRepositoryImpl::signedInUser() const {
    auto id = _currentUserId ? _currentUserId() : std::nullopt;
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

// The table name is used again after the co_await, for the error text, so the pointer must stay
// valid until the task ends; the callers pass constants.
QCoro::Task<QList<Json>> PestRepositoryImpl::dictionaryRows(const char *table) const {
    const QList<LocalDictionaryRow> rows = co_await _db->listDictionaryRows(QString::fromLatin1(table));
    QList<Json> out;
    for (const LocalDictionaryRow &row : rows) {
        // A row with no text at all is passed over, unlike one whose text does not parse, which
        // throws below.
        if (row.entityJson.isEmpty()) continue;
        auto json = parseJson(row.entityJson);
        // One unreadable dictionary row fails the read: a partial dictionary would mislead.
        if (!json || !json->is_object()) throw ArgumentError(QStringLiteral("%1 row %2 holds unreadable JSON").arg(QLatin1String(table), row.id));
        out << std::move(*json);
    }
    co_return out;
}

// None means either that there is no client or that no row has the id. An exception from the query
// is not caught here and reaches the caller.
QCoro::Task<std::optional<Json>> PestRepositoryImpl::backendRowById(const char *table, QString id) const {
    if (!_client) co_return std::nullopt;
    const Json rows = co_await _client->from(QString::fromLatin1(table)).select().eq(QStringLiteral("id"), id).limit(1).execute();
    if (!rows.is_array() || rows.empty()) co_return std::nullopt;
    co_return Json(rows[0]);
}

// The backend is asked only after the whole local dictionary was searched. Its answer is not
// stored locally, so the next call for the same id asks again.
QCoro::Task<std::optional<PestEntity>> PestRepositoryImpl::getPest(QString id) const {
    for (const Json &row : co_await dictionaryRows(kPestsTable))
        if (textOf(row, "id") == id) co_return PestEntity::fromSupabaseRow(row);
    const std::optional<Json> remote = co_await backendRowById(kPestsTable, id);
    if (!remote) co_return std::nullopt;
    co_return PestEntity::fromSupabaseRow(*remote);
}

QCoro::Task<QList<PestEntity>> PestRepositoryImpl::listPests(std::optional<QString> query, int limit) const {
    QList<Json> rows = co_await dictionaryRows(kPestsTable);
    // No query and a query of blanks both end as an empty needle, which skips the filter.
    const QString needle = query.value_or(QString()).trimmed().toLower();
    if (!needle.isEmpty()) {
        // The query is lower-cased, the names are not: "APHID" finds "aphid" but not "Aphid".
        QList<Json> matched;
        for (Json &row : rows)
            if (textOf(row, "canonical_name").contains(needle) || textOf(row, "display_name_zh").contains(needle)
                || textOf(row, "display_name_en").contains(needle))
                matched << std::move(row);
        rows = std::move(matched);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Json &a, const Json &b) {
        // Verification decides first; the Chinese name is compared only between two rows of the
        // same verification state.
        if (isTrue(a, "is_verified") != isTrue(b, "is_verified")) return isTrue(a, "is_verified");
        return textOf(a, "display_name_zh") < textOf(b, "display_name_zh");
    });
    // The cut comes after the sort, so it drops the lowest-ranked rows. A negative limit means no
    // limit, and 0 gives an empty list.
    if (limit >= 0 && rows.size() > limit) rows = rows.mid(0, limit);
    co_return decodeAll<PestEntity>(rows);
}

QCoro::Task<QList<SpeciesPestEntity>> PestRepositoryImpl::listSpeciesPests(QString speciesId, std::optional<QString> cultivarId) const {
    QList<Json> kept;
    for (Json &row : co_await dictionaryRows(kSpeciesPestsTable)) {
        if (textOf(row, "species_id") != speciesId) continue;
        const Json cultivar = row.value("cultivar_id", Json());
        // A row without a cultivar applies to the whole species. For cultivar c1, rows with null,
        // c1 and c2 leave null and c1; with no cultivar asked for, all three stay.
        if (cultivarId && !cultivar.is_null() && textOf(row, "cultivar_id") != *cultivarId) continue;
        kept << std::move(row);
    }
    // A missing susceptibility counts as 0, and equal values keep the dictionary's order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Json &a, const Json &b) { return numberOr(a, "susceptibility", 0) > numberOr(b, "susceptibility", 0); });
    co_return decodeAll<SpeciesPestEntity>(kept);
}

QCoro::Task<QList<PestTreatmentEntity>> PestRepositoryImpl::listTreatments(QString pestId, std::optional<QString> speciesId) const {
    QList<Json> kept;
    for (Json &row : co_await dictionaryRows(kPestTreatmentsTable)) {
        if (!isTrue(row, "is_published")) continue;
        // A treatment without a target list matches no pest. The species list below works the
        // other way round: missing or empty, it means the treatment fits every species.
        const std::optional<QStringList> targets = idList(row, "target_pest_ids");
        if (!targets || !targets->contains(pestId)) continue;
        if (speciesId) {
            const std::optional<QStringList> species = idList(row, "applicable_species_ids");
            if (species && !species->isEmpty() && !species->contains(*speciesId)) continue;
        }
        kept << std::move(row);
    }
    // Unrated sorts below every rating, 0 included.
    std::stable_sort(kept.begin(), kept.end(), [](const Json &a, const Json &b) {
        const double ra = numberOr(a, "rating_avg", -1), rb = numberOr(b, "rating_avg", -1);
        // Adoption only breaks ties: 4.5 with 2 adoptions goes before 4.0 with 90, while two
        // treatments rated 4.0 are ordered by their adoptions.
        if (ra != rb) return ra > rb;
        return numberOr(a, "adoption_count", 0) > numberOr(b, "adoption_count", 0);
    });
    if (kept.size() > 50) kept = kept.mid(0, 50);
    co_return decodeAll<PestTreatmentEntity>(kept);
}

QCoro::Task<std::optional<PestTreatmentEntity>> PestRepositoryImpl::getTreatment(QString id) const {
    for (const Json &row : co_await dictionaryRows(kPestTreatmentsTable))
        if (textOf(row, "id") == id) co_return PestTreatmentEntity::fromSupabaseRow(row);
    const std::optional<Json> remote = co_await backendRowById(kPestTreatmentsTable, id);
    if (!remote) co_return std::nullopt;
    co_return PestTreatmentEntity::fromSupabaseRow(*remote);
}

QCoro::Task<QList<PestReportEntity>> PestRepositoryImpl::listReportsForTree(QString treeId) const {
    const std::optional<QString> user = signedInUser();
    if (!user) co_return QList<PestReportEntity>{};
    co_return reportsOfTree(co_await _db->listGenericRows(kReports, *user), treeId);
}

std::unique_ptr<LocalDatabaseWatch> PestRepositoryImpl::watchReportsForTree(QString treeId, OnList<PestReportEntity> onReports,
                                                                            OnError onError) const {
    const std::optional<QString> user = signedInUser();
    // Signed out, the callback runs before this method returns and there is no watch to hold, so
    // callers must accept a null pointer.
    if (!user) {
        onReports({});
        return nullptr;
    }
    // The user is fixed at this point: after a change of session the watch still follows the
    // earlier user's rows, so it has to be created again. The lambda owns the tree id and both
    // callbacks and does not use the repository.
    return _db->watchGenericRows(kReports, *user, [treeId, onReports = std::move(onReports), onError = std::move(onError)](const QList<LocalGenericRow> &rows) {
        // The try also covers the callback itself, so an exception thrown by onReports goes to
        // onError as well. Without an onError it is dropped.
        try {
            onReports(reportsOfTree(rows, treeId));
        } catch (const std::exception &error) {
            if (onError) onError(QString::fromUtf8(error.what()));
        }
    });
}

// The local write is awaited first; if it throws, no push starts. The push is not awaited, so a
// finished task means the row is stored locally, not that the backend has it. The row is moved
// only in the second step because mirrorOf still reads it in the first.
QCoro::Task<void> PestRepositoryImpl::mirrorAndPush(Json row) const {
    co_await _db->upsertGenericRow(mirrorOf(row));
    startPushUpsert(_sync, std::move(row), kReports);
}

QCoro::Task<PestReportEntity> PestRepositoryImpl::createReport(PestReportEntity report) const {
    const std::optional<QString> user = signedInUser();
    if (!user) throw StateError(QStringLiteral("not authenticated"));
    const QString now = json_fields::isoUtc(QDateTime::currentDateTimeUtc());
    // The owner is the signed-in user, whatever report.userId says. An id that is already set is
    // kept.
    Json row{{"id", report.id.isEmpty() ? json_fields::newUuid() : report.id},
             {"user_id", *user},
             {"tree_id", report.treeId},
             {"pest_id", report.pestId},
             // The date where the report's time is: a late-evening local time keeps its day.
             {"reported_at", calendarDateText(report.reportedAt.date())},
             {"severity", report.severity},
             {"affected_parts", report.affectedParts},
             {"photo_ids", report.photoIds},
             {"notes", optText(report.notes)}};
    // Without a treatment the key is left out, whereas missing notes are stored as null.
    if (report.treatmentId) row["treatment_id"] = *report.treatmentId;
    row["outcome"] = dbValue(report.outcome);
    row["created_at"] = now;
    row["updated_at"] = now;
    // Passed as a copy, because the row is decoded once more for the return value.
    co_await mirrorAndPush(row);
    // The caller gets the report as stored, with the generated id and with reported_at reduced to
    // its date.
    co_return PestReportEntity::fromSupabaseRow(row);
}

QCoro::Task<void> PestRepositoryImpl::updateReport(PestReportEntity report) const {
    const std::optional<QString> user = signedInUser();
    if (!user) co_return;
    const std::optional<LocalGenericRow> stored = co_await _db->getGenericRow(report.id, kReports);
    // Another user's row in the same local table is treated like a missing one and left alone.
    if (!stored || stored->userId != *user) co_return;
    auto json = parseJson(stored->entityJson);
    if (!json || !json->is_object()) co_return;
    // Starting from the stored JSON keeps columns that are not set below, such as pest_id,
    // tree_id, reported_at and created_at.
    Json row = std::move(*json);
    // These columns are all overwritten, so the caller must pass a complete report: one without
    // notes or resolvedAt sets the stored values to null.
    row["severity"] = report.severity;
    row["affected_parts"] = report.affectedParts;
    row["photo_ids"] = report.photoIds;
    row["notes"] = optText(report.notes);
    row["treatment_id"] = optText(report.treatmentId);
    row["treatment_started_at"] = optTime(report.treatmentStartedAt);
    row["outcome"] = dbValue(report.outcome);
    row["resolved_at"] = optTime(report.resolvedAt);
    row["updated_at"] = json_fields::isoUtc(QDateTime::currentDateTimeUtc());
    co_await mirrorAndPush(std::move(row));
}

std::unique_ptr<LocalDatabaseWatch> PestRepositoryImpl::watchAlertsForTree(QString treeId, OnList<PestAlertEntity> onAlerts,
                                                                           OnError onError) const {
    // Not filtered by user: the backend hands each user only their own alerts.
    return _db->watchDictionaryRows(QString::fromLatin1(kPestAlertsTable),
                                    [treeId, onAlerts = std::move(onAlerts), onError = std::move(onError)](const QList<LocalDictionaryRow> &rows) {
                                        // As with reports, a failure in decoding or in onAlerts
                                        // goes to onError and does not leave the watch callback.
                                        try {
                                            onAlerts(openAlertsOfTree(rows, treeId));
                                        } catch (const std::exception &error) {
                                            if (onError) onError(QString::fromUtf8(error.what()));
                                        }
                                    });
}

QCoro::Task<void> PestRepositoryImpl::dismissAlert(QString alertId) const {
    // Thrown inside the coroutine, so the caller meets the error when it awaits the task, as it
    // does an error from the call below.
    if (!_client) throw StateError(QStringLiteral("pestRepositoryProvider read before sign-in."));
    const Json args{{"p_alert_id", alertId}};
    co_await _client->rpc(QStringLiteral("dismiss_pest_alert"), args);
}

}  // namespace tl::orchard

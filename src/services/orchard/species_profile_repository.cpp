/*
 * Reads are answered from the local database by scanning a table's rows and comparing an id inside
 * each row's JSON, while writes go to the backend first and touch local rows only after it has
 * answered. A submission is sent by upsertSubmission, and the row that comes back is stored by
 * mirrorSubmission, so the next local read finds it. The species and cultivar variants pass their
 * own table, id field or procedure name to shared private helpers. Failed backend calls reach the
 * caller as exceptions.
 */
#include "services/orchard/species_profile_repository.h"

#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

// An absent id becomes an explicit JSON null, so the argument is still sent: species "a" without a
// cultivar gives "a" and null, not a missing key.
Json optionalId(const std::optional<QString> &id) { return id ? Json(*id) : Json(nullptr); }

// False, never an exception, for a row that is no object, lacks the key or holds another type
// there, so the number 7 does not match the text "7". The contains check has to precede row[k],
// because indexing a const JSON object with a missing key is undefined.
bool textEquals(const Json &row, const QString &key, const QString &value) {
    const std::string k = key.toStdString();
    return row.is_object() && row.contains(k) && row[k].is_string() && fromStd(row[k].get<std::string>()) == value;
}

}  // namespace

// Both pointers are borrowed and are used by the coroutines after their waits, so client, database
// and this object must outlive every unfinished call. An empty ensureReady is allowed and means
// that reads do not wait.
SpeciesProfileRepositoryImpl::SpeciesProfileRepositoryImpl(BackendClient *client, LocalDatabase *db, EnsureTableReady ensureReady)
    : _client(client), _db(db), _ensureReady(std::move(ensureReady)) {}

// ---- reads -----------------------------------------------------------------------------------

QCoro::Task<std::optional<Json>> SpeciesProfileRepositoryImpl::aggregateRow(QString table, QString idKey, QString id) {
    // No readiness wait: before the first dictionary pull there is simply no aggregate.
    const QList<LocalDictionaryRow> rows = co_await _db->listDictionaryRows(table);
    // The match is on the id field inside the JSON, not on row.id. The scan stops at the first
    // match, so an unreadable row fails the lookup only when it comes before the wanted one.
    for (const LocalDictionaryRow &row : rows) {
        std::optional<Json> json = parseJson(row.entityJson);
        if (!json || !json->is_object()) throw ArgumentError(QStringLiteral("%1 row %2 holds unreadable JSON").arg(table, row.id));
        if (textEquals(*json, idKey, id)) co_return json;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<SpeciesProfileAggregate>> SpeciesProfileRepositoryImpl::getSpeciesAggregate(QString speciesId) {
    // The task gets a name before it is awaited for the reason given in stage_transitions.cpp: GCC
    // 12 destroys the temporaries of a co_await expression twice.
    auto lookup = aggregateRow(QString::fromLatin1(kSpeciesAggregateTable), QStringLiteral("species_id"), speciesId);
    const std::optional<Json> row = co_await std::move(lookup);
    // Absence is a normal result here, whereas a row that is found but cannot be converted throws
    // from fromJson.
    if (!row) co_return std::nullopt;
    co_return SpeciesProfileAggregate::fromJson(*row);
}

QCoro::Task<std::optional<CultivarProfileAggregate>> SpeciesProfileRepositoryImpl::getCultivarAggregate(QString cultivarId) {
    // A cultivar without a row yields nullopt; no species row is tried in its place.
    auto lookup = aggregateRow(QString::fromLatin1(kCultivarAggregateTable), QStringLiteral("cultivar_id"), cultivarId);
    const std::optional<Json> row = co_await std::move(lookup);
    if (!row) co_return std::nullopt;
    co_return CultivarProfileAggregate::fromJson(*row);
}

// The template body can stay in this file because both instantiations, in the two getters below,
// are here too. Submission needs a static fromJson that throws on bad input.
template <typename Submission>
QCoro::Task<std::optional<Submission>> SpeciesProfileRepositoryImpl::mySubmission(QString table, QString idKey, QString id) {
    // Without this wait, a table that is not ready yet could look like a user with no submission.
    // An exception from the wait goes to the caller.
    if (_ensureReady) {
        auto ready = _ensureReady(table);
        co_await std::move(ready);
    }
    // Asked after the wait, so the rows belong to whoever is signed in by then. A missing client
    // and an empty id both count as nobody signed in.
    const std::optional<QString> user = _client ? _client->currentUserId() : std::nullopt;
    if (!user || user->isEmpty()) co_return std::nullopt;
    // Newest created first: of two live rows for one target the newer wins.
    const QList<LocalGenericRow> rows = co_await _db->listGenericRows(table, *user);
    for (const LocalGenericRow &row : rows) {
        const std::optional<Json> json = parseJson(row.entityJson);
        // Unlike aggregateRow, unreadable JSON is passed over: with a corrupt newest row and a
        // readable older one for the same target, the older one is returned.
        if (!json || !textEquals(*json, idKey, id)) continue;
        try {
            co_return Submission::fromJson(*json);
        } catch (const std::exception &) {
            // A corrupt row must not hide the profile; the next one may still read.
        }
    }
    co_return std::nullopt;
}

// Not a coroutine itself: it hands on the task of mySubmission, whose by-value parameters keep the
// strings alive across the waits.
QCoro::Task<std::optional<UserSpeciesSubmission>> SpeciesProfileRepositoryImpl::getMySpeciesSubmission(QString speciesId) {
    return mySubmission<UserSpeciesSubmission>(QString::fromLatin1(kSpeciesSubmissionsTable), QStringLiteral("species_id"), speciesId);
}

QCoro::Task<std::optional<UserCultivarSubmission>> SpeciesProfileRepositoryImpl::getMyCultivarSubmission(QString cultivarId) {
    return mySubmission<UserCultivarSubmission>(QString::fromLatin1(kCultivarSubmissionsTable), QStringLiteral("cultivar_id"), cultivarId);
}

// ---- submissions -----------------------------------------------------------------------------

QCoro::Task<Json> SpeciesProfileRepositoryImpl::upsertSubmission(QString table, QString idKey, QString id, SubmissionDraft draft) {
    // Checked before anything is sent, so a signed-out call leaves backend and mirror untouched.
    // The user id comes from the session, not from the caller.
    const std::optional<QString> user = _client ? _client->currentUserId() : std::nullopt;
    if (!user || user->isEmpty()) throw StateError(QStringLiteral("not authenticated"));
    Json body{{"user_id", *user}, {idKey.toStdString(), id}};
    // Only the draft's set fields: the backend keeps the stored values of the others.
    const Json fields = draft.toMap();
    // A draft with one field set therefore sends three keys: the user, the target and that field.
    for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
    // The conflict columns, for example "user_id,species_id", give each user one row per target: a
    // second submission updates the first. The select and single bring back the stored row, whose
    // id mirrorSubmission requires.
    auto write = QueryBuilder(_client, table).upsert(body, QStringLiteral("user_id,") + idKey).select().single();
    const Json stored = co_await std::move(write);
    // The backend write already stands at this point. If mirroring throws, the caller sees an
    // error, and calling again updates the same backend row.
    auto mirror = mirrorSubmission(table, stored);
    co_await std::move(mirror);
    co_return stored;
}

QCoro::Task<void> SpeciesProfileRepositoryImpl::mirrorSubmission(QString table, Json row) {
    // A row without id or user_id throws here, before the local write.
    const QString rowId = json_fields::requiredText(row, "id");
    const QString userId = json_fields::requiredText(row, "user_id");
    // Local listing is newest first, so a row that comes without a creation time is placed as if
    // created now.
    const QDateTime createdAt = json_fields::optionalTime(row, "created_at").value_or(QDateTime::currentDateTimeUtc());
    LocalGenericRowsCompanion local = LocalGenericRowsCompanion::insert(table, rowId, userId, fromStd(row.dump()), createdAt);
    // Always written, so a local soft delete of the row ends when the backend has none.
    local.deletedAt = json_fields::optionalTime(row, "deleted_at");
    // Assigned only when the row carries a user_seq, in contrast to deletedAt above, which is
    // assigned either way.
    if (const std::optional<qint64> seq = json_fields::optionalInteger(row, "user_seq")) local.userSeq = std::optional<qint64>(*seq);
    auto write = _db->upsertGenericRow(local);
    co_await std::move(write);
}

QCoro::Task<UserSpeciesSubmission> SpeciesProfileRepositoryImpl::upsertSpeciesSubmission(QString speciesId, SubmissionDraft draft) {
    auto write = upsertSubmission(QString::fromLatin1(kSpeciesSubmissionsTable), QStringLiteral("species_id"), speciesId, draft);
    // Built from the stored row, not the draft, so it also shows values kept from earlier
    // submissions.
    co_return UserSpeciesSubmission::fromJson(co_await std::move(write));
}

QCoro::Task<UserCultivarSubmission> SpeciesProfileRepositoryImpl::upsertCultivarSubmission(QString cultivarId, SubmissionDraft draft) {
    auto write = upsertSubmission(QString::fromLatin1(kCultivarSubmissionsTable), QStringLiteral("cultivar_id"), cultivarId, draft);
    co_return UserCultivarSubmission::fromJson(co_await std::move(write));
}

// Takes the submission's own id, not the species id. Until that pull, getMySpeciesSubmission keeps
// returning the row as it was.
QCoro::Task<void> SpeciesProfileRepositoryImpl::shareSpeciesSubmission(QString submissionId) {
    // Nothing changes locally: the shared state arrives with the next generic pull.
    const Json args{{"p_submission_id", submissionId}};
    auto call = _client->rpc(QStringLiteral("share_species_submission"), args);
    co_await std::move(call);
}

QCoro::Task<void> SpeciesProfileRepositoryImpl::shareCultivarSubmission(QString submissionId) {
    const Json args{{"p_submission_id", submissionId}};
    auto call = _client->rpc(QStringLiteral("share_cultivar_submission"), args);
    co_await std::move(call);
}

// ---- AI generation ---------------------------------------------------------------------------

QCoro::Task<bool> SpeciesProfileRepositoryImpl::requestAiGeneration(std::optional<QString> speciesId, std::optional<QString> cultivarId,
                                                                    QString model, QString promptHash) {
    const Json args{{"p_species_id", optionalId(speciesId)},
                    {"p_cultivar_id", optionalId(cultivarId)},
                    {"p_model", model},
                    {"p_prompt_hash", promptHash}};
    auto call = _client->rpc(QStringLiteral("request_ai_species_generation"), args);
    const Json result = co_await std::move(call);
    // Only a JSON true counts as granted; null, 1 or the text "true" all give false. A failed call
    // throws instead, so callers can tell refusal from failure.
    co_return result.is_boolean() && result.get<bool>();
}

QCoro::Task<void> SpeciesProfileRepositoryImpl::markAiFailed(std::optional<QString> speciesId, std::optional<QString> cultivarId) {
    const Json args{{"p_species_id", optionalId(speciesId)}, {"p_cultivar_id", optionalId(cultivarId)}};
    auto call = _client->rpc(QStringLiteral("mark_ai_generation_failed"), args);
    // The backend is told first: if this call throws, no local marker is written.
    co_await std::move(call);
    // The failure marker stands in locally until the next dictionary pull brings the backend's row.
    const QString now = json_fields::isoUtc(QDateTime::currentDateTimeUtc());
    // The two ids are handled independently, so a call with both leaves a marker in each table,
    // with the same time.
    if (speciesId) {
        const Json marker{{"species_id", *speciesId}, {"sample_count", 0}, {"source", "ai"}, {"updated_at", now}};
        auto patch = patchDictionary(QString::fromLatin1(kSpeciesAggregateTable), *speciesId, marker);
        co_await std::move(patch);
    }
    if (cultivarId) {
        const Json marker{{"cultivar_id", *cultivarId}, {"sample_count", 0}, {"source", "ai"}, {"updated_at", now}};
        auto patch = patchDictionary(QString::fromLatin1(kCultivarAggregateTable), *cultivarId, marker);
        co_await std::move(patch);
    }
}

// replaceDictionary receives the table's full content, so the other rows are copied over unchanged
// and the new one is appended: patching b in a, b, c hands over a, c, b. The old row is recognised
// by its row id, which therefore has to be the target's id.
QCoro::Task<void> SpeciesProfileRepositoryImpl::patchDictionary(QString table, QString id, Json row) {
    QList<LocalDictionaryRowsCompanion> rows;
    const QList<LocalDictionaryRow> stored = co_await _db->listDictionaryRows(table);
    for (const LocalDictionaryRow &existing : stored)
        if (existing.id != id) rows << LocalDictionaryRowsCompanion::insert(table, existing.id, existing.entityJson);
    rows << LocalDictionaryRowsCompanion::insert(table, id, fromStd(row.dump()));
    auto replace = _db->replaceDictionary(rows, table);
    co_await std::move(replace);
}

QCoro::Task<void> SpeciesProfileRepositoryImpl::seed(QString procedure, QString idArgument, QString id, AiAggregatePayload payload,
                                                     QString promptHash) {
    // Absent thresholds are sent as null, while a present but empty list is sent as an empty
    // array.
    Json thresholds = nullptr;
    if (payload.stageThresholds) {
        thresholds = Json::array();
        for (double d : *payload.stageThresholds) thresholds.push_back(d);
    }
    // Only the name of the id argument varies between the two procedures, so both must accept the
    // other argument names exactly as written here.
    const Json args{{idArgument.toStdString(), id},
                    {"p_sunlight_hours_min", payload.sunlightHoursMin},
                    {"p_sunlight_hours_max", payload.sunlightHoursMax},
                    {"p_light_stars", payload.lightIntensityStars},
                    {"p_watering_stars", payload.wateringStars},
                    {"p_care_tips", payload.careTips},
                    {"p_stage_thresholds", thresholds},
                    {"p_model", payload.model},
                    {"p_prompt_hash", promptHash}};
    // Nothing is written locally: the seeded row comes with the next dictionary pull.
    auto call = _client->rpc(procedure, args);
    co_await std::move(call);
}

// Payload and hash are moved because they are not used again here; the returned task is that of
// seed.
QCoro::Task<void> SpeciesProfileRepositoryImpl::seedAiSpeciesAggregate(QString speciesId, AiAggregatePayload payload, QString promptHash) {
    return seed(QStringLiteral("seed_ai_species_aggregate"), QStringLiteral("p_species_id"), speciesId, std::move(payload),
                std::move(promptHash));
}

QCoro::Task<void> SpeciesProfileRepositoryImpl::seedAiCultivarAggregate(QString cultivarId, AiAggregatePayload payload, QString promptHash) {
    return seed(QStringLiteral("seed_ai_cultivar_aggregate"), QStringLiteral("p_cultivar_id"), cultivarId, std::move(payload),
                std::move(promptHash));
}

}  // namespace tl::orchard

/*
 * Reads, saves, publishes, rates and deletes recipes, using a local copy of each kind's table
 * beside the backend. The typed operations at the top are thin wrappers that pick a kind, await
 * the generic row method and parse the JSON it returns. Lists and drafts come from the local copy
 * alone, while a single lookup falls back to the backend. Changes go to the backend first, and the
 * local copy is rewritten through `_replaceDict` only after that call has succeeded, so a failed
 * request leaves it as it was.
 */
#include "services/orchard/recipe_repository.h"

#include <QUuid>

#include <algorithm>

#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

// A strict comparison with the JSON boolean: a missing column, null, 1 or "true" all count as
// unpublished. `value` throws on anything but an object, which is why `_localRows` filters those
// out beforehand.
bool isPublished(const Json &row) { return row.value("is_published", Json()) == Json(true); }

/// A filter column keeps the row when it is absent, null or an empty list, or a list naming the
/// value; any other value drops it.
bool fits(const Json &row, const char *column, const std::optional<QString> &wanted) {
    // No wanted value means the caller is not filtering on this column. With "b" wanted, ["a",
    // "b"] and [] keep the row, ["a"] drops it.
    if (!wanted) return true;
    const Json value = row.value(column, Json());
    if (value.is_null()) return true;
    if (!value.is_array()) return false;
    return value.empty() || std::find(value.begin(), value.end(), Json(toStd(*wanted))) != value.end();
}

// Numbers stored as text count as missing, so a rating of "4.5" is sorted like no rating.
double numberOr(const Json &row, const char *column, double missing) {
    const Json value = row.value(column, Json());
    return value.is_number() ? value.get<double>() : missing;
}

template <typename Record>
QList<Record> records(const QList<Json> &rows) {
    QList<Record> out;
    // Reading may throw ArgumentError, in which case the whole list fails instead of coming back
    // one recipe short.
    for (const Json &row : rows) out << Record::fromSupabaseRow(row);
    return out;
}

template <typename Record>
std::optional<Record> record(const std::optional<Json> &row) {
    return row ? std::optional(Record::fromSupabaseRow(*row)) : std::nullopt;
}

}  // namespace

// ---- the named operations of each kind -------------------------------------------------------

QCoro::Task<QList<SoilRecipe>> RecipeRepository::listSoilRecipes(RecipeListFilter filter) {
    // Filtering, sorting and the limit are finished on raw rows before this step, so just the rows
    // that will be returned are parsed.
    co_return records<SoilRecipe>(co_await listRows(RecipeKind::soil, std::move(filter)));
}
QCoro::Task<QList<FeedingRecipe>> RecipeRepository::listFeedingRecipes(RecipeListFilter filter) {
    co_return records<FeedingRecipe>(co_await listRows(RecipeKind::feeding, std::move(filter)));
}
QCoro::Task<QList<PruningRecipe>> RecipeRepository::listPruningRecipes(RecipeListFilter filter) {
    co_return records<PruningRecipe>(co_await listRows(RecipeKind::pruning, std::move(filter)));
}
QCoro::Task<QList<RepotRecipe>> RecipeRepository::listRepotRecipes(RecipeListFilter filter) {
    co_return records<RepotRecipe>(co_await listRows(RecipeKind::repot, std::move(filter)));
}

QCoro::Task<std::optional<SoilRecipe>> RecipeRepository::getSoilRecipe(QString id) {
    co_return record<SoilRecipe>(co_await getRow(RecipeKind::soil, std::move(id)));
}
QCoro::Task<std::optional<FeedingRecipe>> RecipeRepository::getFeedingRecipe(QString id) {
    co_return record<FeedingRecipe>(co_await getRow(RecipeKind::feeding, std::move(id)));
}
QCoro::Task<std::optional<PruningRecipe>> RecipeRepository::getPruningRecipe(QString id) {
    co_return record<PruningRecipe>(co_await getRow(RecipeKind::pruning, std::move(id)));
}
QCoro::Task<std::optional<RepotRecipe>> RecipeRepository::getRepotRecipe(QString id) {
    co_return record<RepotRecipe>(co_await getRow(RecipeKind::repot, std::move(id)));
}

QCoro::Task<QList<SoilRecipe>> RecipeRepository::myDraftSoilRecipes() {
    co_return records<SoilRecipe>(co_await myDraftRows(RecipeKind::soil));
}
QCoro::Task<QList<FeedingRecipe>> RecipeRepository::myDraftFeedingRecipes() {
    co_return records<FeedingRecipe>(co_await myDraftRows(RecipeKind::feeding));
}
QCoro::Task<QList<PruningRecipe>> RecipeRepository::myDraftPruningRecipes() {
    co_return records<PruningRecipe>(co_await myDraftRows(RecipeKind::pruning));
}
QCoro::Task<QList<RepotRecipe>> RecipeRepository::myDraftRepotRecipes() {
    co_return records<RepotRecipe>(co_await myDraftRows(RecipeKind::repot));
}

// Returns what the backend stored, not the argument, so a generated id and the fields the backend
// keeps are in the result. The recipe is taken by value so that the coroutine owns it for as long
// as it is suspended.
QCoro::Task<SoilRecipe> RecipeRepository::upsertSoilRecipe(SoilRecipe recipe) {
    co_return SoilRecipe::fromSupabaseRow(co_await upsertRow(RecipeKind::soil, recipe.meta, recipe.rowColumns()));
}
QCoro::Task<FeedingRecipe> RecipeRepository::upsertFeedingRecipe(FeedingRecipe recipe) {
    co_return FeedingRecipe::fromSupabaseRow(co_await upsertRow(RecipeKind::feeding, recipe.meta, recipe.rowColumns()));
}
QCoro::Task<PruningRecipe> RecipeRepository::upsertPruningRecipe(PruningRecipe recipe) {
    co_return PruningRecipe::fromSupabaseRow(co_await upsertRow(RecipeKind::pruning, recipe.meta, recipe.rowColumns()));
}
QCoro::Task<RepotRecipe> RecipeRepository::upsertRepotRecipe(RepotRecipe recipe) {
    co_return RepotRecipe::fromSupabaseRow(co_await upsertRow(RecipeKind::repot, recipe.meta, recipe.rowColumns()));
}

// ---- the implementation over the local copy and the backend ----------------------------------

RecipeRepositoryImpl::RecipeRepositoryImpl(BackendClient *client, LocalDatabase *db) : _client(client), _db(db) {}

QCoro::Task<QList<Json>> RecipeRepositoryImpl::_localRows(QString table) {
    // A row whose text is not a JSON object is passed over.
    QList<Json> out;
    for (const LocalDictionaryRow &row : co_await _db->listDictionaryRows(table)) {
        std::optional<Json> json = parseJson(row.entityJson);
        if (json && json->is_object()) out << std::move(*json);
    }
    co_return out;
}

QCoro::Task<QList<Json>> RecipeRepositoryImpl::listRows(RecipeKind kind, RecipeListFilter filter) {
    QList<Json> rows;
    // Works from the local copy without a network call, so a recipe the last pull did not bring is
    // not listed. The filters are combined: a row must be published and fit all three.
    for (Json &row : co_await _localRows(recipeKindTable(kind)))
        if (isPublished(row) && fits(row, "applicable_species_ids", filter.speciesId) &&
            fits(row, "applicable_cultivar_ids", filter.cultivarId) && fits(row, "region_codes", filter.region))
            rows << std::move(row);
    // A missing rating sorts below every real one, 0 included.
    std::stable_sort(rows.begin(), rows.end(), [](const Json &a, const Json &b) {
        const double ratingA = numberOr(a, "rating_avg", -1), ratingB = numberOr(b, "rating_avg", -1);
        // Adoption decides between equal ratings only: 4.5 with 10 adoptions precedes 4.5 with 3,
        // and both precede 4.0 with 500. Full ties keep their stored order because the sort is
        // stable.
        if (ratingA != ratingB) return ratingA > ratingB;
        return numberOr(a, "adoption_count", 0) > numberOr(b, "adoption_count", 0);
    });
    // Cut after sorting, so the best rows are the ones kept. A negative limit counts as 0 and
    // gives an empty list.
    if (rows.size() > std::max(filter.limit, 0)) rows.resize(std::max(filter.limit, 0));
    co_return rows;
}

QCoro::Task<std::optional<Json>> RecipeRepositoryImpl::getRow(RecipeKind kind, QString id) {
    const QString table = recipeKindTable(kind);
    for (const LocalDictionaryRow &row : co_await _db->listDictionaryRows(table)) {
        if (row.id != id) continue;
        std::optional<Json> json = parseJson(row.entityJson);
        // A local row whose text doesn't parse to an object is not returned; the loop runs on and
        // the backend is asked instead. Published state is not checked, so drafts can be fetched
        // by id.
        if (json && json->is_object()) co_return json;
    }
    // Not kept here: the next pull brings what this user may read.
    Json fetched = co_await _client->from(table).select().eq(QStringLiteral("id"), toStd(id)).maybeSingle();
    if (fetched.is_null()) co_return std::nullopt;
    co_return fetched;
}

QCoro::Task<QList<Json>> RecipeRepositoryImpl::myDraftRows(RecipeKind kind) {
    const std::optional<QString> user = _client->currentUserId();
    // Drafts belong to an author, so without a signed-in user there is nothing to match and the
    // result is empty, not an error.
    if (!user) co_return QList<Json>();
    QList<Json> rows;
    for (Json &row : co_await _localRows(recipeKindTable(kind)))
        if (!isPublished(row) && row.value("author_id", Json()) == Json(toStd(*user))) rows << std::move(row);
    // Newest change first by text; a row without a time goes last.
    std::stable_sort(rows.begin(), rows.end(), [](const Json &a, const Json &b) {
        const Json ta = a.value("updated_at", Json()), tb = b.value("updated_at", Json());
        // If just one side has a time, that side goes first. With neither, the answer is false
        // both ways, meaning equal, which the sort's strict ordering requires.
        if (!ta.is_string() || !tb.is_string()) return ta.is_string() && !tb.is_string();
        return ta.get<std::string>() > tb.get<std::string>();
    });
    co_return rows;
}

Json RecipeRepositoryImpl::metaPayload(const RecipeMeta &meta) const {
    // An author already on the recipe is kept; the current user fills in only when there is none.
    // With nobody signed in either, the author stays empty.
    const std::optional<QString> author = meta.authorId ? meta.authorId : _client->currentUserId();
    // Leaves out verification, adoption, ratings, completion and both times, which belong to the
    // backend, so saving a stale record can't overwrite them. A column added to the metadata has
    // to be added here to be saved.
    return Json{
        {"id", meta.id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : meta.id},
        {"author_id", author},
        {"is_anonymous", meta.isAnonymous},
        {"title", meta.title},
        {"description", meta.description},
        {"cover_emoji", meta.coverEmoji},
        {"applicable_species_ids", meta.applicableSpeciesIds},
        {"applicable_cultivar_ids", meta.applicableCultivarIds},
        {"region_codes", meta.regionCodes},
        {"planting_mode", meta.plantingMode ? Json(toStd(plantingModeText(*meta.plantingMode))) : Json()},
        {"version", meta.version},
        {"parent_id", meta.parentId},
        {"is_published", meta.isPublished},
    };
}

QCoro::Task<Json> RecipeRepositoryImpl::upsertRow(RecipeKind kind, RecipeMeta meta, Json kindColumns) {
    Json payload = metaPayload(meta);
    // The kind's columns are laid over the metadata and would win on a shared name; the current
    // column sets don't overlap.
    for (auto it = kindColumns.begin(); it != kindColumns.end(); ++it) payload[it.key()] = it.value();
    const QString table = recipeKindTable(kind);
    // `select().single()` asks for the stored row back, which is what gets copied locally, not the
    // payload. If this throws, `_patchDict` is not reached.
    Json stored = co_await _client->from(table).upsert(payload).select().single();
    co_await _patchDict(table, stored);
    co_return stored;
}

QCoro::Task<void> RecipeRepositoryImpl::publishRecipe(RecipeKind kind, QString id) {
    const QString table = recipeKindTable(kind);
    // No row back (an unknown id, or one this user may not change) fails here, before the copy.
    Json published = Json::object();
    published["is_published"] = true;
    Json stored = co_await _client->from(table).update(published).eq(QStringLiteral("id"), toStd(id)).select().single();
    co_await _patchDict(table, stored);
}

QCoro::Task<void> RecipeRepositoryImpl::deleteRecipe(RecipeKind kind, QString id) {
    const QString table = recipeKindTable(kind);
    // The backend removes the user's selections of the draft with it and keeps no trace of them,
    // so they are read first, at their last versions, for the mirror to keep them deleted at.
    const Json selections = co_await _client->from(QString::fromLatin1(kRecipeSelectionsTable))
                                .select(QStringLiteral("*"))
                                .eq(QStringLiteral("recipe_id"), toStd(id))
                                .eq(QStringLiteral("recipe_kind"), toStd(recipeKindDbValue(kind)))
                                .execute();
    // The local copies are touched only after the backend has accepted the delete; an exception
    // here leaves the recipe and its selections in place on this device.
    co_await _client->from(table).remove().eq(QStringLiteral("id"), toStd(id)).execute();
    co_await _deleteFromDict(table, id);
    const std::optional<QString> user = _client->currentUserId();
    // Selection rows are kept locally per user, so with no user there are none to look up.
    if (!user) co_return;
    co_await mirrorRemovedSelections(*_db, selections);
    // A selection this device holds and the backend no longer had goes too.
    const QString selectionsTable = QString::fromLatin1(kRecipeSelectionsTable);
    // Taken once, so the selections removed in this pass share a single deletion time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const LocalGenericRow &row : co_await _db->listGenericRows(selectionsTable, *user)) {
        const std::optional<Json> json = parseJson(row.entityJson);
        if (json && json->is_object() && jsonString(*json, "recipe_id") == id && recipeKindOfRow(*json) == kind)
            co_await _db->softDeleteGenericRow(row.id, selectionsTable, now);
    }
}

QCoro::Task<QString> RecipeRepositoryImpl::rate(RecipeKind kind, qint64 rating, QString recipeId, std::optional<QString> reviewText,
                                                std::optional<QString> treeId) {
    // The optional tree and review are sent as explicit nulls, so the call carries the same five
    // arguments each time. The rating's range is not checked here.
    const Json args{{"p_kind", recipeKindDbValue(kind)},
                    {"p_recipe_id", recipeId},
                    {"p_tree_id", treeId ? Json(*treeId) : Json()},
                    {"p_rating", rating},
                    {"p_review", reviewText ? Json(*reviewText) : Json()}};
    Json id;
    try {
        id = co_await _client->rpc(QStringLiteral("rate_recipe"), args);
    } catch (const BackendException &error) {
        // The backend's own words reach the user (the waiting period's refusal among them).
        throw TlError(error.error().message);
    }
    // An answer that is not text gives an empty string, so callers must be ready for a rating
    // without an id.
    co_return id.is_string() ? fromStd(id.get<std::string>()) : QString();
}

QCoro::Task<QList<RecipeRating>> RecipeRepositoryImpl::listRatings(RecipeKind kind, QString recipeId) {
    // Read straight from the backend, with no local copy to fall back on, and capped at 20 rows.
    const Json rows = co_await _client->from(QString::fromLatin1(kRecipeRatingsTable))
                          .select()
                          .eq(QStringLiteral("recipe_kind"), toStd(recipeKindDbValue(kind)))
                          .eq(QStringLiteral("recipe_id"), toStd(recipeId))
                          .order(QStringLiteral("created_at"), false)
                          .limit(20)
                          .execute();
    QList<RecipeRating> out;
    for (const Json &row : rows) out << RecipeRating::fromRow(row);
    co_return out;
}

QCoro::Task<void> RecipeRepositoryImpl::_patchDict(QString table, Json row) {
    const Json id = row.value("id", Json());
    // The id is checked before the dictionary is rebuilt, because it decides which old row is
    // replaced; without one, the new row could not be matched to its earlier copy.
    if (!id.is_string()) throw ArgumentError(QStringLiteral("A stored recipe row has no text id"));
    co_await _replaceDict(table, fromStd(id.get<std::string>()), row);
}

// Passing no replacement turns the rewrite into a removal; an id that isn't there leaves the same
// set of rows.
QCoro::Task<void> RecipeRepositoryImpl::_deleteFromDict(QString table, QString id) { co_await _replaceDict(table, id, std::nullopt); }

QCoro::Task<void> RecipeRepositoryImpl::_replaceDict(QString table, QString withoutId, std::optional<Json> added) {
    // The table's dictionary version stays: a pull that finds a newer one replaces this copy with
    // the backend's.
    QList<LocalDictionaryRowsCompanion> rows;
    // The table is written back whole, so the other rows have to be carried over unchanged.
    // Replacing b among a, b, c gives a, c and then the new b at the end. `added` must carry the
    // id given in `withoutId`, since that id becomes its row key.
    for (const LocalDictionaryRow &existing : co_await _db->listDictionaryRows(table))
        if (existing.id != withoutId) rows << LocalDictionaryRowsCompanion::insert(table, existing.id, existing.entityJson);
    if (added) rows << LocalDictionaryRowsCompanion::insert(table, withoutId, fromStd(added->dump()));
    co_await _db->replaceDictionary(rows, table);
}

}  // namespace tl::orchard

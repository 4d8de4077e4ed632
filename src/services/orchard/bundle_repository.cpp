/*
 * Serves bundle queries from a local copy of the backend table and sends changes to the backend.
 * Queries filter the raw JSON rows first, then decode and sort them, passing over rows that cannot
 * be read. A write waits for the backend's answer before it touches the local copy, so a rejected
 * write leaves that copy as it was. Adoption runs a backend procedure and then copies the adoption
 * and the tree's recipe selections into the generic local rows, which the adoption watch reads.
 * The signed-in user decides who authors a saved bundle and whose bundles and adoptions are shown.
 */
#include "services/orchard/bundle_repository.h"

#include <algorithm>

#include "services/orchard/recipe_selection.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {

using namespace json_fields;

namespace {

const QString kBundles = QString::fromLatin1(kProtocolBundlesTable);
const QString kAdoptions = QString::fromLatin1(kBundleAdoptionsTable);
constexpr int kListLimit = 30;

// Compares with the JSON value true, so a missing column, null, 1 or the text "true" all count as
// unpublished. The row must be an object, since value() throws on anything else; _localRows
// ensures that.
bool isPublished(const Json &row) { return row.value("is_published", Json()) == Json(true); }

/// Whether the row's list column is a list naming the value; a row without the list fails.
bool names(const Json &row, const char *column, const std::optional<QString> &wanted) {
    // No wanted value means no filter, so the row passes whatever its column holds.
    if (!wanted) return true;
    const Json value = row.value(column, Json());
    // The match is on an exact text element. An empty list matches no wanted value, so a bundle
    // open to any cultivar is left out when a cultivar is asked for.
    return value.is_array() && std::find(value.begin(), value.end(), Json(toStd(*wanted))) != value.end();
}

QList<ProtocolBundleEntity> readable(const QList<Json> &rows) {
    QList<ProtocolBundleEntity> out;
    for (const Json &row : rows) {
        try {
            out << ProtocolBundleEntity::fromSupabaseRow(row);
        } catch (const std::exception &) {
            // An unreadable row is passed over; the next pull may bring a readable copy.
        }
    }
    return out;
}

void newestUpdatedFirst(QList<ProtocolBundleEntity> &bundles) {
    // The stable sort keeps rows with equal update times in their stored order.
    std::stable_sort(bundles.begin(), bundles.end(), [](const auto &a, const auto &b) { return a.updatedAt > b.updatedAt; });
}

}  // namespace

// Both pointers are held without ownership and must outlive the repository and its running
// coroutines.
ProtocolBundleRepositoryImpl::ProtocolBundleRepositoryImpl(BackendClient *client, LocalDatabase *db) : _client(client), _db(db) {}

// Without a client there is no user, so callers take their signed-out path: an empty list, an
// error or an empty watch result.
std::optional<QString> ProtocolBundleRepositoryImpl::_currentUser() const { return _client ? _client->currentUserId() : std::nullopt; }

QCoro::Task<QList<Json>> ProtocolBundleRepositoryImpl::_localRows() {
    QList<Json> out;
    for (const LocalDictionaryRow &row : co_await _db->listDictionaryRows(kBundles)) {
        // Text that does not parse, or parses to something other than an object, is dropped here;
        // the callers can then use value() on each row without checking its type.
        std::optional<Json> json = parseJson(row.entityJson);
        if (json && json->is_object()) out << std::move(*json);
    }
    co_return out;
}

QCoro::Task<QList<ProtocolBundleEntity>> ProtocolBundleRepositoryImpl::list(std::optional<QString> speciesId,
                                                                            std::optional<QString> cultivarId) {
    QList<Json> rows;
    for (Json &row : co_await _localRows())
        if (isPublished(row) && names(row, "applicable_species_ids", speciesId) && names(row, "applicable_cultivar_ids", cultivarId))
            rows << std::move(row);
    // Decoding comes before sorting and cutting, so an unreadable row does not use up one of the
    // places in the list.
    QList<ProtocolBundleEntity> bundles = readable(rows);
    // A bundle without a rating follows every rated one, even one rated 0.
    std::stable_sort(bundles.begin(), bundles.end(), [](const auto &a, const auto &b) {
        // For bundles rated 4.5 with 10 adoptions, 4.5 with 30 and unrated with 100, the order is
        // the second, the first, then the unrated one: adoptions count just between equal ratings.
        const double ratingA = a.ratingAvg.value_or(-1), ratingB = b.ratingAvg.value_or(-1);
        if (ratingA != ratingB) return ratingA > ratingB;
        return a.adoptionCount > b.adoptionCount;
    });
    if (bundles.size() > kListLimit) bundles.resize(kListLimit);
    co_return bundles;
}

QCoro::Task<QList<ProtocolBundleEntity>> ProtocolBundleRepositoryImpl::myBundles() {
    const std::optional<QString> user = _currentUser();
    // Signed out, there is no author to match, so the answer is empty and not an error.
    if (!user) co_return QList<ProtocolBundleEntity>();
    QList<Json> rows;
    for (Json &row : co_await _localRows())
        if (row.value("author_id", Json()) == Json(toStd(*user))) rows << std::move(row);
    QList<ProtocolBundleEntity> bundles = readable(rows);
    newestUpdatedFirst(bundles);
    co_return bundles;
}

QCoro::Task<std::optional<ProtocolBundleEntity>> ProtocolBundleRepositoryImpl::getById(QString id) {
    for (const Json &row : co_await _localRows()) {
        if (row.value("id", Json()) != Json(toStd(id))) continue;
        // A local row that cannot be decoded does not end the search; the loop goes on and the
        // backend is asked afterwards.
        const QList<ProtocolBundleEntity> found = readable({row});
        if (!found.isEmpty()) co_return found.first();
    }
    // Not kept here: the next pull brings what this user may read. Ids are unique per author, so
    // the user's own bundle of that id comes before a published one of another author.
    const Json fetched = co_await _client->from(kBundles).select().eq(QStringLiteral("id"), toStd(id)).execute();
    // An empty answer means that no such bundle was returned, which is reported as none and not as
    // an error.
    if (!fetched.is_array() || fetched.empty()) co_return std::nullopt;
    const std::optional<QString> user = _currentUser();
    for (const Json &row : fetched)
        if (user && row.value("author_id", Json()) == Json(toStd(*user))) co_return ProtocolBundleEntity::fromSupabaseRow(row);
    // Unlike the local rows, a fetched row that cannot be decoded throws to the caller. The
    // fetched bundle is returned without being added to the local copy.
    co_return ProtocolBundleEntity::fromSupabaseRow(fetched.front());
}

Json ProtocolBundleRepositoryImpl::rowPayload(const ProtocolBundleEntity &b, const QString &currentUser) const {
    Json row{{"id", b.id}, {"author_id", currentUser}, {"is_anonymous", b.isAnonymous}, {"version", b.version}};
    // Sent just when set, like the AI model id below: unsetting either in the record leaves the
    // column out of the request instead of sending null.
    if (b.parentId) row["parent_id"] = *b.parentId;
    row["title"] = b.title;
    // Always sent: a cleared description or mode must clear the stored one.
    row["description"] = b.description;
    row["cover_emoji"] = b.coverEmoji;
    row["applicable_species_ids"] = b.applicableSpeciesIds;
    row["applicable_cultivar_ids"] = b.applicableCultivarIds;
    row["region_codes"] = b.regionCodes;
    row["planting_mode"] = b.plantingMode ? Json(toStd(plantingModeText(*b.plantingMode))) : Json();
    for (RecipeKind kind : allRecipeKinds()) {
        const std::optional<QString> &id = b.recipeId(kind);
        // Unset kinds are sent as null, so removing a recipe from a bundle also empties its stored
        // slot.
        row[toStd(recipeKindDbValue(kind) + QStringLiteral("_recipe_id"))] = id ? Json(*id) : Json();
    }
    row["is_published"] = b.isPublished;
    if (b.aiSourceModelId) row["ai_source_model_id"] = *b.aiSourceModelId;
    return row;
}

QCoro::Task<ProtocolBundleEntity> ProtocolBundleRepositoryImpl::upsert(ProtocolBundleEntity bundle) {
    const std::optional<QString> user = _currentUser();
    // Checked before any request, because the payload needs the user's id as author.
    if (!user) throw StateError(QStringLiteral("Not authenticated"));
    const Json stored = co_await _client->from(kBundles).upsert(rowPayload(bundle, *user)).select().single();
    // The local copy takes the raw backend row before it is decoded, so the copy is already
    // current if decoding then throws.
    co_await _withInsertedRow(stored);
    co_return ProtocolBundleEntity::fromSupabaseRow(stored);
}

QCoro::Task<void> ProtocolBundleRepositoryImpl::deleteBundle(QString id) {
    // The backend comes first: if the request throws, the bundle stays in the local copy too.
    co_await _client->from(kBundles).remove().eq(QStringLiteral("id"), toStd(id)).execute();
    co_await _replaceLocal(id, std::nullopt);
}

QCoro::Task<void> ProtocolBundleRepositoryImpl::publish(QString id) {
    // No row back (an unknown id, or one this user may not change) fails here, before the copy.
    Json change = Json::object();
    // The update carries these two columns alone, so other edits are not saved by publishing. The
    // publication time comes from this device's clock, in UTC.
    change["is_published"] = true;
    change["published_at"] = toStd(isoUtc(QDateTime::currentDateTimeUtc()));
    const Json stored = co_await _client->from(kBundles).update(change).eq(QStringLiteral("id"), toStd(id)).select().single();
    co_await _withInsertedRow(stored);
}

QCoro::Task<QString> ProtocolBundleRepositoryImpl::adopt(QString bundleId, QString treeId) {
    Json args = Json::object();
    args["p_bundle_id"] = toStd(bundleId);
    args["p_tree_id"] = toStd(treeId);
    const Json result = co_await _client->rpc(QStringLiteral("adopt_protocol_bundle"), args);
    // The procedure must answer with the adoption's id as text; anything else stops here, before
    // the local rows are touched.
    if (!result.is_string()) throw StateError(QStringLiteral("adopt_protocol_bundle returned unexpected: ") + fromStd(result.dump()));
    const QString id = fromStd(result.get<std::string>());
    // Without the row (not readable yet) the generic sync brings it later.
    const Json row = co_await _client->from(kAdoptions).select().eq(QStringLiteral("id"), toStd(id)).maybeSingle();
    if (row.is_object()) co_await _mirrorGeneric(row);
    // Runs even when the adoption row could not be read back, since the selections are fetched by
    // tree and do not depend on it.
    co_await _mirrorSelectionsOfTree(treeId);
    co_return id;
}

// The watch covers all adoption rows of the user; the callback narrows them to one tree, so
// onAdoptions may run again with an unchanged list when another tree's row changes.
std::unique_ptr<LocalDatabaseWatch> ProtocolBundleRepositoryImpl::watchAdoptionsForTree(
    QString treeId, std::function<void(const QList<ProtocolBundleAdoption> &)> onAdoptions) {
    const std::optional<QString> user = _currentUser();
    if (!user) {
        // Signed out, the callback runs once with an empty list before this returns, and the
        // caller gets a null watch.
        onAdoptions({});
        return nullptr;
    }
    // The tree id and the callback are captured by value because the watch outlives this call.
    return _db->watchGenericRows(kAdoptions, *user, [treeId, onAdoptions](const QList<LocalGenericRow> &rows) {
        QList<ProtocolBundleAdoption> adoptions;
        for (const LocalGenericRow &row : rows) {
            const std::optional<Json> json = parseJson(row.entityJson);
            // The object check has to come before value(), which throws on other JSON kinds.
            if (!json || !json->is_object() || json->value("tree_id", Json()) != Json(toStd(treeId))) continue;
            try {
                adoptions << ProtocolBundleAdoption::fromSupabaseRow(*json);
            } catch (const std::exception &) {
            }
        }
        // Sorted on each run by adoption time, so the first element is the latest adoption,
        // whether or not it has been detached.
        std::stable_sort(adoptions.begin(), adoptions.end(), [](const auto &a, const auto &b) { return a.adoptedAt > b.adoptedAt; });
        onAdoptions(adoptions);
    });
}

QCoro::Task<void> ProtocolBundleRepositoryImpl::_withInsertedRow(Json row) {
    const std::optional<QString> id = optionalText(row, "id");
    // The id decides which local row is replaced, so a row without one is refused before the copy
    // is changed.
    if (!id) throw ArgumentError(QStringLiteral("A stored bundle row has no text id"));
    co_await _replaceLocal(*id, row);
}

QCoro::Task<void> ProtocolBundleRepositoryImpl::_replaceLocal(QString withoutId, std::optional<Json> added) {
    // One transaction replaces the table's rows; the table's dictionary version stays, so a
    // pull that finds a newer one replaces this copy with the backend's.
    QList<LocalDictionaryRowsCompanion> rows;
    // The replacement takes the table's full set of rows, so the ones to keep must be passed
    // again. With a, b and c stored, replacing b writes a, c and the new b; deleting b writes a
    // and c.
    for (const LocalDictionaryRow &existing : co_await _db->listDictionaryRows(kBundles))
        if (existing.id != withoutId) rows << LocalDictionaryRowsCompanion::insert(kBundles, existing.id, existing.entityJson);
    if (added) rows << LocalDictionaryRowsCompanion::insert(kBundles, withoutId, fromStd(added->dump()));
    co_await _db->replaceDictionary(rows, kBundles);
}

QCoro::Task<void> ProtocolBundleRepositoryImpl::_mirrorGeneric(Json row) {
    // The row's creation time is preferred, then its adoption time, then the current time, so the
    // local row gets a time in each case.
    std::optional<QDateTime> created = optionalTime(row, "created_at");
    if (!created) created = optionalTime(row, "adopted_at");
    LocalGenericRowsCompanion companion =
        LocalGenericRowsCompanion::insert(kAdoptions, requiredText(row, "id"), requiredText(row, "user_id"), fromStd(row.dump()),
                                          created.value_or(QDateTime::currentDateTimeUtc()));
    companion.deletedAt = optionalTime(row, "deleted_at");  // always written: none clears a deletion
    // Assigned just when the row carries a sequence number; otherwise the companion's field keeps
    // its initial state.
    if (const auto seq = optionalInteger(row, "user_seq")) companion.userSeq = std::optional<qint64>(*seq);
    co_await _db->upsertGenericRow(std::move(companion));
}

QCoro::Task<void> ProtocolBundleRepositoryImpl::_mirrorSelectionsOfTree(QString treeId) {
    // The procedure changed the tree's selections on the backend only; the tree's card reads the
    // local mirror, which the sync would bring up to date only later. A failed read leaves it to
    // the sync: the adoption itself has been made.
    Json rows;
    try {
        // The try covers this request alone; errors from decoding or storing the rows further down
        // still reach the caller.
        rows = co_await _client->from(QString::fromLatin1(kRecipeSelectionsTable)).select().eq(QStringLiteral("tree_id"), toStd(treeId)).execute();
    } catch (const std::exception &) {
        co_return;
    }
    if (!rows.is_array()) co_return;
    for (const Json &row : rows) {
        // A selection without an id or user cannot be keyed in the generic table, so it is passed
        // over and the others are still mirrored.
        if (!row.is_object() || !optionalText(row, "id") || !optionalText(row, "user_id")) continue;
        LocalGenericRowsCompanion mirror =
            LocalGenericRowsCompanion::insert(QString::fromLatin1(kRecipeSelectionsTable), requiredText(row, "id"), requiredText(row, "user_id"),
                                              fromStd(row.dump()), optionalTime(row, "selected_at").value_or(QDateTime::currentDateTimeUtc()));
        mirror.deletedAt = optionalTime(row, "deleted_at");
        if (const auto seq = optionalInteger(row, "user_seq")) mirror.userSeq = std::optional<qint64>(*seq);
        // Rows are inserted or updated one at a time. A local selection that the backend did not
        // return is left in place; a deletion arrives here as a row with deleted_at set.
        co_await _db->upsertGenericRow(std::move(mirror));
    }
}

}  // namespace tl::orchard

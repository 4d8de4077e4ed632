/*
 * Turns JSON rows into selections and ratings, works out the rating wait, and stores which recipe
 * a tree follows. The rows the backend returns to select and unselect go through
 * mirrorSelectionRow, which keeps each as JSON text in the local generic rows; a removal takes the
 * same path with deleted_at added. Reads run the other way: the signed-in user's rows are parsed,
 * narrowed to one tree and decoded by fromRow, without a backend request. listForTree, getActive
 * and watchForTree share that filter, so they agree on which rows count.
 */
#include "services/orchard/recipe_selection.h"

#include <QStringList>

#include "services/orchard/recipe_repository.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

using namespace json_fields;

// 24 * 60 * 60 * 1,000,000, too large for 32 bits, hence the 64-bit type.
constexpr qint64 kMicrosPerDay = 86'400'000'000LL;

QString optText(const std::optional<QString> &value) { return value ? *value : QStringLiteral("null"); }

/// The live mirror rows of the user's selections, newest first, as JSON objects.
QList<Json> mirrorRows(const QList<LocalGenericRow> &rows) {
    QList<Json> out;
    for (const LocalGenericRow &row : rows) {
        std::optional<Json> json = parseJson(row.entityJson);
        // Text that does not parse, or parses to something other than an object, is dropped here,
        // so later code can look up keys without checking again.
        if (json && json->is_object()) out << std::move(*json);
    }
    return out;
}

// Keeps the order of the rows given. It does not look at deleted_at, so the rows must come in with
// deleted ones already left out.
QList<TreeRecipeSelection> selectionsOfTree(const QList<LocalGenericRow> &rows, const QString &treeId) {
    QList<TreeRecipeSelection> out;
    for (const Json &row : mirrorRows(rows)) {
        // Compared on the raw JSON before decoding, so rows of other trees are never decoded.
        if (jsonString(row, "tree_id") != treeId) continue;
        try {
            out << TreeRecipeSelection::fromRow(row);
        } catch (const std::exception &) {
            // An unreadable mirror row is passed over by every read.
        }
    }
    return out;
}

}  // namespace

// The object check comes first because the key lookup is meant for objects only; anything else
// takes the same fallback as an unknown kind.
RecipeKind recipeKindOfRow(const Json &row) {
    return tryRecipeKindFromDbValue(row.is_object() ? optionalText(row, "recipe_kind") : std::nullopt).value_or(RecipeKind::soil);
}

// Only selected_at is required. Missing ids become empty strings, and times are normalised to UTC:
// 10:00+02:00 is held as 08:00.
TreeRecipeSelection TreeRecipeSelection::fromRow(const Json &row) {
    TreeRecipeSelection s;
    s.id = optionalText(row, "id").value_or(QString());
    s.userId = optionalText(row, "user_id").value_or(QString());
    s.treeId = optionalText(row, "tree_id").value_or(QString());
    s.recipeKind = recipeKindOfRow(row);
    s.recipeId = optionalText(row, "recipe_id").value_or(QString());
    s.notes = optionalText(row, "notes");
    s.selectedAt = requiredTime(row, "selected_at").toUTC();
    // Falls back to selectedAt, so that field must be set before this line.
    s.updatedAt = optionalTime(row, "updated_at").value_or(s.selectedAt).toUTC();
    return s;
}

// The keys are camelCase while fromRow reads snake_case, so this output cannot be fed back to
// fromRow.
Json TreeRecipeSelection::toJson() const {
    return Json{{"id", id},
                {"userId", userId},
                {"treeId", treeId},
                {"recipeKind", recipeKindDbValue(recipeKind)},
                {"recipeId", recipeId},
                {"notes", notes},
                {"selectedAt", isoUtc(selectedAt)},
                {"updatedAt", isoUtc(updatedAt)}};
}

QString TreeRecipeSelection::toString() const {
    // One arg call with all the strings fills the places in a single pass, so a "%1" inside the
    // notes is printed as it is and not replaced.
    return QStringLiteral("TreeRecipeSelection(id: %1, userId: %2, treeId: %3, recipeKind: %4, recipeId: %5, notes: %6, selectedAt: %7, "
                          "updatedAt: %8)")
        .arg(id, userId, treeId, recipeKindDbValue(recipeKind), recipeId, optText(notes), isoUtc(selectedAt), isoUtc(updatedAt));
}

RecipeRating RecipeRating::fromRow(const Json &row) {
    RecipeRating r;
    r.id = optionalText(row, "id").value_or(QString());
    r.userId = optionalText(row, "user_id").value_or(QString());
    r.recipeKind = recipeKindOfRow(row);
    r.recipeId = optionalText(row, "recipe_id").value_or(QString());
    r.treeId = optionalText(row, "tree_id");
    // A missing rating reads as 0, which lies outside the 1 to 5 stars and so cannot be mistaken
    // for a given one.
    r.rating = optionalInteger(row, "rating").value_or(0);
    r.reviewText = optionalText(row, "review_text");
    // Stays optional, so that an unknown duration differs from 0 days.
    r.usedDurationDays = optionalInteger(row, "used_duration_days");
    r.createdAt = requiredTime(row, "created_at").toUTC();
    r.updatedAt = optionalTime(row, "updated_at").value_or(r.createdAt).toUTC();
    return r;
}

Json RecipeRating::toJson() const {
    return Json{{"id", id},
                {"userId", userId},
                {"recipeKind", recipeKindDbValue(recipeKind)},
                {"recipeId", recipeId},
                {"treeId", treeId},
                {"rating", rating},
                {"reviewText", reviewText},
                {"usedDurationDays", usedDurationDays},
                {"createdAt", isoUtc(createdAt)},
                {"updatedAt", isoUtc(updatedAt)}};
}

QString RecipeRating::toString() const {
    return QStringLiteral("RecipeRating(id: %1, userId: %2, recipeKind: %3, recipeId: %4, treeId: %5, rating: %6, reviewText: %7, "
                          "usedDurationDays: %8, createdAt: %9, updatedAt: %10)")
        .arg(id, userId, recipeKindDbValue(recipeKind), recipeId, optText(treeId), QString::number(rating), optText(reviewText),
             usedDurationDays ? QString::number(*usedDurationDays) : QStringLiteral("null"), isoUtc(createdAt), isoUtc(updatedAt));
}

// Milliseconds are scaled to microseconds before the division. 71 hours are 255,600,000,000
// microseconds, which gives 2 days. An invalid time on either side makes msecsTo return 0, hence 0
// days.
qint64 daysInUse(const QDateTime &selectedAt, const QDateTime &now) {
    // Integer division truncates toward zero: a selection dated less than a day ahead counts 0.
    return selectedAt.toUTC().msecsTo(now.toUTC()) * 1000 / kMicrosPerDay;
}

// After 71 hours the days in use are 2, so 1 is left; from 72 hours on the result is 0. A
// selection dated two days ahead counts -2 and gives 5, so the result can exceed the waiting
// period.
qint64 ratingUnlocksInDays(const QDateTime &selectedAt, const QDateTime &now) {
    const qint64 days = daysInUse(selectedAt, now);
    return days < kRatingWaitingDays ? kRatingWaitingDays - days : 0;
}

// Both arguments are taken by value so that the coroutine keeps them alive across its suspensions.
// The list should hold at most one selection per kind, since a later one overwrites the slot of an
// earlier one. An exception from a lookup ends the whole build, with no partial snapshot.
QCoro::Task<SelectedRecipesSnapshot> buildSelectedRecipesSnapshot(QList<TreeRecipeSelection> selections,
                                                                  std::shared_ptr<const RecipeRepository> recipes) {
    SelectedRecipesSnapshot snapshot;
    // The get operations are not const members, so they cannot be called through the pointer to
    // const.
    auto *repository = const_cast<RecipeRepository *>(recipes.get());
    for (const TreeRecipeSelection &s : selections) {
        // There is no default case: a new kind needs its own case and snapshot slot, or its
        // selections are passed over.
        switch (s.recipeKind) {
        case RecipeKind::soil: snapshot.soil = co_await repository->getSoilRecipe(s.recipeId); break;
        case RecipeKind::feeding: snapshot.feeding = co_await repository->getFeedingRecipe(s.recipeId); break;
        case RecipeKind::pruning: snapshot.pruning = co_await repository->getPruningRecipe(s.recipeId); break;
        case RecipeKind::repot: snapshot.repot = co_await repository->getRepotRecipe(s.recipeId); break;
        }
    }
    co_return snapshot;
}

// ---- the repository ----------------------------------------------------------------------------

QCoro::Task<QString> RecipeSelectionRepositoryImpl::select(RecipeKind kind, QString recipeId, QString treeId,
                                                           std::optional<QString> notes) const {
    const std::optional<QString> user = _client->currentUserId();
    // Thrown inside a coroutine, so the caller meets it when awaiting the task, before anything
    // has been sent.
    if (!user) throw StateError(QStringLiteral("Not authenticated"));
    Json row{{"user_id", *user}, {"tree_id", treeId}, {"recipe_kind", recipeKindDbValue(kind)}, {"recipe_id", recipeId}};
    // Left out when not given, so that a reselection keeps the notes stored before.
    if (notes) row["notes"] = *notes;
    // Set on every call, so reselecting even the same recipe restarts the wait: after 5 days in
    // use nothing was left to wait, and now 3 days are again.
    row["selected_at"] = isoUtc(QDateTime::currentDateTimeUtc());
    // One row per (tree, kind): a switch or a reselection overwrites it in place and keeps its id.
    const Json stored =
        co_await _client->from(QString::fromLatin1(kRecipeSelectionsTable)).upsert(row, QStringLiteral("tree_id,recipe_kind")).select().single();
    // Mirrors the returned row and not the one sent, because only the former carries the id, which
    // is also the result.
    co_await mirrorSelectionRow(*_db, stored);
    co_return jsonString(stored, "id");
}

QCoro::Task<void> RecipeSelectionRepositoryImpl::unselect(RecipeKind kind, QString treeId) const {
    // The select() asks for the deleted rows back; they are what the mirror needs to mark its
    // copies as deleted.
    const Json removed = co_await _client->from(QString::fromLatin1(kRecipeSelectionsTable))
                             .remove()
                             .eq(QStringLiteral("tree_id"), toStd(treeId))
                             .eq(QStringLiteral("recipe_kind"), toStd(recipeKindDbValue(kind)))
                             .select()
                             .execute();
    // Checked after the request, so a sign-out while it was running is noticed and the mirror is
    // left alone.
    if (!_client->currentUserId()) co_return;
    co_await mirrorRemovedSelections(*_db, removed);
}

QCoro::Task<void> mirrorRemovedSelections(LocalDatabase &db, Json rows) {
    if (!rows.is_array()) co_return;
    // Taken once, so all rows removed together carry the same deletion time.
    const QString removedAt = isoUtc(QDateTime::currentDateTimeUtc());
    // Each row is copied, since deleted_at is added to it and it is then moved into the mirror
    // call.
    for (Json row : rows) {
        if (!row.is_object()) continue;
        row["deleted_at"] = removedAt;
        co_await mirrorSelectionRow(db, std::move(row));
    }
}

// The database is held by reference across the suspension, so it must outlive the task.
QCoro::Task<void> mirrorSelectionRow(LocalDatabase &db, Json row) {
    const QDateTime created = optionalTime(row, "selected_at").value_or(QDateTime::currentDateTimeUtc());
    // The whole row is dumped with its backend keys, which lets fromRow read the mirror like a
    // backend row. The selection time serves as the creation time.
    LocalGenericRowsCompanion mirror = LocalGenericRowsCompanion::insert(QString::fromLatin1(kRecipeSelectionsTable), jsonString(row, "id"),
                                                                         jsonString(row, "user_id"), fromStd(row.dump()), created);
    mirror.deletedAt = optionalTime(row, "deleted_at");
    // Set only when the row has a number; otherwise the field stays as insert() left it.
    if (const std::optional<qint64> seq = optionalInteger(row, "user_seq")) mirror.userSeq = seq;
    co_await db.upsertGenericRow(std::move(mirror));
}

QCoro::Task<QList<TreeRecipeSelection>> RecipeSelectionRepositoryImpl::listForTree(QString treeId) const {
    const std::optional<QString> user = _client->currentUserId();
    // Without a user the list is empty, whereas select throws.
    if (!user) co_return QList<TreeRecipeSelection>();
    co_return selectionsOfTree(co_await _db->listGenericRows(QString::fromLatin1(kRecipeSelectionsTable), *user), treeId);
}

QCoro::Task<std::optional<TreeRecipeSelection>> RecipeSelectionRepositoryImpl::getActive(RecipeKind kind, QString treeId) const {
    // The list is newest first, so the first match is the newest selection of that kind.
    for (const TreeRecipeSelection &s : co_await listForTree(treeId))
        if (s.recipeKind == kind) co_return s;
    co_return std::nullopt;
}

std::unique_ptr<LocalDatabaseWatch> RecipeSelectionRepositoryImpl::watchForTree(
    QString treeId, std::function<void(const QList<TreeRecipeSelection> &)> onList) const {
    // The user is fixed when the watch is made; after a change of user a new watch is needed.
    const std::optional<QString> user = _client->currentUserId();
    if (!user) return nullptr;
    // The lambda copies treeId and onList and does not capture this. Changes to other trees' rows
    // also trigger it, so onList can receive an unchanged list.
    return _db->watchGenericRows(QString::fromLatin1(kRecipeSelectionsTable), *user,
                                 [treeId, onList](const QList<LocalGenericRow> &rows) { onList(selectionsOfTree(rows, treeId)); });
}

}  // namespace tl::orchard

/*
 * Turns recipes into backend rows and back, and runs the reads and writes built on that
 * conversion. A write needs a signed-in user, goes to the backend, and passes the returned row to
 * the local mirror before its task completes. Reads query the local database only, and both the
 * one-off list and the watch decode through sortedDecode, so they share its filtering and order.
 * Encoding and decoding must agree on key names and on which fields are nested in "entity_json".
 */
#include "services/cooking/cooking_recipe.h"

#include <algorithm>

#include "services/domain_data/schedule.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl {
namespace {

Json textArray(const QStringList &items) {
    Json out = Json::array();
    for (const QString &item : items) out.push_back(toStd(item));
    return out;
}

/// Each element's text form (a number stays its digits).
QStringList textForms(const Json &object, const char *key) {
    QStringList out;
    const Json *list = json_fields::present(object, key);
    // A key with nothing present reads as an empty list, while a present value that is not an
    // array throws.
    if (!list) return out;
    if (!list->is_array()) throw ArgumentError(QStringLiteral("%1 is not a list").arg(QLatin1String(key)));
    // Text is taken without its JSON quotes and anything else as its JSON text, so ["stir", 5,
    // null] gives "stir", "5" and "null".
    for (const Json &item : *list) out << (item.is_string() ? fromStd(item.get<std::string>()) : fromStd(item.dump()));
    return out;
}

// Besides the direct calls, toString hands this function to `opt` as the formatter for deletedAt.
QString timeText(const QDateTime &time) { return QStringLiteral("%1").arg(json_fields::isoUtc(time)); }

/// The mirror's rows decoded, newest first; a row that does not decode throws.
QList<CookingRecipe> sortedDecode(const QList<LocalGenericRow> &rows) {
    QList<CookingRecipe> recipes;
    for (const LocalGenericRow &row : rows) {
        // Skipped before parsing, so a deleted row with unreadable JSON cannot fail the list.
        if (row.deletedAt) continue;
        const std::optional<Json> json = parseJson(row.entityJson);
        if (!json || !json->is_object()) throw ArgumentError(QStringLiteral("recipe row %1 is not a JSON object").arg(row.id));
        // The mirrored text is decoded as the whole backend row, with id, owner, name and times at
        // its top level and the details nested inside. One throwing row discards the recipes
        // already decoded.
        recipes << CookingRecipe::fromSupabaseRow(*json);
    }
    // Recipes created at the same instant keep the order in which the database listed them.
    std::stable_sort(recipes.begin(), recipes.end(),
                     [](const CookingRecipe &a, const CookingRecipe &b) { return a.createdAt > b.createdAt; });
    return recipes;
}

}  // namespace

// These words are stored in the row and parsed back by cookingDifficultyFromString, so change both
// together: a word the parser does not know comes back as easy.
QString cookingDifficultyName(CookingDifficulty difficulty) {
    switch (difficulty) {
    case CookingDifficulty::easy: return QStringLiteral("easy");
    case CookingDifficulty::medium: return QStringLiteral("medium");
    case CookingDifficulty::hard: return QStringLiteral("hard");
    }
    return QStringLiteral("easy");
}

CookingDifficulty cookingDifficultyFromString(const QString &text) {
    // Only letter case is forgiven: "HARD" gives hard, but "hard " with a trailing space falls
    // through to easy.
    const QString name = text.toLower();
    if (name == QLatin1String("medium")) return CookingDifficulty::medium;
    if (name == QLatin1String("hard")) return CookingDifficulty::hard;
    return CookingDifficulty::easy;
}

// For display only; the parser does not know these labels, so "困难" passed to it would give easy.
QString cookingDifficultyLabel(CookingDifficulty difficulty) {
    switch (difficulty) {
    case CookingDifficulty::easy: return QStringLiteral("简单");
    case CookingDifficulty::medium: return QStringLiteral("中等");
    case CookingDifficulty::hard: return QStringLiteral("困难");
    }
    return QStringLiteral("简单");
}

Json IngredientItem::toJson() const { return Json{{"name", toStd(name)}, {"amount", toStd(amount)}}; }

IngredientItem IngredientItem::fromJson(const Json &json) {
    // Either key failing throws, and as fromSupabaseRow does not catch it, one bad ingredient
    // fails the whole recipe.
    return {json_fields::requiredText(json, "name"), json_fields::requiredText(json, "amount")};
}

// userSeq is not written, although fromSupabaseRow reads it from the row's "user_seq".
Json CookingRecipe::toSupabaseRow() const {
    Json ingredientRows = Json::array();
    for (const IngredientItem &item : ingredients) ingredientRows.push_back(item.toJson());
    Json entity{{"description", description ? Json(toStd(*description)) : Json()},
                {"ingredients", ingredientRows},
                {"steps", textArray(steps)},
                {"prep_time_minutes", prepTimeMinutes},
                {"cook_time_minutes", cookTimeMinutes},
                {"difficulty", toStd(cookingDifficultyName(difficulty))},
                {"appliances", textArray(appliances)}};
    // An unset note leaves its key out, unlike the description, which is written as an explicit
    // null.
    if (videoNote) entity["video_note"] = toStd(*videoNote);
    return Json{{"id", toStd(id)},
                {"user_id", toStd(userId)},
                {"name", toStd(name)},
                {"entity_json", entity},
                {"created_at", toStd(json_fields::isoUtc(createdAt))},
                {"updated_at", toStd(json_fields::isoUtc(updatedAt))},
                {"deleted_at", deletedAt ? Json(toStd(json_fields::isoUtc(*deletedAt))) : Json()}};
}

CookingRecipe CookingRecipe::fromSupabaseRow(const Json &row) {
    using namespace json_fields;
    const Json *nested = present(row, "entity_json");
    // The empty object lets the reads below run unchanged and yield defaults: no ingredients or
    // steps, 0 minutes, easy.
    const Json entity = nested && nested->is_object() ? *nested : Json::object();
    CookingRecipe r;
    if (const Json *items = present(entity, "ingredients")) {
        if (!items->is_array()) throw ArgumentError(QStringLiteral("ingredients is not a list"));
        for (const Json &item : *items) r.ingredients << IngredientItem::fromJson(item);
    }
    r.steps = textForms(entity, "steps");
    r.appliances = textForms(entity, "appliances");
    r.prepTimeMinutes = optionalInteger(entity, "prep_time_minutes").value_or(0);
    r.cookTimeMinutes = optionalInteger(entity, "cook_time_minutes").value_or(0);
    r.difficulty = cookingDifficultyFromString(optionalText(entity, "difficulty").value_or(QStringLiteral("easy")));
    r.description = optionalText(entity, "description");
    r.videoNote = optionalText(entity, "video_note");
    // From here on values come from the row's own columns, not from the nested object.
    r.id = requiredText(row, "id");
    r.userId = requiredText(row, "user_id");
    r.name = requiredText(row, "name");
    r.createdAt = requiredTime(row, "created_at");
    r.updatedAt = requiredTime(row, "updated_at");
    r.deletedAt = optionalTime(row, "deleted_at");
    r.userSeq = optionalInteger(row, "user_seq");
    return r;
}

QString CookingRecipe::toString() const {
    QStringList items;
    for (const IngredientItem &i : ingredients)
        items << QStringLiteral("IngredientItem(name: %1, amount: %2)").arg(i.name, i.amount);
    // Formats an optional value with the given function, or gives "null" when it is unset.
    auto opt = [](const auto &v, auto text) { return v ? text(*v) : QStringLiteral("null"); };
    const auto same = [](const QString &s) { return s; };
    const auto number = [](qint64 n) { return QString::number(n); };
    // Each arg call fills the lowest-numbered markers still left, so the calls must follow the
    // template's order: the first takes %1 to %6, the two numbers %7 and %8, and the last %9 to
    // %15.
    return QStringLiteral("CookingRecipe(id: %1, userId: %2, name: %3, description: %4, ingredients: [%5], steps: [%6], "
                          "prepTimeMinutes: %7, cookTimeMinutes: %8, difficulty: CookingDifficulty.%9, appliances: [%10], "
                          "videoNote: %11, userSeq: %12, createdAt: %13, updatedAt: %14, deletedAt: %15)")
        .arg(id, userId, name, opt(description, same), items.join(QStringLiteral(", ")), steps.join(QStringLiteral(", ")))
        .arg(prepTimeMinutes)
        .arg(cookTimeMinutes)
        .arg(cookingDifficultyName(difficulty), appliances.join(QStringLiteral(", ")), opt(videoNote, same), opt(userSeq, number),
             timeText(createdAt), timeText(updatedAt), opt(deletedAt, timeText));
}

// Both pointers are borrowed and never deleted here, so they must stay valid while the
// repository's calls are running.
CookingRecipeRepositoryImpl::CookingRecipeRepositoryImpl(BackendClient *client, LocalDatabase *db) : _client(client), _db(db) {}

// A null client counts as nobody signed in: reads then give nothing and writes throw.
std::optional<QString> CookingRecipeRepositoryImpl::_uid() const { return _client ? _client->currentUserId() : std::nullopt; }

// The recipe is taken by value so that it lives in the coroutine's frame across the awaits.
QCoro::Task<CookingRecipe> CookingRecipeRepositoryImpl::createRecipe(CookingRecipe recipe) {
    const std::optional<QString> uid = _uid();
    if (!uid) throw StateError(QStringLiteral("Not authenticated"));
    Json row = recipe.toSupabaseRow();
    // Replaces whatever owner the caller's recipe carried with the signed-in user.
    row["user_id"] = toStd(*uid);
    auto inserting = QueryBuilder(_client, kCookingRecipeTable).insert(row).select().single();
    const Json stored = co_await std::move(inserting);
    auto mirroring = mirrorRowLocally(*_db, kCookingRecipeTable, stored);
    co_await std::move(mirroring);
    // Decoded from the stored row rather than the argument, so values set by the backend reach the
    // caller.
    co_return CookingRecipe::fromSupabaseRow(stored);
}

QCoro::Task<QList<CookingRecipe>> CookingRecipeRepositoryImpl::getAllRecipes() {
    const std::optional<QString> uid = _uid();
    if (!uid) co_return {};
    auto listing = _db->listGenericRows(kCookingRecipeTable, *uid);
    const QList<LocalGenericRow> rows = co_await std::move(listing);
    // A row that does not decode makes this task throw, whereas the watch reports it through
    // onError.
    co_return sortedDecode(rows);
}

std::unique_ptr<LocalDatabaseWatch> CookingRecipeRepositoryImpl::watchAllRecipes(RecipesCallback onRecipes, ErrorCallback onError) {
    const std::optional<QString> uid = _uid();
    if (!uid) return nullptr;
    // The user id is fixed when the watch starts, so a change of user needs a new watch. The
    // lambda copies both callbacks and does not capture the repository.
    return _db->watchGenericRows(kCookingRecipeTable, *uid, [onRecipes, onError](const QList<LocalGenericRow> &rows) {
        QList<CookingRecipe> recipes;
        try {
            recipes = sortedDecode(rows);
        } catch (const std::exception &e) {
            if (onError) onError(QString::fromUtf8(e.what()));
            return;
        }
        // Called outside the try block, so an exception thrown by the receiver is not reported as
        // a decoding error. Unlike onError, this callback is not checked and must be set.
        onRecipes(recipes);
    });
}

// Updates and deletes name the signed-in owner as well as the id: an id alone must never reach
// (or rewrite the owner of) another user's recipe.
QCoro::Task<void> CookingRecipeRepositoryImpl::updateRecipe(CookingRecipe recipe) {
    const std::optional<QString> uid = _uid();
    if (!uid) throw StateError(QStringLiteral("Not authenticated"));
    // The full row is sent, including created_at, deleted_at and all details, so pass a complete
    // recipe: a field left at its default is written as that default.
    Json row = recipe.toSupabaseRow();
    row["user_id"] = toStd(*uid);
    auto updating = QueryBuilder(_client, kCookingRecipeTable)
                        .update(row)
                        .eq(QStringLiteral("id"), toStd(recipe.id))
                        .eq(QStringLiteral("user_id"), toStd(*uid))
                        .select()
                        .single();
    const Json stored = co_await std::move(updating);
    auto mirroring = mirrorRowLocally(*_db, kCookingRecipeTable, stored);
    co_await std::move(mirroring);
}

QCoro::Task<void> CookingRecipeRepositoryImpl::deleteRecipe(QString id) {
    const std::optional<QString> uid = _uid();
    if (!uid) throw StateError(QStringLiteral("Not authenticated"));
    auto updating = QueryBuilder(_client, kCookingRecipeTable)
                        .update(Json{{"deleted_at", toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()))}})
                        .eq(QStringLiteral("id"), toStd(id))
                        .eq(QStringLiteral("user_id"), toStd(*uid))
                        .select()
                        .execute();
    const Json deleted = co_await std::move(updating);
    // The deletion is kept here with the version the backend gave it, so that a pull already
    // under way, carrying the recipe as it was before, cannot bring it back.
    for (const Json &row : deleted) {
        auto mirroring = mirrorRowLocally(*_db, kCookingRecipeTable, row);
        co_await std::move(mirroring);
    }
    // Runs even when the backend returned no rows and the loop above did nothing, so the local row
    // is marked in that case too.
    auto marking = _db->softDeleteGenericRow(id, kCookingRecipeTable, QDateTime::currentDateTimeUtc());
    co_await std::move(marking);
}

}  // namespace tl

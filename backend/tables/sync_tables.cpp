// The user tables that the app syncs generically (orchard records, schedules, episodes, cooking
// recipes, sticker favourites, project members) and the read-only orchard dictionary with its
// version table. Every user table is synced: the store gives each write the owner's next
// user_seq and keeps created_at, updated_at and deleted_at.
#include <QDateTime>
#include <QRegularExpression>

#include "store/backend_database.h"
#include "store/row_names.h"
#include "tables/schema.h"

#include "store/write_transaction.h"

#include <algorithm>
#include <set>

namespace tl::backend {
namespace {

ColumnSpec syncText(const char *name) { return {QString::fromLatin1(name), ColumnType::Text}; }
ColumnSpec syncJson(const char *name) { return {QString::fromLatin1(name), ColumnType::Json}; }
ColumnSpec syncTime(const char *name) { return {QString::fromLatin1(name), ColumnType::Timestamp}; }
ColumnSpec syncNumber(const char *name) { return {QString::fromLatin1(name), ColumnType::Number}; }

/// A user table keyed by its owner and a text id (ids are chosen by each user's devices, so two
/// users may both have an "x"); `extra` are the table's own columns.
TableSpec syncUserTable(const char *name, std::vector<ColumnSpec> extra) {
    TableSpec t;
    t.name = QString::fromLatin1(name);
    t.columns = {
        {QStringLiteral("id"), ColumnType::Text, ColumnDefault::NewUuid, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
    };
    // Columns every record of these domains may carry: a label, notes, a state and free data.
    for (const char *c : {"name", "title", "notes", "status", "kind"}) t.columns.push_back(syncText(c));
    t.columns.push_back(syncJson("data"));
    for (auto &c : extra) t.columns.push_back(std::move(c));
    t.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    t.ownerColumn = QStringLiteral("user_id");
    t.synced = true;
    t.read = ReadRule::Owner;
    t.write = WriteRule::Owner;
    return t;
}

/// The columns of a tree record beyond the common ones (the app pushes every key of its tree).
std::vector<ColumnSpec> treeColumns() {
    auto typed = [](const char *name, ColumnType type) { return ColumnSpec{QString::fromLatin1(name), type}; };
    return {syncText("species_id"), syncText("cultivar_id"), syncTime("plant_date"),
            typed("node_count", ColumnType::Integer), syncNumber("branch_angle"), syncNumber("canopy_radius_cm"),
            syncNumber("trunk_diameter_mm"), syncNumber("height_cm"), syncJson("soil_mix_ratio"),
            typed("watering_interval_hours", ColumnType::Integer), typed("light_requirement_lux", ColumnType::Integer),
            syncJson("pot_metadata"), syncTime("purchase_date"), syncNumber("nursery_age_years"), syncText("grafting_info"),
            syncText("planting_mode"), syncText("growth_stage_override"), syncText("cultivar_name"),
            syncJson("custom_profile_overrides"), syncText("description"), syncText("location_name"),
            syncNumber("location_lat"), syncNumber("location_lon")};
}

/// The orchard's care diary and care schedule. Dates of the schedule ("due_date",
/// "occurrence_key") are local calendar dates as text: a date column would move them into the
/// server's zone.
void registerCareTables(const Schema &schema) {
    auto integer = [](const char *name) { return ColumnSpec{QString::fromLatin1(name), ColumnType::Integer}; };
    schema.tables.add(syncUserTable("orchard_care_logs", {syncText("tree_id"), syncText("action_type"), syncJson("metrics"),
                                                             syncTime("performed_at")}));
    schema.tables.add(syncUserTable("orchard_manual_care_tasks",
                                       {syncText("tree_id"), syncText("due_date"), integer("repeat_every_days"), syncTime("archived_at"),
                                        syncText("source"), syncText("source_recipe_kind"), syncText("source_recipe_id"),
                                        syncText("ai_batch_id")}));
    schema.tables.add(syncUserTable("orchard_care_schedule_completions",
                                       {syncText("tree_id"), syncText("task_source"), syncText("source_id"), syncText("occurrence_key"),
                                        syncTime("completed_at"), syncText("care_log_id")}));
}

void registerUserTables(const Schema &schema) {
    const std::vector<ColumnSpec> treeRef{syncText("tree_id")};
    schema.tables.add(syncUserTable("fc_chat_sticker_favorites",
                                        {syncText("sticker_id"), syncText("url"), syncText("object_path"), syncText("signed_url"),
                                         syncText("mime_type"), syncText("content_hash"), {QStringLiteral("width"), ColumnType::Integer},
                                         {QStringLiteral("height"), ColumnType::Integer},
                                         {QStringLiteral("size_bytes"), ColumnType::Integer}, syncTime("sort_at")}));
    schema.tables.add(syncUserTable("orchard_pest_reports", {syncText("tree_id"), syncText("pest_id")}));
    schema.tables.add(syncUserTable("orchard_tree_protocol_bundle_adoptions", {syncText("tree_id"), syncText("bundle_id")}));
    schema.tables.add(syncUserTable("orchard_plant_groups", {}));
    schema.tables.add(syncUserTable("orchard_user_species_submissions", {syncText("species_id")}));
    schema.tables.add(syncUserTable("orchard_user_cultivar_submissions", {syncText("cultivar_id")}));
    schema.tables.add(syncUserTable("orchard_recipe_favorites", {syncText("recipe_id")}));
    schema.tables.add(syncUserTable("orchard_pest_treatment_ratings", {syncText("treatment_id"), syncNumber("rating")}));
    schema.tables.add(syncUserTable("orchard_protocol_bundle_ratings", {syncText("bundle_id"), syncNumber("rating")}));
    schema.tables.add(syncUserTable("orchard_protocol_bundle_favorites", {syncText("bundle_id")}));
    // A recipe's details (ingredients, steps, times, difficulty, appliances) nest in entity_json.
    schema.tables.add(syncUserTable("cooking_recipes", {syncJson("entity_json")}));
    schema.tables.add(syncUserTable("g_user_episodes", {syncTime("occurred_at"), syncJson("attrs")}));
    schema.tables.add(syncUserTable("g_user_schedules", {syncText("persona"), syncTime("due_date"),
                                                            {QStringLiteral("repeat_every_days"), ColumnType::Integer},
                                                            syncText("associated_id"), syncTime("archived_at")}));
    // One completion per occurrence of a task: a task of the domain as a whole (no associated
    // id) has one too, so a missing associated id counts as one value.
    TableSpec completions = syncUserTable("g_user_schedule_completions", {syncText("persona"), syncText("associated_id"),
                                                                          syncText("source_id"), syncText("occurrence_key"),
                                                                          syncTime("completed_at")});
    completions.unique = {{"user_id", "persona", "associated_id", "source_id", "occurrence_key"}};
    completions.uniqueNullsEqual = true;
    schema.tables.add(std::move(completions));
    // The inventory is read and written straight on the backend; the category lives in attrs.
    schema.tables.add(syncUserTable("g_user_inventory", {syncJson("attrs")}));
    schema.tables.add(syncUserTable("orchard_trees", treeColumns()));
    schema.tables.add(syncUserTable("g_photos", {syncText("tree_id"), syncText("owner_type"), syncText("owner_id"),
                                                    syncText("storage_path"), syncText("storage_url"),
                                                    syncText("thumbnail_url"), syncTime("captured_at"),
                                                    syncText("content_hash")}));
}

/// A user's write of a dictionary table raises the table's version, so that every device's
/// dictionary pull fetches the table again.
void bumpDictionaryVersion(RowStore &rows, const QString &table, std::vector<RowChange> &changes) {
    const TableSpec *versions = rows.tables().find(QStringLiteral("orchard_dictionary_versions"));
    if (!versions) return;
    const Json key{{"table_name", toStd(table)}};
    const std::optional<Json> previous = rows.find(*versions, key);
    Json row = previous ? *previous : rows.withDefaults(*versions, key, Caller{QString(), QStringLiteral("service_role"), QString()});
    const Json version = row.value("version", Json());
    row["version"] = (version.is_number() ? version.get<qint64>() : 0) + 1;
    const Json written = rows.write(*versions, row, previous, false);
    changes.push_back(RowChange{versions->name, previous ? RowChange::Type::Update : RowChange::Type::Insert, written, previous.value_or(Json())});
}

// ---- recipe selections and ratings ----------------------------------------------------------

const QStringList kRecipeKinds{QStringLiteral("soil"), QStringLiteral("feeding"), QStringLiteral("pruning"), QStringLiteral("repot")};

QString recipeTableOfKind(const QString &kind) { return QStringLiteral("orchard_%1_recipes").arg(kind); }
QString recipeKindOfTable(const QString &table) { return table.mid(8).chopped(8); }  // "orchard_" … "_recipes"

/// Whether the user has the tree (deleted or not): selections and ratings name only the user's own.
bool ownsTree(RowStore &rows, const QString &userId, const QString &treeId) {
    const TableSpec *trees = rows.tables().find(QStringLiteral("orchard_trees"));
    if (!trees || userId.isEmpty() || treeId.isEmpty()) return false;
    return rows.count(*trees, SqlClause{"\"user_id\" = ? AND \"id\" = ?", {toStd(userId), toStd(treeId)}}) > 0;
}

void removeRows(RowStore &rows, const QString &tableName, const SqlClause &where, std::vector<RowChange> &changes) {
    const TableSpec *table = rows.tables().find(tableName);
    if (!table) return;
    for (const Json &row : rows.select(*table, where)) {
        rows.remove(*table, row);
        changes.push_back(RowChange{table->name, RowChange::Type::Delete, Json(), row});
    }
}

/// A removed draft takes its author's selections and favourites of it along: only its author
/// could read it, so only the author can have chosen it.
void forgetRemovedRecipe(RowStore &rows, const QString &table, const Json &removed, std::vector<RowChange> &changes) {
    const std::string author = toStd(jsonString(removed, "author_id")), id = toStd(jsonString(removed, "id"));
    removeRows(rows, QStringLiteral("orchard_tree_recipe_selections"),
               SqlClause{"\"user_id\" = ? AND \"recipe_id\" = ? AND \"recipe_kind\" = ?", {author, id, toStd(recipeKindOfTable(table))}},
               changes);
    removeRows(rows, QStringLiteral("orchard_recipe_favorites"), SqlClause{"\"user_id\" = ? AND \"recipe_id\" = ?", {author, id}}, changes);
}

RestError ratingRefusal(int status, const char *code, const QString &message) { return RestError{status, QString::fromLatin1(code), message, {}, {}}; }

/// rate_recipe: the caller rates a recipe it can read, for one of its own trees (or none), once
/// its selection of the recipe has been in use for 3 days. A user has one rating of a recipe: a
/// later one, for any tree, replaces it. The recipe's average and count are over its raters.
std::variant<Json, RestError> rateRecipe(const ProcedureContext &ctx, const Json &args) {
    constexpr qint64 kWaitingDays = 3;
    const QString caller = ctx.caller.userId;
    if (!ctx.caller.isSignedIn()) return ratingRefusal(401, "42501", QStringLiteral("permission denied for function rate_recipe"));
    const QString kind = jsonString(args, "p_kind"), recipeId = jsonString(args, "p_recipe_id");
    if (!kRecipeKinds.contains(kind)) return ratingRefusal(400, "22023", QStringLiteral("未知的配方类型：") + kind);
    const Json rating = args.value("p_rating", Json());
    if (!rating.is_number() || rating.get<double>() != double(rating.get<qint64>()) || rating.get<qint64>() < 1 || rating.get<qint64>() > 5)
        return ratingRefusal(400, "22023", QStringLiteral("评分必须是 1 到 5 的整数"));
    const Json treeArg = args.value("p_tree_id", Json());
    const std::optional<QString> treeId = treeArg.is_string() && !treeArg.get<std::string>().empty()
                                              ? std::optional(fromStd(treeArg.get<std::string>())) : std::nullopt;
    const Json reviewArg = args.value("p_review", Json());

    const TableSpec *recipes = ctx.rows.tables().find(recipeTableOfKind(kind));
    std::vector<Json> readable = ctx.rows.select(
        *recipes, SqlClause{"\"id\" = ? AND (\"is_published\" = 1 OR \"author_id\" = ?)", {toStd(recipeId), toStd(caller)}},
        "\"is_published\" DESC", 1);
    if (readable.empty()) return ratingRefusal(404, "P0002", QStringLiteral("找不到这份配方"));
    if (treeId && !ownsTree(ctx.rows, caller, *treeId)) return ratingRefusal(403, "42501", QStringLiteral("只能为自己的植物评分"));

    // The waiting period counts from the selection: the tree's, or without a tree the longest-running one.
    const TableSpec *selections = ctx.rows.tables().find(QStringLiteral("orchard_tree_recipe_selections"));
    SqlClause chosen{"\"user_id\" = ? AND \"recipe_kind\" = ? AND \"recipe_id\" = ? AND \"deleted_at\" IS NULL",
                     {toStd(caller), toStd(kind), toStd(recipeId)}};
    if (treeId) {
        chosen.sql += " AND \"tree_id\" = ?";
        chosen.args.push_back(toStd(*treeId));
    }
    const std::vector<Json> selected = ctx.rows.select(*selections, chosen, "\"selected_at\" ASC", 1);
    if (selected.empty()) return ratingRefusal(400, "P0001", QStringLiteral("请先为植物选用这份配方，使用满 3 天后再评分"));
    const QDateTime since = QDateTime::fromString(jsonString(selected.front(), "selected_at"), Qt::ISODateWithMs);
    const qint64 days = since.isValid() ? since.secsTo(QDateTime::currentDateTimeUtc()) / 86400 : 0;
    if (days < kWaitingDays)
        return ratingRefusal(400, "P0001", QStringLiteral("选用满 3 天后才能评分，还需 %1 天").arg(kWaitingDays - std::max<qint64>(days, 0)));

    const TableSpec *ratings = ctx.rows.tables().find(QStringLiteral("orchard_recipe_ratings"));
    const SqlClause ofRecipe{"\"recipe_kind\" = ? AND \"recipe_id\" = ? AND \"deleted_at\" IS NULL", {toStd(kind), toStd(recipeId)}};
    SqlClause mine = ofRecipe;
    mine.sql += " AND \"user_id\" = ?";
    mine.args.push_back(toStd(caller));
    const std::vector<Json> earlier = ctx.rows.select(*ratings, mine, "\"updated_at\" DESC");
    const std::optional<Json> previous = earlier.empty() ? std::nullopt : std::optional(earlier.front());
    Json row = previous ? *previous : ctx.rows.withDefaults(*ratings, Json::object(), ctx.caller);
    row["recipe_kind"] = toStd(kind);
    row["recipe_id"] = toStd(recipeId);
    row["tree_id"] = treeId ? Json(toStd(*treeId)) : Json();
    row["rating"] = rating.get<qint64>();
    row["review_text"] = reviewArg.is_string() ? reviewArg : Json();
    row["used_duration_days"] = days;
    std::vector<RowChange> changes;
    WriteTransaction tx(ctx.rows.transactions());
    const Json stored = ctx.rows.write(*ratings, row, previous, false);
    changes.push_back(RowChange{ratings->name, previous ? RowChange::Type::Update : RowChange::Type::Insert, stored, previous.value_or(Json())});
    // Ratings kept from before one per user was the rule (one per tree) give way to this one.
    for (size_t i = 1; i < earlier.size(); ++i) {
        ctx.rows.remove(*ratings, earlier[i]);
        changes.push_back(RowChange{ratings->name, RowChange::Type::Delete, Json(), earlier[i]});
    }

    // Each rater counts once, with their newest rating.
    double sum = 0;
    std::set<QString> raters;
    for (const Json &r : ctx.rows.select(*ratings, ofRecipe, "\"updated_at\" DESC"))
        if (raters.insert(jsonString(r, "user_id")).second) sum += r.value("rating", Json(0)).get<double>();
    const qint64 count = qint64(raters.size());
    const Json recipe = readable.front();
    Json updated = recipe;
    updated["rating_count"] = count;
    updated["rating_avg"] = count ? Json(sum / double(count)) : Json();
    const Json written = ctx.rows.write(*recipes, updated, std::optional<Json>(recipe), false);
    changes.push_back(RowChange{recipes->name, RowChange::Type::Update, written, recipe});
    bumpDictionaryVersion(ctx.rows, recipes->name, changes);
    tx.commit();
    ctx.rows.publish(changes);
    return stored.value("id", Json());
}

/// A tree follows at most one recipe of each kind; the user picks for its own trees only.
/// Ratings are written by rate_recipe alone, so that nobody skips its waiting period.
void registerRecipeSelections(const Schema &schema) {
    TableSpec selections = syncUserTable("orchard_tree_recipe_selections",
                                         {syncText("tree_id"), syncText("recipe_id"), syncText("recipe_kind"), syncTime("selected_at")});
    selections.unique = {{QStringLiteral("tree_id"), QStringLiteral("recipe_kind")}};
    selections.write = WriteRule::Custom;
    selections.canWrite = [](const AccessContext &ctx, const Json &row) {
        if (!ctx.caller.isSignedIn() || jsonString(row, "user_id") != ctx.caller.userId) return false;
        // A stored selection keeps its tree (even one since removed); a new tree must be the caller's.
        const TableSpec &spec = *ctx.rows.tables().find(QStringLiteral("orchard_tree_recipe_selections"));
        const std::optional<Json> stored = ctx.rows.find(spec, row);
        if (stored && jsonString(*stored, "tree_id") == jsonString(row, "tree_id")) return true;
        return ownsTree(ctx.rows, ctx.caller.userId, jsonString(row, "tree_id"));
    };
    // The rating wait counts from here, so the moment is the server's, not the caller's.
    selections.stampWrite = [](const Caller &, Json &row) { row["selected_at"] = toStd(timestampNow()); };
    schema.tables.add(std::move(selections));

    TableSpec ratings = syncUserTable("orchard_recipe_ratings", {syncText("recipe_id"), syncNumber("rating"), syncText("recipe_kind"),
                                                                  syncText("tree_id"), syncText("review_text"),
                                                                  {QStringLiteral("used_duration_days"), ColumnType::Integer}});
    ratings.unique = {{QStringLiteral("user_id"), QStringLiteral("recipe_kind"), QStringLiteral("recipe_id")}};
    ratings.write = WriteRule::Nobody;
    schema.tables.add(std::move(ratings));
    schema.procedures.add(QStringLiteral("rate_recipe"), &rateRecipe);
}

/// The recipe tables are dictionary tables that users write too: a draft is its author's alone,
/// published rows are everyone's to read and no one's to change. Publishing is one-way because a
/// published row cannot be written at all; the service keeps the author, the publication time,
/// verification, counts and averages to itself.
/// The read rule of rows users author: published rows, or the caller's own.
std::optional<SqlClause> publishedOrAuthorScope(const QString &table, const Caller &caller) {
    if (!caller.isSignedIn()) return std::nullopt;
    const std::string t = RowStore::sqlName(table);
    return SqlClause{t + ".\"is_published\" = 1 OR " + t + ".\"author_id\" = ?", {toStd(caller.userId)}};
}

/// Rows users author in a table every signed-in user reads from: a draft is its author's alone,
/// published rows are everyone's to read and no one's to change, so publishing is one-way. The
/// service keeps the author, the publication time and `serviceColumns` (verification, counts,
/// averages) to itself, and every user's write raises the table's dictionary version.
void applyAuthoredRowRules(TableSpec &t, std::vector<const char *> serviceColumns) {
    // Keyed with the author, as every table users write: another user's ids can neither collide
    // with nor be confirmed by the caller's own.
    t.key = {QStringLiteral("author_id"), QStringLiteral("id")};
    t.ownerColumn = QStringLiteral("author_id");
    const QString table = t.name;
    auto published = [](const Json &row) { return row.value("is_published", Json()) == Json(true); };
    t.read = ReadRule::Custom;
    t.canRead = [published](const AccessContext &ctx, const Json &row) {
        return ctx.caller.isSignedIn() && (published(row) || jsonString(row, "author_id") == ctx.caller.userId);
    };
    t.readScope = [table](const Caller &caller) { return publishedOrAuthorScope(table, caller); };
    // The stored copy decides, not the row as proposed, so that a draft can be published.
    t.write = WriteRule::Custom;
    t.canWrite = [published, table](const AccessContext &ctx, const Json &row) {
        const TableSpec &spec = *ctx.rows.tables().find(table);
        if (!ctx.caller.isSignedIn() || rowOwner(spec, row) != ctx.caller.userId) return false;
        const std::optional<Json> stored = ctx.rows.find(spec, row);
        if (stored && published(*stored)) return false;
        // Two published rows of one id would break every device's copy of the table; published
        // rows are everyone's to read, so the refusal tells nothing new.
        if (!published(row)) return true;
        const SqlClause sameId{"\"id\" = ? AND \"author_id\" <> ? AND \"is_published\" = 1",
                               {toStd(jsonString(row, "id")), toStd(ctx.caller.userId)}};
        return ctx.rows.count(spec, sameId) == 0;
    };
    serviceColumns.push_back("published_at");
    t.stampWrite = [published, serviceColumns](const Caller &caller, Json &row) {
        for (const char *kept : serviceColumns) row.erase(kept);
        row["author_id"] = caller.userId.isEmpty() ? Json() : Json(toStd(caller.userId));
        // Only an unpublished row is ever written, so publishing is the moment of this write.
        if (published(row)) row["published_at"] = toStd(timestampNow());
    };
    t.afterWrite = [table](RowStore &rows, const Json &, const std::optional<Json> &, std::vector<RowChange> &changes) {
        bumpDictionaryVersion(rows, table, changes);
    };
}

template <typename MakeDictionary>
void registerRecipeTables(const Schema &schema, MakeDictionary dictionary) {
    auto typed = [](const char *name, ColumnType type, ColumnDefault value = ColumnDefault::Null) {
        return ColumnSpec{QString::fromLatin1(name), type, value};
    };
    const std::vector<ColumnSpec> meta{
        {QStringLiteral("author_id"), ColumnType::Uuid, ColumnDefault::CallerId, false}, typed("is_anonymous", ColumnType::Boolean, ColumnDefault::False),
        syncText("description"), syncText("cover_emoji"), syncJson("applicable_species_ids"), syncJson("applicable_cultivar_ids"),
        syncJson("region_codes"), syncText("planting_mode"), typed("version", ColumnType::Integer), syncText("parent_id"),
        typed("is_published", ColumnType::Boolean, ColumnDefault::False), typed("is_verified", ColumnType::Boolean, ColumnDefault::False),
        typed("adoption_count", ColumnType::Integer, ColumnDefault::Zero), syncNumber("rating_avg"),
        typed("rating_count", ColumnType::Integer, ColumnDefault::Zero), syncNumber("completion_rate_avg"), syncTime("published_at")};
    const std::pair<const char *, std::vector<ColumnSpec>> kinds[] = {
        {"orchard_soil_recipes", {syncJson("components"), syncNumber("ph_min"), syncNumber("ph_max"),
                                  typed("drainage_level", ColumnType::Integer), typed("organic_friendly", ColumnType::Boolean)}},
        {"orchard_feeding_recipes", {syncJson("phases"), typed("foliar_spray", ColumnType::Boolean),
                                     typed("organic_friendly", ColumnType::Boolean), typed("total_cycle_days", ColumnType::Integer)}},
        {"orchard_pruning_recipes", {syncJson("seasons"), syncText("target_stage"), syncText("max_intensity")}},
        {"orchard_repot_recipes", {typed("cycle_months", ColumnType::Integer), syncNumber("from_pot_diameter_cm"),
                                   syncNumber("to_pot_diameter_cm"), syncText("default_soil_recipe_id"), syncJson("triggers"),
                                   syncJson("procedure_steps")}},
    };
    for (const auto &[name, own] : kinds) {
        std::vector<ColumnSpec> columns = meta;
        columns.insert(columns.end(), own.begin(), own.end());
        TableSpec t = dictionary(name, "id", columns);
        applyAuthoredRowRules(t, {"is_verified", "adoption_count", "rating_avg", "rating_count", "completion_rate_avg"});
        const QString table = t.name;
        t.afterRemove = [table](RowStore &rows, const Json &removed, std::vector<RowChange> &changes) {
            forgetRemovedRecipe(rows, table, removed, changes);
            bumpDictionaryVersion(rows, table, changes);
        };
        schema.tables.add(std::move(t));
    }
}

// ---- cultivars added by users ------------------------------------------------------------------

constexpr qsizetype kCultivarNameMax = 100;
constexpr qsizetype kCultivarNotesMax = 1000;

/// create_cultivar: a signed-in user adds a cultivar of a known species to the shared dictionary.
/// Users cannot write the table, so what the row says about curation is the server's alone: the
/// id is new, the author is the caller, the cultivar is unverified and never a species' "no
/// specific cultivar" entry. The names are trimmed and bounded, and a name the species already
/// has (Chinese or canonical) is refused, so that the list offers each cultivar once.
std::variant<Json, RestError> createCultivar(const ProcedureContext &ctx, const Json &args) {
    auto refuse = [](int status, const char *code, const QString &message) {
        return RestError{status, QString::fromLatin1(code), message, {}, {}};
    };
    if (!ctx.caller.isSignedIn()) return refuse(401, "42501", QStringLiteral("permission denied for function create_cultivar"));
    auto text = [&](const char *name) { return jsonString(args, name).trimmed(); };
    const QString speciesId = text("p_species_id"), canonical = text("p_canonical_name"), zh = text("p_display_name_zh");
    const QString en = text("p_display_name_en"), notes = text("p_notes");
    if (zh.isEmpty()) return refuse(400, "22023", QStringLiteral("请填写中文名"));
    if (canonical.isEmpty()) return refuse(400, "22023", QStringLiteral("p_canonical_name is required"));
    for (const QString *name : {&zh, &canonical, &en})
        if (name->size() > kCultivarNameMax) return refuse(400, "22001", QStringLiteral("名称不能超过 %1 个字").arg(kCultivarNameMax));
    if (notes.size() > kCultivarNotesMax) return refuse(400, "22001", QStringLiteral("特点简述不能超过 %1 个字").arg(kCultivarNotesMax));

    const TableSpec *species = ctx.rows.tables().find(QStringLiteral("orchard_species"));
    const TableSpec *cultivars = ctx.rows.tables().find(QStringLiteral("orchard_cultivars"));
    WriteTransaction tx(ctx.rows.transactions());
    if (speciesId.isEmpty() || ctx.rows.count(*species, SqlClause{"\"id\" = ?", {toStd(speciesId)}}) == 0)
        return refuse(404, "P0002", QStringLiteral("没有这个种：") + speciesId);
    const SqlClause sameName{"\"species_id\" = ? AND (\"display_name_zh\" = ? OR \"canonical_name\" = ?)",
                             {toStd(speciesId), toStd(zh), toStd(canonical)}};
    if (ctx.rows.count(*cultivars, sameName) > 0) return refuse(409, "23505", QStringLiteral("这个种已有栽培品种「%1」").arg(zh));

    Json row = ctx.rows.withDefaults(*cultivars, Json::object(), ctx.caller);
    row["species_id"] = toStd(speciesId);
    row["canonical_name"] = toStd(canonical);
    row["display_name_zh"] = toStd(zh);
    row["display_name_en"] = en.isEmpty() ? Json() : Json(toStd(en));
    row["aliases"] = Json::array();
    row["notes"] = notes.isEmpty() ? Json() : Json(toStd(notes));
    row["created_by"] = toStd(ctx.caller.userId);
    row["is_verified"] = false;
    row["is_unspecified"] = false;
    std::vector<RowChange> changes;
    const Json stored = ctx.rows.write(*cultivars, row, std::nullopt, false);
    changes.push_back(RowChange{cultivars->name, RowChange::Type::Insert, stored, Json()});
    // Every device's next dictionary pull brings the new cultivar.
    bumpDictionaryVersion(ctx.rows, cultivars->name, changes);
    tx.commit();
    ctx.rows.publish(changes);
    return stored;
}

void registerDictionary(const Schema &schema) {
    // The dictionary is the same for every user: anyone signed in reads it, only the service
    // key writes it (users add cultivars through create_cultivar, never by writing rows).
    auto dictionary = [](const char *name, const char *key, std::vector<ColumnSpec> extra = {}) {
        TableSpec t;
        t.name = QString::fromLatin1(name);
        t.columns = {{QString::fromLatin1(key), ColumnType::Text, ColumnDefault::NewUuid, false}};
        if (QLatin1String(key) != QLatin1String("id")) t.columns.push_back(syncText("id"));
        for (const char *c : {"name", "title", "species_id", "cultivar_id", "pest_id"}) {
            if (QLatin1String(c) != QLatin1String(key)) t.columns.push_back(syncText(c));
        }
        t.columns.push_back(syncJson("data"));
        for (auto &c : extra) t.columns.push_back(std::move(c));
        t.key = {QString::fromLatin1(key)};
        t.timestamps = true;
        t.read = ReadRule::SignedIn;
        t.write = WriteRule::Nobody;
        return t;
    };
    // The species and cultivar records: names, aliases, curation, and the cultivar's facts.
    auto flag = [](const char *name) { return ColumnSpec{QString::fromLatin1(name), ColumnType::Boolean}; };
    const std::vector<ColumnSpec> named{syncText("canonical_name"), syncText("display_name_zh"), syncText("display_name_en"),
                                        syncJson("aliases"),         flag("is_verified"),           syncText("created_by"),
                                        syncText("image_path")};
    std::vector<ColumnSpec> species = named;
    species.push_back(syncText("emoji"));
    std::vector<ColumnSpec> cultivars = named;
    for (ColumnSpec c : {ColumnSpec{QStringLiteral("chill_hours_min"), ColumnType::Integer},
                         ColumnSpec{QStringLiteral("chill_hours_max"), ColumnType::Integer}, syncText("origin_region"),
                         syncJson("ripening_month"), syncText("notes"), flag("is_unspecified")})
        cultivars.push_back(c);
    schema.tables.add(dictionary("orchard_species", "id", species));
    schema.tables.add(dictionary("orchard_cultivars", "id", cultivars));
    for (const char *name : {"orchard_pests", "orchard_species_pests", "orchard_pest_treatments", "orchard_pest_seasonal_alerts",
                             "orchard_protocol_bundles"})
        schema.tables.add(dictionary(name, "id"));
    registerRecipeTables(schema, dictionary);
    schema.tables.add(dictionary("orchard_species_profiles_aggregate", "species_id"));
    schema.tables.add(dictionary("orchard_cultivar_profiles_aggregate", "cultivar_id"));

    TableSpec versions;
    versions.name = QStringLiteral("orchard_dictionary_versions");
    versions.columns = {
        {QStringLiteral("table_name"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("version"), ColumnType::Integer, ColumnDefault::Zero, false},
    };
    versions.key = {QStringLiteral("table_name")};
    versions.timestamps = true;
    versions.read = ReadRule::SignedIn;
    versions.write = WriteRule::Nobody;
    schema.tables.add(std::move(versions));
    schema.procedures.add(QStringLiteral("create_cultivar"), &createCultivar);
}

/// The pest tables' own columns. The dictionary tables stay service-written; a seasonal alert
/// belongs to one user and only that user reads it or dismisses it (through the procedure, which
/// raises the alerts' dictionary version so the user's next pull brings the dismissal).
void registerPestTables(const Schema &schema) {
    auto add = [&](const char *table, std::vector<ColumnSpec> columns) {
        const TableSpec *existing = schema.tables.find(QString::fromLatin1(table));
        if (!existing) return;
        TableSpec t = *existing;
        for (auto &c : columns) t.columns.push_back(std::move(c));
        schema.tables.add(std::move(t));
    };
    auto typed = [](const char *name, ColumnType type) { return ColumnSpec{QString::fromLatin1(name), type}; };
    // A report's date is a bare calendar date; text keeps it one on every round trip.
    add("orchard_pest_reports", {syncText("reported_at"), typed("severity", ColumnType::Integer), syncJson("affected_parts"),
                                 syncJson("photo_ids"), syncText("treatment_id"), syncTime("treatment_started_at"),
                                 syncText("outcome"), syncTime("resolved_at")});
    add("orchard_pests", {syncText("canonical_name"), syncText("display_name_zh"), syncText("display_name_en"), syncText("kind"),
                          syncText("category"), syncText("emoji"), syncJson("aliases"), syncText("symptoms"),
                          syncJson("affected_parts"), syncJson("season_months"), typed("severity_default", ColumnType::Integer),
                          syncJson("reference_photo_urls"), typed("is_verified", ColumnType::Boolean), syncText("created_by")});
    add("orchard_species_pests", {typed("susceptibility", ColumnType::Integer), syncText("notes"),
                                  typed("contributor_count", ColumnType::Integer), typed("is_verified", ColumnType::Boolean)});
    add("orchard_pest_treatments",
        {typed("author_id", ColumnType::Uuid), typed("is_anonymous", ColumnType::Boolean), syncText("description"),
         syncText("cover_emoji"), syncJson("target_pest_ids"), syncJson("applicable_species_ids"), syncJson("applicable_cultivar_ids"),
         syncJson("region_codes"), syncText("planting_mode"), syncText("treatment_mode"), syncText("approach"),
         typed("organic_friendly", ColumnType::Boolean), syncJson("content"), typed("version", ColumnType::Integer),
         syncText("parent_id"), typed("is_published", ColumnType::Boolean), typed("is_verified", ColumnType::Boolean),
         typed("adoption_count", ColumnType::Integer), syncNumber("rating_avg"), typed("rating_count", ColumnType::Integer),
         syncNumber("effectiveness_avg")});

    const QString alertsTable = QString::fromLatin1("orchard_pest_seasonal_alerts");
    if (const TableSpec *existing = schema.tables.find(alertsTable)) {
        TableSpec alerts = *existing;
        for (ColumnSpec c : {typed("user_id", ColumnType::Uuid), syncText("tree_id"), typed("severity", ColumnType::Integer),
                             syncText("reason"), syncJson("recommended_treatment_ids"), syncTime("triggered_at"), syncTime("dismissed_at")})
            alerts.columns.push_back(std::move(c));
        alerts.ownerColumn = QStringLiteral("user_id");
        alerts.read = ReadRule::Owner;
        schema.tables.add(std::move(alerts));
    }

    schema.procedures.add(QStringLiteral("dismiss_pest_alert"), [alertsTable](const ProcedureContext &ctx, const Json &args)
                                                                       -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return RestError{401, QStringLiteral("42501"), QStringLiteral("permission denied for function dismiss_pest_alert"), {}, {}};
        const TableSpec &alerts = *ctx.rows.tables().find(alertsTable);
        // Another user's alert answers as a missing one: the caller learns nothing of it.
        const SqlClause where{"\"id\" = ? AND \"user_id\" = ?", {toStd(jsonString(args, "p_alert_id")), toStd(ctx.caller.userId)}};
        const std::vector<Json> found = ctx.rows.select(alerts, where, {}, 1);
        if (found.empty()) return RestError{404, QStringLiteral("P0002"), QStringLiteral("no such alert"), {}, {}};
        const std::optional<Json> previous(std::in_place, found.front());
        Json row = *previous;
        row["dismissed_at"] = toStd(timestampNow());
        std::vector<RowChange> changes;
        const Json written = ctx.rows.write(alerts, row, previous, false);
        changes.push_back(RowChange{alerts.name, RowChange::Type::Update, written, *previous});
        bumpDictionaryVersion(ctx.rows, alerts.name, changes);
        ctx.rows.publish(changes);
        return Json();
    });
}

/// The membership rows of a project, live or ended. Project ids belong to their owner: two
/// owners may each have a project "x", so a project is its owner and its id.
SqlClause membershipWhere(const QString &ownerId, const QString &projectId) {
    return SqlClause{"\"owner_id\" = ? AND \"project_id\" = ?", {toStd(ownerId), toStd(projectId)}};
}

/// Every user has a sandbox of the same id, and a project without id works in the sandbox: a
/// project of such an id, or of one a file system takes for it (" Default-Sandbox"), is never
/// shared, so no member's sandbox ever meets another user's.
bool isSandboxProjectId(const QString &projectId) {
    const QString folded = projectId.trimmed();
    return folded.isEmpty() || folded.compare(QLatin1String("default-sandbox"), Qt::CaseInsensitive) == 0;
}

/// A membership counts from the moment its invitee accepted the invitation until it ends.
bool isAcceptedMembership(const Json &membership) {
    return !membership.value("accepted_at", Json()).is_null() && membership.value("deleted_at", Json()).is_null();
}

/// Whether the user is a live member of the owner's project (with the write role when `toWrite`).
bool isProjectMember(RowStore &rows, const QString &ownerId, const QString &projectId, const QString &userId,
                     bool toWrite = false) {
    const TableSpec *members = rows.tables().find(QStringLiteral("project_members"));
    if (!members || ownerId.isEmpty() || projectId.isEmpty() || userId.isEmpty()) return false;
    SqlClause where = membershipWhere(ownerId, projectId);
    where.sql += " AND \"user_id\" = ? AND \"deleted_at\" IS NULL AND \"accepted_at\" IS NOT NULL";
    where.args.push_back(toStd(userId));
    if (toWrite) where.sql += " AND \"role\" = 'write'";
    return rows.count(*members, where) > 0;
}

/// The read rule "the caller's own row, or a row of a project the caller is an accepted, live
/// member of" as SQL over `table`: `ownerColumn` names the row's owner and `projectColumn` its
/// project. The first condition narrows the rows to the caller's and their projects' owners'
/// (through the owner index), the second to the projects themselves.
std::optional<SqlClause> ownerOrMemberScope(const QString &table, const char *ownerColumn, const char *projectColumn,
                                            const Caller &caller) {
    if (!caller.isSignedIn()) return std::nullopt;
    const std::string members = RowStore::sqlName(QStringLiteral("project_members"));
    const std::string owner = RowStore::sqlName(table) + "." + quoteIdent(QString::fromLatin1(ownerColumn));
    const std::string project = RowStore::sqlName(table) + "." + quoteIdent(QString::fromLatin1(projectColumn));
    const std::string live = " AND m.\"deleted_at\" IS NULL AND m.\"accepted_at\" IS NOT NULL";
    const std::string me = toStd(caller.userId);
    return SqlClause{owner + " IN (SELECT ? UNION ALL SELECT m.\"owner_id\" FROM " + members + " m WHERE m.\"user_id\" = ?" + live +
                         ") AND (" + owner + " = ? OR EXISTS (SELECT 1 FROM " + members + " m WHERE m.\"owner_id\" = " + owner +
                         " AND m.\"project_id\" = " + project + " AND m.\"user_id\" = ?" + live + "))",
                     {me, me, me, me}};
}

/// The user's membership row of the owner's project, live or ended.
std::optional<Json> membershipOf(RowStore &rows, const QString &ownerId, const QString &projectId, const QString &memberId) {
    const TableSpec *members = rows.tables().find(QStringLiteral("project_members"));
    SqlClause where = membershipWhere(ownerId, projectId);
    where.sql += " AND \"user_id\" = ?";
    where.args.push_back(toStd(memberId));
    auto found = rows.select(*members, where, {}, 1);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::optional<Json> ownedProject(RowStore &rows, const QString &projectId, const QString &ownerId) {
    const TableSpec *projects = rows.tables().find(QStringLiteral("projects"));
    const SqlClause where{"\"id\" = ? AND \"user_id\" = ? AND \"deleted_at\" IS NULL", {toStd(projectId), toStd(ownerId)}};
    auto found = rows.select(*projects, where, {}, 1);
    if (found.empty()) return std::nullopt;
    return found.front();
}

/// The owner of the project `projectId` as the caller knows it: the caller's own project, else
/// the project the caller is a live member of. Empty when neither.
QString projectOwnerFor(RowStore &rows, const QString &projectId, const QString &callerId) {
    if (ownedProject(rows, projectId, callerId)) return callerId;
    const TableSpec *members = rows.tables().find(QStringLiteral("project_members"));
    const SqlClause where{"\"project_id\" = ? AND \"user_id\" = ? AND \"deleted_at\" IS NULL AND \"accepted_at\" IS NOT NULL",
                          {toStd(projectId), toStd(callerId)}};
    auto found = rows.select(*members, where, {}, 1);
    return found.empty() ? QString() : jsonString(found.front(), "owner_id");
}

RestError sharingError(int status, const char *code, const QString &message) {
    return RestError{status, QString::fromLatin1(code), message, {}, {}};
}

/// Writes a membership row from server code (over `previous`, the row as stored, when there is
/// one) and tells realtime subscribers.
void writeMembership(RowStore &rows, const std::optional<Json> &previous, const Json &changes) {
    const TableSpec *members = rows.tables().find(QStringLiteral("project_members"));
    const Caller service{QString(), QStringLiteral("service_role"), QString()};
    Json merged = previous ? *previous : rows.withDefaults(*members, Json::object(), service);
    for (auto it = changes.begin(); it != changes.end(); ++it) merged[it.key()] = it.value();
    if (!previous) {
        // Owner, project and member: unique in the member's rows, as the devices' mirrors need.
        merged["id"] = toStd(jsonString(merged, "owner_id") + u':' + jsonString(merged, "project_id") + u':' +
                             jsonString(merged, "user_id"));
    }
    Json stored = rows.write(*members, std::move(merged), previous, false);
    rows.publish(RowChange{members->name, previous ? RowChange::Type::Update : RowChange::Type::Insert, stored,
                           previous.value_or(Json())});
}

/// Ends a live membership or a waiting invitation; an ended or missing one stays as it is.
void endMembership(RowStore &rows, const std::optional<Json> &membership) {
    if (!membership || !membership->value("deleted_at", Json()).is_null()) return;
    writeMembership(rows, membership, Json{{"deleted_at", toStd(timestampNow())}});
}

/// How long an owner waits after a declined invitation before asking the same user again.
constexpr qint64 kReinviteAfterDeclineSecs = 24 * 3600;

/// Whether the user refused every further invitation of the owner.
bool refusesInvitationsOf(RowStore &rows, const QString &userId, const QString &ownerId) {
    const TableSpec *members = rows.tables().find(QStringLiteral("project_members"));
    const SqlClause where{"\"owner_id\" = ? AND \"user_id\" = ? AND \"refuses_owner\" = 1", {toStd(ownerId), toStd(userId)}};
    return rows.count(*members, where) > 0;
}

/// The caller's invitation to the owner's project that waits for an answer.
std::optional<Json> pendingInvitation(RowStore &rows, const QString &ownerId, const QString &projectId, const QString &callerId) {
    std::optional<Json> row = membershipOf(rows, ownerId, projectId, callerId);
    if (!row || !row->value("deleted_at", Json()).is_null() || !row->value("accepted_at", Json()).is_null()) return std::nullopt;
    return row;
}

void registerProjectSharing(const Schema &schema) {
    // One row per member of a shared project, owned by the member (so the member's own pull
    // brings it) and naming the project's owner. Only the procedures below write it. An
    // invitation is a row the invitee has not accepted yet: only the owner sees it, and it gives
    // the invitee nothing until accepted.
    TableSpec members;
    members.name = QStringLiteral("project_members");
    members.columns = {
        {QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("project_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("owner_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("role"), ColumnType::Text, ColumnDefault::None, false},
        // Null while the invitation waits for the invitee's answer.
        {QStringLiteral("accepted_at"), ColumnType::Timestamp},
        // When the invitee last declined an invitation to this project: the owner asks again
        // only after a while.
        {QStringLiteral("declined_at"), ColumnType::Timestamp},
        // The invitee takes no more invitations from this owner, to any project.
        {QStringLiteral("refuses_owner"), ColumnType::Boolean, ColumnDefault::False, false},
    };
    members.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    members.unique = {{QStringLiteral("owner_id"), QStringLiteral("project_id"), QStringLiteral("user_id")}};
    members.ownerColumn = QStringLiteral("user_id");
    members.synced = true;
    members.read = ReadRule::Custom;
    members.canRead = [](const AccessContext &ctx, const Json &row) {
        if (!ctx.caller.isSignedIn()) return false;
        if (jsonString(row, "owner_id") == ctx.caller.userId) return true;
        return jsonString(row, "user_id") == ctx.caller.userId && !row.value("accepted_at", Json()).is_null();
    };
    members.readScope = [](const Caller &caller) -> std::optional<SqlClause> {
        if (!caller.isSignedIn()) return std::nullopt;
        const std::string t = RowStore::sqlName(QStringLiteral("project_members"));
        return SqlClause{t + ".\"owner_id\" = ? OR (" + t + ".\"user_id\" = ? AND " + t + ".\"accepted_at\" IS NOT NULL)",
                         {toStd(caller.userId), toStd(caller.userId)}};
    };
    members.write = WriteRule::Nobody;
    schema.tables.add(std::move(members));

    // The owner's projects are readable by their members too. A sandbox id names only the
    // user's own sandbox.
    if (const TableSpec *existing = schema.tables.find(QStringLiteral("projects"))) {
        TableSpec projects = *existing;
        projects.check = [](const Json &row) -> std::optional<QString> {
            const QString id = jsonString(row, "id");
            const bool sandboxKind = jsonString(row, "kind") == QLatin1String("sandbox");
            if (isSandboxProjectId(id) && (!sandboxKind || (!id.isEmpty() && id != QLatin1String("default-sandbox"))))
                return QStringLiteral("a sandbox id names only the sandbox, spelt default-sandbox");
            // Devices name the project's folders by its id (an empty id is the sandbox's).
            if (!id.isEmpty())
                if (auto bad = folderIdProblem(QStringLiteral("id"), id)) return bad;
            return std::nullopt;
        };
        projects.read = ReadRule::Custom;
        projects.canRead = [](const AccessContext &ctx, const Json &row) {
            if (!ctx.caller.isSignedIn()) return false;
            return jsonString(row, "user_id") == ctx.caller.userId ||
                   isProjectMember(ctx.rows, jsonString(row, "user_id"), jsonString(row, "id"), ctx.caller.userId);
        };
        projects.readScope = [](const Caller &caller) { return ownerOrMemberScope(QStringLiteral("projects"), "user_id", "id", caller); };
        projects.readScopeTables = {QStringLiteral("project_members")};
        schema.tables.add(std::move(projects));
    }

    // A project's instruction files, kept under the project owner's user id: the owner and the
    // members of that owner's project read them, the owner and its "write" members write them.
    // A row under a user's own id belongs to that user's project of the same id, which no one
    // else reads.
    TableSpec files;
    files.name = QStringLiteral("project_files");
    files.columns = {
        {QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("project_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("path"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("content"), ColumnType::Text, ColumnDefault::None, false},
    };
    files.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    files.ownerColumn = QStringLiteral("user_id");
    files.synced = true;
    files.read = ReadRule::Custom;
    files.canRead = [](const AccessContext &ctx, const Json &row) {
        if (!ctx.caller.isSignedIn()) return false;
        const QString owner = jsonString(row, "user_id");
        return owner == ctx.caller.userId || isProjectMember(ctx.rows, owner, jsonString(row, "project_id"), ctx.caller.userId);
    };
    files.readScope = [](const Caller &caller) {
        return ownerOrMemberScope(QStringLiteral("project_files"), "user_id", "project_id", caller);
    };
    files.readScopeTables = {QStringLiteral("project_members")};
    files.quota = true;
    files.write = WriteRule::Custom;
    // A file's id is its project's id and its path, as devices make it. A member's write keeps
    // to that, judged before any stored row is looked at: writing into one of the owner's
    // projects, a member never meets (and so never learns of) a file of the owner's other ones.
    files.canWrite = [](const AccessContext &ctx, const Json &row) {
        if (!ctx.caller.isSignedIn()) return false;
        const QString owner = jsonString(row, "user_id"), projectId = jsonString(row, "project_id");
        if (owner == ctx.caller.userId) return true;
        return jsonString(row, "id") == projectId + u':' + jsonString(row, "path") &&
               isProjectMember(ctx.rows, owner, projectId, ctx.caller.userId, true);
    };
    // Each device writes the file below the project's folder by these names.
    files.check = [](const Json &row) -> std::optional<QString> {
        if (auto bad = folderIdProblem(QStringLiteral("project_id"), jsonString(row, "project_id"))) return bad;
        return relativePathProblem(QStringLiteral("path"), jsonString(row, "path"));
    };
    schema.tables.add(std::move(files));

    schema.procedures.add(QStringLiteral("invite_project_member"), [](const ProcedureContext &ctx, const Json &args)
                                                                          -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function invite_project_member"));
        const QString projectId = jsonString(args, "p_project_id");
        const QString memberId = jsonString(args, "p_member_id");
        const QString role = jsonString(args, "p_role", QStringLiteral("read"));
        if (role != QLatin1String("read") && role != QLatin1String("write"))
            return sharingError(400, "22023", QStringLiteral("role must be \"read\" or \"write\""));
        // By the id, whatever kind the owner gave the project.
        if (isSandboxProjectId(projectId)) return sharingError(400, "22023", QStringLiteral("a sandbox project cannot be shared"));
        if (!ownedProject(ctx.rows, projectId, ctx.caller.userId))
            return sharingError(403, "42501", QStringLiteral("only the owner of the project may invite"));
        if (memberId.isEmpty() || memberId == ctx.caller.userId)
            return sharingError(400, "22023", QStringLiteral("the member must be another user"));
        const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
        if (!ctx.rows.find(*profiles, Json{{"id", toStd(memberId)}}))
            return sharingError(404, "P0002", QStringLiteral("no such user"));
        // An invitee who declined is asked again only after a while, and one who declined for
        // good not at all.
        if (refusesInvitationsOf(ctx.rows, memberId, ctx.caller.userId))
            return sharingError(403, "42501", QStringLiteral("the user takes no more invitations from you"));
        const std::optional<Json> previous = membershipOf(ctx.rows, ctx.caller.userId, projectId, memberId);
        if (previous && !isAcceptedMembership(*previous)) {
            // Stored times are all UTC in one form: they compare as texts.
            const QString declined = jsonString(*previous, "declined_at");
            if (!declined.isEmpty() &&
                declined > timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() - kReinviteAfterDeclineSecs * 1000))
                return sharingError(400, "P0001", QStringLiteral("the user declined this invitation; it can be sent again a day later"));
        }
        // A live member only gets the new role; anyone else gets an invitation to answer.
        Json changes{{"project_id", toStd(projectId)}, {"owner_id", toStd(ctx.caller.userId)}, {"user_id", toStd(memberId)},
                     {"role", toStd(role)}};
        if (!previous || !isAcceptedMembership(*previous)) {
            changes["deleted_at"] = nullptr;
            changes["accepted_at"] = nullptr;
        }
        writeMembership(ctx.rows, previous, changes);
        return Json();
    });
    // The caller's invitations that wait for an answer, with the project and its owner.
    schema.procedures.add(QStringLiteral("list_project_invitations"), [](const ProcedureContext &ctx, const Json &)
                                                                             -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function list_project_invitations"));
        const TableSpec *members = ctx.rows.tables().find(QStringLiteral("project_members"));
        const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
        const SqlClause waiting{"\"user_id\" = ? AND \"deleted_at\" IS NULL AND \"accepted_at\" IS NULL", {toStd(ctx.caller.userId)}};
        Json out = Json::array();
        for (const Json &m : ctx.rows.select(*members, waiting, "\"created_at\"")) {
            const QString owner = jsonString(m, "owner_id");
            const std::optional<Json> project = ownedProject(ctx.rows, jsonString(m, "project_id"), owner);
            if (!project) continue;  // the project is gone: nothing to join
            const auto profile = ctx.rows.find(*profiles, Json{{"id", toStd(owner)}});
            out.push_back(Json{{"owner_id", toStd(owner)}, {"project_id", m.value("project_id", Json())},
                               {"project_name", project->value("name", Json())}, {"role", m.value("role", Json())},
                               {"owner_display_name", profile ? profile->value("display_name", Json()) : Json()},
                               {"owner_username", profile ? profile->value("username", Json()) : Json()},
                               {"invited_at", m.value("updated_at", Json())}});
        }
        return out;
    });
    schema.procedures.add(QStringLiteral("accept_project_invitation"), [](const ProcedureContext &ctx, const Json &args)
                                                                              -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function accept_project_invitation"));
        const std::optional<Json> invitation =
            pendingInvitation(ctx.rows, jsonString(args, "p_owner_id"), jsonString(args, "p_project_id"), ctx.caller.userId);
        if (!invitation) return sharingError(404, "P0002", QStringLiteral("no such invitation"));
        writeMembership(ctx.rows, invitation, Json{{"accepted_at", toStd(timestampNow())}});
        return Json();
    });
    schema.procedures.add(QStringLiteral("decline_project_invitation"), [](const ProcedureContext &ctx, const Json &args)
                                                                               -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function decline_project_invitation"));
        const std::optional<Json> invitation =
            pendingInvitation(ctx.rows, jsonString(args, "p_owner_id"), jsonString(args, "p_project_id"), ctx.caller.userId);
        if (!invitation) return sharingError(404, "P0002", QStringLiteral("no such invitation"));
        const Json forGood = args.value("p_refuse_owner", Json(false));
        if (!forGood.is_boolean()) return sharingError(400, "22023", QStringLiteral("p_refuse_owner must be true or false"));
        const QString now = timestampNow();
        writeMembership(ctx.rows, invitation, Json{{"deleted_at", toStd(now)}, {"declined_at", toStd(now)},
                                                   {"refuses_owner", forGood.get<bool>()}});
        // Declined for good: the owner's other invitations waiting for this user go with it.
        if (forGood.get<bool>()) {
            const TableSpec *members = ctx.rows.tables().find(QStringLiteral("project_members"));
            const SqlClause waiting{"\"owner_id\" = ? AND \"user_id\" = ? AND \"deleted_at\" IS NULL AND \"accepted_at\" IS NULL",
                                    {toStd(jsonString(*invitation, "owner_id")), toStd(ctx.caller.userId)}};
            for (const Json &other : ctx.rows.select(*members, waiting))
                writeMembership(ctx.rows, std::optional<Json>(other), Json{{"deleted_at", toStd(now)}, {"declined_at", toStd(now)}});
        }
        return Json();
    });
    schema.procedures.add(QStringLiteral("remove_project_member"), [](const ProcedureContext &ctx, const Json &args)
                                                                          -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function remove_project_member"));
        const QString projectId = jsonString(args, "p_project_id");
        if (!ownedProject(ctx.rows, projectId, ctx.caller.userId))
            return sharingError(403, "42501", QStringLiteral("only the owner of the project may remove members"));
        endMembership(ctx.rows, membershipOf(ctx.rows, ctx.caller.userId, projectId, jsonString(args, "p_member_id")));
        return Json();
    });
    // A project is its owner and its id: leaving names both, and ends that one membership
    // (another owner's project of the same id stays joined).
    schema.procedures.add(QStringLiteral("leave_project"), [](const ProcedureContext &ctx, const Json &args)
                                                                  -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function leave_project"));
        const QString owner = jsonString(args, "p_owner_id").toLower();
        if (owner.isEmpty()) return sharingError(400, "22023", QStringLiteral("leaving a project names its owner (p_owner_id)"));
        const std::optional<Json> membership = membershipOf(ctx.rows, owner, jsonString(args, "p_project_id"), ctx.caller.userId);
        if (membership && isAcceptedMembership(*membership)) endMembership(ctx.rows, membership);
        return Json();
    });
    // Another user by the whole user name (for a friend request or an invitation).
    if (!schema.procedures.find(QStringLiteral("search_users_by_query")))
        schema.procedures.add(QStringLiteral("search_users_by_query"), [](const ProcedureContext &ctx, const Json &args)
                                                                              -> std::variant<Json, RestError> {
            if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function search_users_by_query"));
            // Only a whole user name finds its user, so nobody can list the users letter by letter.
            const QString query = jsonString(args, "p_query").trimmed().toLower();
            if (query.isEmpty()) return Json::array();
            const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
            const SqlClause where{"\"id\" <> ? AND \"username\" = ?", {toStd(ctx.caller.userId), toStd(query)}};
            Json out = Json::array();
            for (const Json &p : ctx.rows.select(*profiles, where, "\"username\"", 20))
                out.push_back(Json{{"id", p.value("id", Json())}, {"username", p.value("username", Json())},
                                   {"display_name", p.value("display_name", Json())}, {"avatar_url", p.value("avatar_url", Json())}});
            return out;
        });
    schema.procedures.add(QStringLiteral("list_project_members"), [](const ProcedureContext &ctx, const Json &args)
                                                                         -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function list_project_members"));
        const QString projectId = jsonString(args, "p_project_id");
        const QString owner = projectOwnerFor(ctx.rows, projectId, ctx.caller.userId);
        if (owner.isEmpty()) return sharingError(403, "42501", QStringLiteral("not a member of this project"));
        const TableSpec *members = ctx.rows.tables().find(QStringLiteral("project_members"));
        const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
        SqlClause live = membershipWhere(owner, projectId);
        live.sql += " AND \"deleted_at\" IS NULL AND \"accepted_at\" IS NOT NULL";
        Json out = Json::array();
        for (const Json &m : ctx.rows.select(*members, live)) {
            const auto profile = ctx.rows.find(*profiles, Json{{"id", m.value("user_id", Json())}});
            out.push_back(Json{{"member_id", m.value("user_id", Json())}, {"role", m.value("role", Json())},
                               {"display_name", profile ? profile->value("display_name", Json()) : Json()},
                               {"username", profile ? profile->value("username", Json()) : Json()}});
        }
        return out;
    });
    // The invitations of the caller's own project that wait for an answer: only the owner, who
    // sent them, learns whom they went to.
    schema.procedures.add(QStringLiteral("list_pending_project_members"), [](const ProcedureContext &ctx, const Json &args)
                                                                                 -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function list_pending_project_members"));
        const QString projectId = jsonString(args, "p_project_id");
        if (!ownedProject(ctx.rows, projectId, ctx.caller.userId))
            return sharingError(403, "42501", QStringLiteral("only the owner of the project sees its invitations"));
        const TableSpec *members = ctx.rows.tables().find(QStringLiteral("project_members"));
        const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
        SqlClause waiting = membershipWhere(ctx.caller.userId, projectId);
        waiting.sql += " AND \"deleted_at\" IS NULL AND \"accepted_at\" IS NULL";
        Json out = Json::array();
        for (const Json &m : ctx.rows.select(*members, waiting, "\"created_at\"")) {
            const auto profile = ctx.rows.find(*profiles, Json{{"id", m.value("user_id", Json())}});
            out.push_back(Json{{"member_id", m.value("user_id", Json())}, {"role", m.value("role", Json())},
                               {"display_name", profile ? profile->value("display_name", Json()) : Json()},
                               {"username", profile ? profile->value("username", Json()) : Json()},
                               {"invited_at", m.value("updated_at", Json())}});
        }
        return out;
    });
}


// ---- species care profiles ---------------------------------------------------------------------
// Users keep their own profile values per species and cultivar (submissions) and may share them;
// the shared aggregates are computed here from shared submissions, or seeded by an auxiliary
// model through a generation slot when nobody had contributed. Only the procedures below write
// the aggregates, and every such write raises the table's dictionary version so that devices
// pull it.

/// How long a granted generation slot keeps other devices out; a holder that never seeds nor
/// fails (a closed app) frees it by this.
constexpr qint64 kGenerationSlotMs = 10 * 60 * 1000;

const char *const kProfileNumberFields[] = {"sunlight_hours_min", "sunlight_hours_max", "light_intensity_stars", "watering_stars"};

/// One kind of profile target: its aggregate table, submission table, id column and the
/// dictionary table that holds the targets.
struct ProfileTarget {
    QString aggregates;
    QString submissions;
    QString idColumn;
    QString dictionary;
    QString id;

    QString slotKey() const { return idColumn.chopped(3) + u':' + id; }  // "species:<id>", "cultivar:<id>"
};

ProfileTarget speciesTarget(const QString &id) {
    return {QStringLiteral("orchard_species_profiles_aggregate"), QStringLiteral("orchard_user_species_submissions"),
            QStringLiteral("species_id"), QStringLiteral("orchard_species"), id};
}
ProfileTarget cultivarTarget(const QString &id) {
    return {QStringLiteral("orchard_cultivar_profiles_aggregate"), QStringLiteral("orchard_user_cultivar_submissions"),
            QStringLiteral("cultivar_id"), QStringLiteral("orchard_cultivars"), id};
}

/// Aggregates are kept only for the species and cultivars of the dictionary.
bool knownTarget(RowStore &rows, const ProfileTarget &target) {
    const TableSpec *dictionary = rows.tables().find(target.dictionary);
    return dictionary && rows.count(*dictionary, SqlClause{"\"id\" = ?", {toStd(target.id)}}) > 0;
}

/// The ranges of the profile values, which the profile editor and the generator's prompt keep
/// within: hours of direct sunlight in a day, stars (the editor's slider starts at half a star),
/// a tip of one sentence (the editor takes 100 characters) and the ages in years at which the
/// four growth stages begin.
constexpr qsizetype kMaxCareTipsChars = 200;
constexpr size_t kMaxStageThresholds = 4;
constexpr double kMaxStageYears = 1000;

/// Why a row's profile values are not fit to show anyone, or nothing when they are.
std::optional<QString> profileValuesProblem(const Json &row) {
    const struct {
        const char *field;
        double min, max;
    } ranges[] = {{"sunlight_hours_min", 0, 24}, {"sunlight_hours_max", 0, 24}, {"light_intensity_stars", 0.5, 5}, {"watering_stars", 0.5, 5}};
    for (const auto &[field, min, max] : ranges) {
        const Json v = row.value(field, Json());
        if (!v.is_null() && !(v.is_number() && v.get<double>() >= min && v.get<double>() <= max))
            return QStringLiteral("%1 must lie between %2 and %3").arg(QLatin1String(field)).arg(min).arg(max);
    }
    const Json tips = row.value("care_tips", Json());
    if (!tips.is_null() && !(tips.is_string() && fromStd(tips.get<std::string>()).toUcs4().size() <= kMaxCareTipsChars))
        return QStringLiteral("care_tips must be a text of at most %1 characters").arg(kMaxCareTipsChars);
    const Json thresholds = row.value("stage_thresholds", Json());
    auto age = [](const Json &t) { return t.is_number() && t.get<double>() >= 0 && t.get<double>() <= kMaxStageYears; };
    if (!thresholds.is_null() && !(thresholds.is_array() && thresholds.size() <= kMaxStageThresholds &&
                                   std::all_of(thresholds.begin(), thresholds.end(), age)))
        return QStringLiteral("stage_thresholds must be at most %1 ages between 0 and %2 years").arg(kMaxStageThresholds).arg(kMaxStageYears);
    return std::nullopt;
}

std::vector<ColumnSpec> profileFieldColumns() {
    return {syncNumber("sunlight_hours_min"), syncNumber("sunlight_hours_max"), syncNumber("light_intensity_stars"),
            syncNumber("watering_stars"), syncText("care_tips"), syncJson("stage_thresholds")};
}

bool aggregateHasValues(const Json &row) {
    for (const char *f : kProfileNumberFields)
        if (!row.value(f, Json()).is_null()) return true;
    return !row.value("care_tips", Json()).is_null() || !row.value("stage_thresholds", Json()).is_null();
}

qint64 sampleCount(const Json &row) {
    const Json v = row.value("sample_count", Json());
    return v.is_number() ? v.get<qint64>() : 0;
}

/// Writes a row from server code over the stored one and collects the change.
void writeAsService(RowStore &rows, const TableSpec &table, const Json &changes, std::vector<RowChange> &out) {
    const std::optional<Json> previous = rows.find(table, changes);
    const Caller service{QString(), QStringLiteral("service_role"), QString()};
    Json merged = previous ? *previous : rows.withDefaults(table, Json::object(), service);
    for (auto it = changes.begin(); it != changes.end(); ++it) merged[it.key()] = it.value();
    const Json stored = rows.write(table, merged, previous, false);
    out.push_back(RowChange{table.name, previous ? RowChange::Type::Update : RowChange::Type::Insert, stored, previous.value_or(Json())});
}

void commitAndPublish(RowStore &rows, WriteTransaction &tx, const std::vector<RowChange> &changes) {
    tx.commit();
    rows.publish(changes);
}

/// The aggregate from every live shared submission of the target: weighted means of the
/// numbers (thresholds position by position), the care tip of the latest share. Fields nobody
/// shared keep an AI seed's value, which makes the row "mixed".
void recomputeAggregate(RowStore &rows, const ProfileTarget &target, std::vector<RowChange> &changes) {
    const TableSpec *submissions = rows.tables().find(target.submissions);
    const TableSpec *aggregates = rows.tables().find(target.aggregates);
    const SqlClause where{"\"" + target.idColumn.toStdString() + "\" = ? AND \"is_shared\" = 1 AND \"deleted_at\" IS NULL",
                          {toStd(target.id)}};
    const std::vector<Json> shared = rows.select(*submissions, where, "\"shared_at\", \"id\"");
    const std::optional<Json> stored = rows.find(*aggregates, Json{{target.idColumn.toStdString(), toStd(target.id)}});
    Json row{{target.idColumn.toStdString(), toStd(target.id)}, {"sample_count", qint64(shared.size())}};
    bool keptSeed = false;
    auto keepSeed = [&](const char *field) {
        const Json seeded = stored ? stored->value(field, Json()) : Json();
        row[field] = seeded;
        if (!seeded.is_null()) keptSeed = true;
    };
    auto weightOf = [](const Json &s) {
        const Json w = s.value("weight", Json());
        return w.is_number() ? w.get<double>() : 1.0;
    };
    for (const char *field : kProfileNumberFields) {
        double sum = 0, weights = 0;
        for (const Json &s : shared) {
            const Json v = s.value(field, Json());
            if (!v.is_number()) continue;
            sum += v.get<double>() * weightOf(s);
            weights += weightOf(s);
        }
        if (weights > 0) row[field] = sum / weights;
        else keepSeed(field);
    }
    Json tips;
    for (const Json &s : shared)
        if (s.value("care_tips", Json()).is_string()) tips = s["care_tips"];
    if (!tips.is_null()) row["care_tips"] = tips;
    else keepSeed("care_tips");
    std::vector<double> sums, weights;
    for (const Json &s : shared) {
        const Json list = s.value("stage_thresholds", Json());
        if (!list.is_array()) continue;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_number()) continue;
            if (sums.size() <= i) sums.resize(i + 1, 0), weights.resize(i + 1, 0);
            sums[i] += list[i].get<double>() * weightOf(s);
            weights[i] += weightOf(s);
        }
    }
    if (!sums.empty()) {
        Json means = Json::array();
        for (size_t i = 0; i < sums.size(); ++i)
            if (weights[i] > 0) means.push_back(sums[i] / weights[i]);
        row["stage_thresholds"] = means;
    } else {
        keepSeed("stage_thresholds");
    }
    row["source"] = shared.empty() ? (stored ? stored->value("source", Json("ai")) : Json("ai")) : Json(keptSeed ? "mixed" : "community");
    writeAsService(rows, *aggregates, row, changes);
    bumpDictionaryVersion(rows, target.aggregates, changes);
}

/// The caller's running slot of the target, when the caller holds it.
std::optional<Json> heldSlot(RowStore &rows, const ProfileTarget &target, const QString &caller) {
    const TableSpec *slotTable = rows.tables().find(QStringLiteral("orchard_ai_generation_slots"));
    const std::optional<Json> slot = rows.find(*slotTable, Json{{"target", toStd(target.slotKey())}});
    if (!slot || jsonString(*slot, "holder_id") != caller || jsonString(*slot, "status") != QLatin1String("running")) return std::nullopt;
    return slot;
}

bool slotExpired(const Json &slot) {
    const QDateTime granted = QDateTime::fromString(jsonString(slot, "granted_at"), Qt::ISODateWithMs);
    return !granted.isValid() || granted.msecsTo(QDateTime::currentDateTimeUtc()) > kGenerationSlotMs;
}

/// The one target named by a species id or a cultivar id (exactly one of them).
std::variant<ProfileTarget, RestError> namedTarget(const Json &args) {
    const QString species = jsonString(args, "p_species_id"), cultivar = jsonString(args, "p_cultivar_id");
    if (species.isEmpty() == cultivar.isEmpty())
        return sharingError(400, "22023", QStringLiteral("name either a species or a cultivar"));
    return species.isEmpty() ? cultivarTarget(cultivar) : speciesTarget(species);
}

bool isPromptHash(const QString &hash) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(hash).hasMatch();
}

/// The seed procedures' profile arguments as aggregate columns; an argument of the wrong kind
/// is refused.
std::variant<Json, RestError> seedValues(const Json &args) {
    Json values = Json::object();
    const std::pair<const char *, const char *> numbers[] = {{"p_sunlight_hours_min", "sunlight_hours_min"},
                                                             {"p_sunlight_hours_max", "sunlight_hours_max"},
                                                             {"p_light_stars", "light_intensity_stars"},
                                                             {"p_watering_stars", "watering_stars"}};
    for (const auto &[argument, column] : numbers) {
        const Json v = args.value(argument, Json());
        if (!v.is_null() && !v.is_number())
            return sharingError(400, "22023", QStringLiteral("%1 must be a number").arg(QLatin1String(argument)));
        values[column] = v;
    }
    const Json tips = args.value("p_care_tips", Json());
    if (!tips.is_null() && !tips.is_string()) return sharingError(400, "22023", QStringLiteral("p_care_tips must be a text"));
    values["care_tips"] = tips;
    const Json thresholds = args.value("p_stage_thresholds", Json());
    if (!thresholds.is_null()) {
        if (!thresholds.is_array()) return sharingError(400, "22023", QStringLiteral("p_stage_thresholds must be a list of numbers"));
        for (const Json &t : thresholds)
            if (!t.is_number()) return sharingError(400, "22023", QStringLiteral("p_stage_thresholds must be a list of numbers"));
    }
    values["stage_thresholds"] = thresholds;
    if (const std::optional<QString> problem = profileValuesProblem(values)) return sharingError(400, "23514", *problem);
    return values;
}

ProcedureHandler shareSubmission(ProfileTarget (*target)(const QString &), const char *procedure) {
    return [target, procedure](const ProcedureContext &ctx, const Json &args) -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function %1").arg(QLatin1String(procedure)));
        const ProfileTarget kind = target(QString());
        const TableSpec *submissions = ctx.rows.tables().find(kind.submissions);
        // Only the caller's own, live submission: another user's id answers as no submission.
        const SqlClause where{"\"id\" = ? AND \"user_id\" = ? AND \"deleted_at\" IS NULL",
                              {toStd(jsonString(args, "p_submission_id")), toStd(ctx.caller.userId)}};
        const std::vector<Json> found = ctx.rows.select(*submissions, where, {}, 1);
        if (found.empty()) return sharingError(404, "P0002", QStringLiteral("no such submission"));
        const QString targetId = jsonString(found.front(), kind.idColumn.toUtf8().constData());
        if (targetId.isEmpty()) return sharingError(400, "22023", QStringLiteral("the submission names no %1").arg(kind.idColumn));
        std::vector<RowChange> changes;
        WriteTransaction tx(ctx.rows.transactions());
        Json shared = found.front();
        shared["is_shared"] = true;
        if (shared.value("shared_at", Json()).is_null()) shared["shared_at"] = toStd(timestampNow());
        const Json stored = ctx.rows.write(*submissions, shared, std::optional<Json>(found.front()), false);
        changes.push_back(RowChange{submissions->name, RowChange::Type::Update, stored, found.front()});
        recomputeAggregate(ctx.rows, target(targetId), changes);
        commitAndPublish(ctx.rows, tx, changes);
        return Json();
    };
}

ProcedureHandler seedAggregate(ProfileTarget (*target)(const QString &), const char *idArgument, const char *procedure) {
    return [target, idArgument, procedure](const ProcedureContext &ctx, const Json &args) -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function %1").arg(QLatin1String(procedure)));
        const QString id = jsonString(args, idArgument);
        if (id.isEmpty()) return sharingError(400, "22023", QStringLiteral("%1 is required").arg(QLatin1String(idArgument)));
        const ProfileTarget t = target(id);
        if (!knownTarget(ctx.rows, t)) return sharingError(404, "P0002", QStringLiteral("the dictionary has no %1").arg(t.slotKey()));
        auto values = seedValues(args);
        if (auto *e = std::get_if<RestError>(&values)) return *e;
        // Only the device that reserved the slot, with the prompt it reserved it for.
        const std::optional<Json> slot = heldSlot(ctx.rows, t, ctx.caller.userId);
        if (!slot || jsonString(*slot, "prompt_hash") != jsonString(args, "p_prompt_hash"))
            return sharingError(403, "42501", QStringLiteral("no generation slot is held for this target"));
        const TableSpec *aggregates = ctx.rows.tables().find(t.aggregates);
        const TableSpec *slotTable = ctx.rows.tables().find(QStringLiteral("orchard_ai_generation_slots"));
        std::vector<RowChange> changes;
        WriteTransaction tx(ctx.rows.transactions());
        const std::optional<Json> stored = ctx.rows.find(*aggregates, Json{{t.idColumn.toStdString(), toStd(id)}});
        Json row = std::get<Json>(values);
        row[t.idColumn.toStdString()] = toStd(id);
        // The holder's device wrote this answer: the numbers keep to their ranges, but a text from
        // one client is not what every other user reads as the model's word. No seed writes the
        // shared care text (a community one stays, below).
        row["care_tips"] = nullptr;
        // Community values stay; the seed only fills what nobody contributed.
        const bool community = stored && sampleCount(*stored) > 0;
        if (community) {
            for (auto it = row.begin(); it != row.end(); ++it)
                if (!stored->value(it.key(), Json()).is_null()) it.value() = (*stored)[it.key()];
        }
        row["sample_count"] = community ? sampleCount(*stored) : 0;
        row["source"] = community ? "mixed" : "ai";
        row["ai_generated_at"] = toStd(timestampNow());
        row["ai_model"] = args.value("p_model", Json());
        writeAsService(ctx.rows, *aggregates, row, changes);
        writeAsService(ctx.rows, *slotTable, Json{{"target", toStd(t.slotKey())}, {"status", "done"}}, changes);
        bumpDictionaryVersion(ctx.rows, t.aggregates, changes);
        commitAndPublish(ctx.rows, tx, changes);
        return Json();
    };
}

void registerSpeciesProfiles(const Schema &schema) {
    // Submissions: one per user and target. Sharing and weighting are the procedures' alone.
    for (const auto &[table, idColumn] : {std::pair{"orchard_user_species_submissions", "species_id"},
                                          std::pair{"orchard_user_cultivar_submissions", "cultivar_id"}}) {
        std::vector<ColumnSpec> columns{syncText(idColumn)};
        for (ColumnSpec c : profileFieldColumns()) columns.push_back(c);
        columns.push_back({QStringLiteral("is_shared"), ColumnType::Boolean, ColumnDefault::False});
        columns.push_back(syncTime("shared_at"));
        columns.push_back(syncNumber("weight"));
        TableSpec t = syncUserTable(table, columns);
        t.unique = {{QStringLiteral("user_id"), QString::fromLatin1(idColumn)}};
        t.check = profileValuesProblem;
        t.stampWrite = [](const Caller &, Json &row) {
            for (const char *kept : {"is_shared", "shared_at", "weight"}) row.erase(kept);
        };
        schema.tables.add(std::move(t));
    }
    // Aggregates: the dictionary tables as registered, with their profile columns.
    for (const char *name : {"orchard_species_profiles_aggregate", "orchard_cultivar_profiles_aggregate"}) {
        TableSpec t = *schema.tables.find(QString::fromLatin1(name));
        for (ColumnSpec c : profileFieldColumns()) t.columns.push_back(c);
        t.columns.push_back({QStringLiteral("sample_count"), ColumnType::Integer, ColumnDefault::Zero});
        t.columns.push_back(syncText("source"));
        t.columns.push_back(syncTime("ai_generated_at"));
        t.columns.push_back(syncText("ai_model"));
        schema.tables.add(std::move(t));
    }
    // One generation slot per target ("species:<id>", "cultivar:<id>"); nobody reads it.
    TableSpec slotTable;
    slotTable.name = QStringLiteral("orchard_ai_generation_slots");
    slotTable.columns = {
        {QStringLiteral("target"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("holder_id"), ColumnType::Uuid},
        syncText("model"),
        syncText("prompt_hash"),
        syncText("status"),
        syncTime("granted_at"),
    };
    slotTable.key = {QStringLiteral("target")};
    slotTable.read = ReadRule::Nobody;
    slotTable.write = WriteRule::Nobody;
    schema.tables.add(std::move(slotTable));

    schema.procedures.add(QStringLiteral("share_species_submission"), shareSubmission(&speciesTarget, "share_species_submission"));
    schema.procedures.add(QStringLiteral("share_cultivar_submission"), shareSubmission(&cultivarTarget, "share_cultivar_submission"));
    schema.procedures.add(QStringLiteral("request_ai_species_generation"), [](const ProcedureContext &ctx, const Json &args)
                                                                                  -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function request_ai_species_generation"));
        auto named = namedTarget(args);
        if (auto *e = std::get_if<RestError>(&named)) return *e;
        const ProfileTarget t = std::get<ProfileTarget>(named);
        if (!isPromptHash(jsonString(args, "p_prompt_hash")))
            return sharingError(400, "22023", QStringLiteral("p_prompt_hash must be 64 lower-case hexadecimal digits"));
        if (!knownTarget(ctx.rows, t)) return sharingError(404, "P0002", QStringLiteral("the dictionary has no %1").arg(t.slotKey()));
        // Nothing to generate once the target has values or contributions.
        const TableSpec *aggregates = ctx.rows.tables().find(t.aggregates);
        const std::optional<Json> aggregate = ctx.rows.find(*aggregates, Json{{t.idColumn.toStdString(), toStd(t.id)}});
        if (aggregate && (aggregateHasValues(*aggregate) || sampleCount(*aggregate) > 0)) return Json(false);
        const TableSpec *slotTable = ctx.rows.tables().find(QStringLiteral("orchard_ai_generation_slots"));
        WriteTransaction tx(ctx.rows.transactions());
        const std::optional<Json> slot = ctx.rows.find(*slotTable, Json{{"target", toStd(t.slotKey())}});
        if (slot && !slotExpired(*slot)) return Json(false);
        std::vector<RowChange> changes;
        writeAsService(ctx.rows, *slotTable,
                       Json{{"target", toStd(t.slotKey())}, {"holder_id", toStd(ctx.caller.userId)}, {"model", args.value("p_model", Json())},
                            {"prompt_hash", toStd(jsonString(args, "p_prompt_hash"))}, {"status", "running"},
                            {"granted_at", toStd(timestampNow())}},
                       changes);
        commitAndPublish(ctx.rows, tx, changes);
        return Json(true);
    });
    schema.procedures.add(QStringLiteral("mark_ai_generation_failed"), [](const ProcedureContext &ctx, const Json &args)
                                                                              -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return sharingError(401, "42501", QStringLiteral("permission denied for function mark_ai_generation_failed"));
        std::vector<ProfileTarget> targets;
        if (const QString s = jsonString(args, "p_species_id"); !s.isEmpty()) targets.push_back(speciesTarget(s));
        if (const QString c = jsonString(args, "p_cultivar_id"); !c.isEmpty()) targets.push_back(cultivarTarget(c));
        const TableSpec *slotTable = ctx.rows.tables().find(QStringLiteral("orchard_ai_generation_slots"));
        std::vector<RowChange> changes;
        WriteTransaction tx(ctx.rows.transactions());
        for (const ProfileTarget &t : targets) {
            // Only a granted slot's holder may say the generation failed: a device that merely
            // lacks a model, or was refused the slot, must not blank the profile for everyone.
            if (!heldSlot(ctx.rows, t, ctx.caller.userId)) continue;
            writeAsService(ctx.rows, *slotTable, Json{{"target", toStd(t.slotKey())}, {"status", "failed"}}, changes);
            const TableSpec *aggregates = ctx.rows.tables().find(t.aggregates);
            const std::optional<Json> stored = ctx.rows.find(*aggregates, Json{{t.idColumn.toStdString(), toStd(t.id)}});
            if (stored && (aggregateHasValues(*stored) || sampleCount(*stored) > 0)) continue;
            writeAsService(ctx.rows, *aggregates, Json{{t.idColumn.toStdString(), toStd(t.id)}, {"sample_count", 0}, {"source", "ai"}}, changes);
            bumpDictionaryVersion(ctx.rows, t.aggregates, changes);
        }
        commitAndPublish(ctx.rows, tx, changes);
        return Json();
    });
    schema.procedures.add(QStringLiteral("seed_ai_species_aggregate"),
                             seedAggregate(&speciesTarget, "p_species_id", "seed_ai_species_aggregate"));
    schema.procedures.add(QStringLiteral("seed_ai_cultivar_aggregate"),
                             seedAggregate(&cultivarTarget, "p_cultivar_id", "seed_ai_cultivar_aggregate"));
}
// ---- protocol bundles and their adoptions ------------------------------------------------------

const QString kAdoptionsTable = QStringLiteral("orchard_tree_protocol_bundle_adoptions");

/// How many trees have followed the bundle: adopting it again for a tree, or a row a user wrote
/// into the table for a tree that is not theirs, adds none.
qint64 adoptingTrees(RowStore &rows, const QString &bundleId) {
    const TableSpec &adoptions = *rows.tables().find(kAdoptionsTable);
    std::set<std::pair<QString, QString>> trees;
    for (const Json &a : rows.select(adoptions, SqlClause{"\"bundle_id\" = ? AND \"deleted_at\" IS NULL", {toStd(bundleId)}})) {
        const QString user = jsonString(a, "user_id"), tree = jsonString(a, "tree_id");
        if (ownsTree(rows, user, tree)) trees.insert({user, tree});
    }
    return qint64(trees.size());
}

RestError procedureError(int status, const char *code, const QString &message) {
    return RestError{status, QString::fromLatin1(code), message, {}, {}};
}

/// Writes a row from server code over `previous` (the stored row, when there is one) and keeps
/// the change for the realtime subscribers.
Json writeAsService(RowStore &rows, const TableSpec &table, const std::optional<Json> &previous, const Json &changes,
                    std::vector<RowChange> &published) {
    const Caller service{QString(), QStringLiteral("service_role"), QString()};
    Json row = previous ? *previous : rows.withDefaults(table, Json::object(), service);
    for (auto it = changes.begin(); it != changes.end(); ++it) row[it.key()] = it.value();
    Json stored = rows.write(table, row, previous, false);
    published.push_back(RowChange{table.name, previous ? RowChange::Type::Update : RowChange::Type::Insert, stored, previous.value_or(Json())});
    return stored;
}

/// The recipe the tree follows for a kind after an adoption: the bundle author's own recipe when
/// the caller is its author, otherwise a private draft copy in the caller's library.
std::optional<QString> adoptedRecipe(RowStore &rows, const char *kind, const Json &bundle, const QString &caller,
                                     std::vector<RowChange> &changes) {
    const QString sourceId = jsonString(bundle, (std::string(kind) + "_recipe_id").c_str());
    if (sourceId.isEmpty()) return std::nullopt;
    const QString table = QStringLiteral("orchard_%1_recipes").arg(QLatin1String(kind));
    const TableSpec &recipes = *rows.tables().find(table);
    const QString author = jsonString(bundle, "author_id");
    // A recipe deleted since leaves its kind without a recipe to follow.
    const std::optional<Json> source = rows.find(recipes, Json{{"author_id", toStd(author)}, {"id", toStd(sourceId)}});
    if (!source) return std::nullopt;
    if (author == caller) return sourceId;
    Json copy = *source;
    for (const char *stamp : {"created_at", "updated_at"}) copy.erase(stamp);
    const QString copyId = newUuid();
    copy.update(Json{{"id", toStd(copyId)}, {"author_id", toStd(caller)}, {"parent_id", toStd(sourceId)}, {"version", 1},
                     {"is_published", false}, {"published_at", nullptr}, {"is_verified", false}, {"adoption_count", 0},
                     {"rating_avg", nullptr}, {"rating_count", 0}, {"completion_rate_avg", nullptr}});
    writeAsService(rows, recipes, std::nullopt, copy, changes);
    bumpDictionaryVersion(rows, table, changes);
    return copyId;
}

/// Selects the recipe for the tree's kind: the tree's one selection of that kind is overwritten
/// in place (a removed one comes back), or made.
void selectForTree(RowStore &rows, const QString &caller, const QString &treeId, const char *kind, const QString &recipeId,
                   const QString &now, std::vector<RowChange> &changes) {
    const TableSpec &selections = *rows.tables().find(QStringLiteral("orchard_tree_recipe_selections"));
    const SqlClause where{"\"user_id\" = ? AND \"tree_id\" = ? AND \"recipe_kind\" = ?", {toStd(caller), toStd(treeId), std::string(kind)}};
    const std::vector<Json> existing = rows.select(selections, where, {}, 1);
    const Json change{{"user_id", toStd(caller)}, {"tree_id", toStd(treeId)},   {"recipe_kind", kind},
                      {"recipe_id", toStd(recipeId)}, {"selected_at", toStd(now)}, {"deleted_at", nullptr}};
    writeAsService(rows, selections, existing.empty() ? std::nullopt : std::optional(existing.front()), change, changes);
}

void registerProtocolBundles(const Schema &schema) {
    auto typed = [](const char *name, ColumnType type, ColumnDefault value = ColumnDefault::Null) {
        return ColumnSpec{QString::fromLatin1(name), type, value};
    };
    // The dictionary's stand-in table becomes the bundles users author.
    TableSpec bundles = *schema.tables.find(QStringLiteral("orchard_protocol_bundles"));
    for (ColumnSpec c : {ColumnSpec{QStringLiteral("author_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
                         typed("is_anonymous", ColumnType::Boolean, ColumnDefault::False), typed("version", ColumnType::Integer),
                         syncText("parent_id"), syncText("description"), syncText("cover_emoji"), syncJson("applicable_species_ids"),
                         syncJson("applicable_cultivar_ids"), syncJson("region_codes"), syncText("planting_mode"),
                         syncText("soil_recipe_id"), syncText("feeding_recipe_id"), syncText("pruning_recipe_id"),
                         syncText("repot_recipe_id"), typed("is_published", ColumnType::Boolean, ColumnDefault::False),
                         typed("is_verified", ColumnType::Boolean, ColumnDefault::False), syncTime("published_at"),
                         syncText("ai_source_model_id"), typed("adoption_count", ColumnType::Integer, ColumnDefault::Zero),
                         typed("favorite_count", ColumnType::Integer, ColumnDefault::Zero),
                         typed("rating_count", ColumnType::Integer, ColumnDefault::Zero), syncNumber("rating_avg")})
        bundles.columns.push_back(std::move(c));
    applyAuthoredRowRules(bundles, {"is_verified", "adoption_count", "favorite_count", "rating_count", "rating_avg"});
    schema.tables.add(std::move(bundles));

    // What an adoption records, and the columns of the selections it makes.
    auto extend = [&schema](const char *name, std::vector<ColumnSpec> columns) {
        TableSpec t = *schema.tables.find(QString::fromLatin1(name));
        for (ColumnSpec &c : columns)
            if (!t.hasColumn(c.name)) t.columns.push_back(std::move(c));
        schema.tables.add(std::move(t));
    };
    extend("orchard_tree_protocol_bundle_adoptions",
           {typed("bundle_version", ColumnType::Integer), syncTime("adopted_at"), syncTime("detached_at")});
    extend("orchard_tree_recipe_selections", {syncText("recipe_kind"), syncTime("selected_at")});

    // The caller's tree follows the bundle: each of its recipes is selected for the tree (a
    // private copy when another user wrote it), an earlier adoption of the tree ends, and the
    // bundle counts the trees that adopted it. Only the caller's own trees, and bundles it may read.
    schema.procedures.add(QStringLiteral("adopt_protocol_bundle"), [](const ProcedureContext &ctx, const Json &args)
                                                                          -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn())
            return procedureError(401, "42501", QStringLiteral("permission denied for function adopt_protocol_bundle"));
        const QString caller = ctx.caller.userId;
        const QString treeId = jsonString(args, "p_tree_id");
        const QString bundleId = jsonString(args, "p_bundle_id");
        RowStore &rows = ctx.rows;
        const TableSpec &trees = *rows.tables().find(QStringLiteral("orchard_trees"));
        if (rows.count(trees, SqlClause{"\"user_id\" = ? AND \"id\" = ? AND \"deleted_at\" IS NULL", {toStd(caller), toStd(treeId)}}) == 0)
            return procedureError(404, "P0002", QStringLiteral("tree not found"));
        // The caller's own bundle of that id first, else the published one.
        const TableSpec &bundles = *rows.tables().find(QStringLiteral("orchard_protocol_bundles"));
        std::vector<Json> found =
            rows.select(bundles, SqlClause{"\"id\" = ? AND (\"author_id\" = ? OR \"is_published\" = 1)", {toStd(bundleId), toStd(caller)}});
        if (found.empty()) return procedureError(404, "P0002", QStringLiteral("bundle not found"));
        std::stable_partition(found.begin(), found.end(), [&caller](const Json &b) { return jsonString(b, "author_id") == caller; });
        const Json bundle = found.front();
        const Json version = bundle.value("version", Json());
        const qint64 bundleVersion = version.is_number() ? version.get<qint64>() : 1;
        // The tree follows this version of the bundle already: adopting it again changes nothing
        // (and makes no more copies of its recipes).
        const TableSpec &adoptions = *rows.tables().find(kAdoptionsTable);
        rows.prepare(adoptions);
        const std::vector<Json> standing = rows.select(
            adoptions, SqlClause{"\"user_id\" = ? AND \"tree_id\" = ? AND \"bundle_id\" = ? AND \"bundle_version\" = ? AND "
                                 "\"detached_at\" IS NULL AND \"deleted_at\" IS NULL",
                                 {toStd(caller), toStd(treeId), toStd(bundleId), bundleVersion}},
            {}, 1);
        if (!standing.empty()) return standing.front().value("id", Json());

        const QStringList tables{QStringLiteral("orchard_soil_recipes"), QStringLiteral("orchard_feeding_recipes"),
                                 QStringLiteral("orchard_pruning_recipes"), QStringLiteral("orchard_repot_recipes"),
                                 QStringLiteral("orchard_tree_recipe_selections"), kAdoptionsTable, bundles.name,
                                 QStringLiteral("orchard_dictionary_versions")};
        for (const QString &name : tables) rows.prepare(*rows.tables().find(name));
        const QString now = timestampNow();
        std::vector<RowChange> changes;
        WriteTransaction tx(rows.transactions());
        for (const char *kind : {"soil", "feeding", "pruning", "repot"})
            if (const std::optional<QString> recipeId = adoptedRecipe(rows, kind, bundle, caller, changes))
                selectForTree(rows, caller, treeId, kind, *recipeId, now, changes);
        for (const Json &earlier : rows.select(adoptions, SqlClause{"\"user_id\" = ? AND \"tree_id\" = ? AND \"detached_at\" IS NULL",
                                                                    {toStd(caller), toStd(treeId)}}))
            writeAsService(rows, adoptions, std::optional<Json>(earlier), Json{{"detached_at", toStd(now)}}, changes);
        const Json adoption = writeAsService(rows, adoptions, std::nullopt,
                                             Json{{"user_id", toStd(caller)}, {"tree_id", toStd(treeId)}, {"bundle_id", toStd(bundleId)},
                                                  {"bundle_version", bundleVersion},
                                                  {"adopted_at", toStd(now)}},
                                             changes);
        writeAsService(rows, bundles, std::optional<Json>(bundle), Json{{"adoption_count", adoptingTrees(rows, bundleId)}}, changes);
        bumpDictionaryVersion(rows, bundles.name, changes);
        tx.commit();
        rows.publish(changes);
        return adoption.value("id", Json());
    });
}

}  // namespace

void registerSyncTables(const Schema &schema) {
    registerUserTables(schema);
    registerCareTables(schema);
    registerDictionary(schema);
    registerPestTables(schema);
    registerRecipeSelections(schema);
    registerProjectSharing(schema);
    registerSpeciesProfiles(schema);
    registerProtocolBundles(schema);
}

}  // namespace tl::backend

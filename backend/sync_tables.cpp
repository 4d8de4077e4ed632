// The user tables that the app syncs generically (orchard records, schedules, episodes, cooking
// recipes, sticker favourites, project members) and the read-only orchard dictionary with its
// version table. Every user table is synced: the store gives each write the owner's next
// user_seq and keeps created_at, updated_at and deleted_at.
#include "backend_database.h"
#include "backend_service.h"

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
void registerCareTables(BackendService &service) {
    auto integer = [](const char *name) { return ColumnSpec{QString::fromLatin1(name), ColumnType::Integer}; };
    service.tables().add(syncUserTable("orchard_care_logs", {syncText("tree_id"), syncText("action_type"), syncJson("metrics"),
                                                             syncTime("performed_at")}));
    service.tables().add(syncUserTable("orchard_manual_care_tasks",
                                       {syncText("tree_id"), syncText("due_date"), integer("repeat_every_days"), syncTime("archived_at"),
                                        syncText("source"), syncText("source_recipe_kind"), syncText("source_recipe_id"),
                                        syncText("ai_batch_id")}));
    service.tables().add(syncUserTable("orchard_care_schedule_completions",
                                       {syncText("tree_id"), syncText("task_source"), syncText("source_id"), syncText("occurrence_key"),
                                        syncTime("completed_at"), syncText("care_log_id")}));
}

void registerUserTables(BackendService &service) {
    const std::vector<ColumnSpec> treeRef{syncText("tree_id")};
    service.tables().add(syncUserTable("fc_chat_sticker_favorites",
                                        {syncText("sticker_id"), syncText("url"), syncText("object_path"), syncText("signed_url"),
                                         syncText("mime_type"), syncText("content_hash"), {QStringLiteral("width"), ColumnType::Integer},
                                         {QStringLiteral("height"), ColumnType::Integer},
                                         {QStringLiteral("size_bytes"), ColumnType::Integer}, syncTime("sort_at")}));
    service.tables().add(syncUserTable("orchard_pest_reports", {syncText("tree_id"), syncText("pest_id")}));
    service.tables().add(syncUserTable("orchard_tree_recipe_selections", {syncText("tree_id"), syncText("recipe_id")}));
    service.tables().add(syncUserTable("orchard_tree_protocol_bundle_adoptions", {syncText("tree_id"), syncText("bundle_id")}));
    service.tables().add(syncUserTable("orchard_plant_groups", {}));
    service.tables().add(syncUserTable("orchard_user_species_submissions", {syncText("species_id")}));
    service.tables().add(syncUserTable("orchard_user_cultivar_submissions", {syncText("cultivar_id")}));
    service.tables().add(syncUserTable("orchard_recipe_ratings", {syncText("recipe_id"), syncNumber("rating")}));
    service.tables().add(syncUserTable("orchard_recipe_favorites", {syncText("recipe_id")}));
    service.tables().add(syncUserTable("orchard_pest_treatment_ratings", {syncText("treatment_id"), syncNumber("rating")}));
    service.tables().add(syncUserTable("orchard_protocol_bundle_ratings", {syncText("bundle_id"), syncNumber("rating")}));
    service.tables().add(syncUserTable("orchard_protocol_bundle_favorites", {syncText("bundle_id")}));
    service.tables().add(syncUserTable("cooking_recipes", {}));
    service.tables().add(syncUserTable("g_user_episodes", {syncTime("occurred_at"), syncJson("attrs")}));
    service.tables().add(syncUserTable("g_user_schedules", {syncText("persona"), syncTime("due_date"),
                                                            {QStringLiteral("repeat_every_days"), ColumnType::Integer},
                                                            syncText("associated_id"), syncTime("archived_at")}));
    // One completion per occurrence of a task: a task of the domain as a whole (no associated
    // id) has one too, so a missing associated id counts as one value.
    TableSpec completions = syncUserTable("g_user_schedule_completions", {syncText("persona"), syncText("associated_id"),
                                                                          syncText("source_id"), syncText("occurrence_key"),
                                                                          syncTime("completed_at")});
    completions.unique = {{"user_id", "persona", "associated_id", "source_id", "occurrence_key"}};
    completions.uniqueNullsEqual = true;
    service.tables().add(std::move(completions));
    // The inventory is read and written straight on the backend; the category lives in attrs.
    service.tables().add(syncUserTable("g_user_inventory", {syncJson("attrs")}));
    service.tables().add(syncUserTable("orchard_trees", treeColumns()));
    service.tables().add(syncUserTable("g_photos", {syncText("tree_id"), syncText("owner_type"), syncText("owner_id"),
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

/// The recipe tables are dictionary tables that users write too: a draft is its author's alone,
/// published rows are everyone's to read and no one's to change. Publishing is one-way because a
/// published row cannot be written at all; the service keeps the author, the publication time,
/// verification, counts and averages to itself.
template <typename MakeDictionary>
void registerRecipeTables(BackendService &service, MakeDictionary dictionary) {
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
        // Keyed with the author, as every table users write: another user's ids can neither
        // collide with nor be confirmed by the caller's own.
        t.key = {QStringLiteral("author_id"), QStringLiteral("id")};
        t.ownerColumn = QStringLiteral("author_id");
        const QString table = t.name;
        auto published = [](const Json &row) { return row.value("is_published", Json()) == Json(true); };
        t.read = ReadRule::Custom;
        t.canRead = [published](const AccessContext &ctx, const Json &row) {
            return ctx.caller.isSignedIn() && (published(row) || jsonString(row, "author_id") == ctx.caller.userId);
        };
        // The stored copy decides, not the row as proposed, so that a draft can be published.
        t.write = WriteRule::Custom;
        t.canWrite = [published, table](const AccessContext &ctx, const Json &row) {
            const TableSpec &spec = *ctx.rows.tables().find(table);
            if (!ctx.caller.isSignedIn() || rowOwner(spec, row) != ctx.caller.userId) return false;
            const std::optional<Json> stored = ctx.rows.find(spec, row);
            if (stored && published(*stored)) return false;
            // Ids are unique per author only, but two published recipes of one id would break
            // every device's copy of the table. Published rows are everyone's to read, so the
            // refusal tells nothing new.
            if (!published(row)) return true;
            const SqlClause sameId{"\"id\" = ? AND \"author_id\" <> ? AND \"is_published\" = 1",
                                   {toStd(jsonString(row, "id")), toStd(ctx.caller.userId)}};
            return ctx.rows.count(spec, sameId) == 0;
        };
        t.stampWrite = [published](const Caller &caller, Json &row) {
            for (const char *kept : {"is_verified", "adoption_count", "rating_avg", "rating_count", "completion_rate_avg", "published_at"})
                row.erase(kept);
            row["author_id"] = caller.userId.isEmpty() ? Json() : Json(toStd(caller.userId));
            // Only an unpublished row is ever written, so publishing is the moment of this write.
            if (published(row)) row["published_at"] = toStd(timestampNow());
        };
        t.afterWrite = [table](RowStore &rows, const Json &, const std::optional<Json> &, std::vector<RowChange> &changes) {
            bumpDictionaryVersion(rows, table, changes);
        };
        service.tables().add(std::move(t));
    }
}

void registerDictionary(BackendService &service) {
    // The dictionary is the same for every user: anyone signed in reads it, only the service
    // key writes it.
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
    service.tables().add(dictionary("orchard_species", "id", species));
    service.tables().add(dictionary("orchard_cultivars", "id", cultivars));
    for (const char *name : {"orchard_pests", "orchard_species_pests", "orchard_pest_treatments", "orchard_pest_seasonal_alerts",
                             "orchard_protocol_bundles"})
        service.tables().add(dictionary(name, "id"));
    registerRecipeTables(service, dictionary);
    service.tables().add(dictionary("orchard_species_profiles_aggregate", "species_id"));
    service.tables().add(dictionary("orchard_cultivar_profiles_aggregate", "cultivar_id"));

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
    service.tables().add(std::move(versions));
}

/// The membership rows of a project, live or ended. Project ids belong to their owner: two
/// owners may each have a project "x", so a project is its owner and its id.
SqlClause membershipWhere(const QString &ownerId, const QString &projectId) {
    return SqlClause{"\"owner_id\" = ? AND \"project_id\" = ?", {toStd(ownerId), toStd(projectId)}};
}

/// Whether the user is a live member of the owner's project (with the write role when `toWrite`).
bool isProjectMember(RowStore &rows, const QString &ownerId, const QString &projectId, const QString &userId,
                     bool toWrite = false) {
    const TableSpec *members = rows.tables().find(QStringLiteral("project_members"));
    if (!members || ownerId.isEmpty() || projectId.isEmpty() || userId.isEmpty()) return false;
    SqlClause where = membershipWhere(ownerId, projectId);
    where.sql += " AND \"user_id\" = ? AND \"deleted_at\" IS NULL";
    where.args.push_back(toStd(userId));
    if (toWrite) where.sql += " AND \"role\" = 'write'";
    return rows.count(*members, where) > 0;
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
    const SqlClause where{"\"project_id\" = ? AND \"user_id\" = ? AND \"deleted_at\" IS NULL", {toStd(projectId), toStd(callerId)}};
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

/// Ends a live membership; an ended or missing one stays as it is.
void endMembership(RowStore &rows, const std::optional<Json> &membership) {
    if (!membership || !membership->value("deleted_at", Json()).is_null()) return;
    writeMembership(rows, membership, Json{{"deleted_at", toStd(timestampNow())}});
}

void registerProjectSharing(BackendService &service) {
    // One row per member of a shared project, owned by the member (so the member's own pull
    // brings it) and naming the project's owner. Only the procedures below write it.
    TableSpec members;
    members.name = QStringLiteral("project_members");
    members.columns = {
        {QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("project_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("owner_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::None, false},
        {QStringLiteral("role"), ColumnType::Text, ColumnDefault::None, false},
    };
    members.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    members.unique = {{QStringLiteral("owner_id"), QStringLiteral("project_id"), QStringLiteral("user_id")}};
    members.ownerColumn = QStringLiteral("user_id");
    members.synced = true;
    members.read = ReadRule::Custom;
    members.canRead = [](const AccessContext &ctx, const Json &row) {
        return ctx.caller.isSignedIn() && (jsonString(row, "user_id") == ctx.caller.userId || jsonString(row, "owner_id") == ctx.caller.userId);
    };
    members.write = WriteRule::Nobody;
    service.tables().add(std::move(members));

    // The owner's projects are readable by their members too.
    if (const TableSpec *existing = service.tables().find(QStringLiteral("projects"))) {
        TableSpec projects = *existing;
        projects.read = ReadRule::Custom;
        projects.canRead = [](const AccessContext &ctx, const Json &row) {
            if (!ctx.caller.isSignedIn()) return false;
            return jsonString(row, "user_id") == ctx.caller.userId ||
                   isProjectMember(ctx.rows, jsonString(row, "user_id"), jsonString(row, "id"), ctx.caller.userId);
        };
        service.tables().add(std::move(projects));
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
    files.write = WriteRule::Custom;
    files.canWrite = [](const AccessContext &ctx, const Json &row) {
        if (!ctx.caller.isSignedIn()) return false;
        const QString owner = jsonString(row, "user_id");
        return owner == ctx.caller.userId ||
               isProjectMember(ctx.rows, owner, jsonString(row, "project_id"), ctx.caller.userId, true);
    };
    service.tables().add(std::move(files));

    service.procedures().add(QStringLiteral("invite_project_member"), [](const ProcedureContext &ctx, const Json &args)
                                                                          -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function invite_project_member"));
        const QString projectId = jsonString(args, "p_project_id");
        const QString memberId = jsonString(args, "p_member_id");
        const QString role = jsonString(args, "p_role", QStringLiteral("read"));
        if (role != QLatin1String("read") && role != QLatin1String("write"))
            return sharingError(400, "22023", QStringLiteral("role must be \"read\" or \"write\""));
        const std::optional<Json> project = ownedProject(ctx.rows, projectId, ctx.caller.userId);
        if (!project) return sharingError(403, "42501", QStringLiteral("only the owner of the project may invite"));
        // Every user's sandbox has the same id: a member's devices would send their own sandbox's
        // files to the owner and take the owner's into their sandbox.
        if (jsonString(*project, "kind") == QLatin1String("sandbox"))
            return sharingError(400, "22023", QStringLiteral("a sandbox project cannot be shared"));
        if (memberId.isEmpty() || memberId == ctx.caller.userId)
            return sharingError(400, "22023", QStringLiteral("the member must be another user"));
        const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
        if (!ctx.rows.find(*profiles, Json{{"id", toStd(memberId)}}))
            return sharingError(404, "P0002", QStringLiteral("no such user"));
        writeMembership(ctx.rows, membershipOf(ctx.rows, ctx.caller.userId, projectId, memberId),
                        Json{{"project_id", toStd(projectId)}, {"owner_id", toStd(ctx.caller.userId)}, {"user_id", toStd(memberId)},
                             {"role", toStd(role)}, {"deleted_at", nullptr}});
        return Json();
    });
    service.procedures().add(QStringLiteral("remove_project_member"), [](const ProcedureContext &ctx, const Json &args)
                                                                          -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function remove_project_member"));
        const QString projectId = jsonString(args, "p_project_id");
        if (!ownedProject(ctx.rows, projectId, ctx.caller.userId))
            return sharingError(403, "42501", QStringLiteral("only the owner of the project may remove members"));
        endMembership(ctx.rows, membershipOf(ctx.rows, ctx.caller.userId, projectId, jsonString(args, "p_member_id")));
        return Json();
    });
    // The call names only the project id: the caller leaves every project of that id it is a
    // member of.
    service.procedures().add(QStringLiteral("leave_project"), [](const ProcedureContext &ctx, const Json &args)
                                                                  -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function leave_project"));
        const TableSpec *members = ctx.rows.tables().find(QStringLiteral("project_members"));
        const SqlClause where{"\"project_id\" = ? AND \"user_id\" = ? AND \"deleted_at\" IS NULL",
                              {toStd(jsonString(args, "p_project_id")), toStd(ctx.caller.userId)}};
        for (const Json &membership : ctx.rows.select(*members, where)) endMembership(ctx.rows, std::optional<Json>(membership));
        return Json();
    });
    // Other users by user name or display name (for inviting); the query text is a bound
    // LIKE pattern with its wildcards escaped.
    if (!service.procedures().find(QStringLiteral("search_users_by_query")))
        service.procedures().add(QStringLiteral("search_users_by_query"), [](const ProcedureContext &ctx, const Json &args)
                                                                              -> std::variant<Json, RestError> {
            if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function search_users_by_query"));
            QString query = jsonString(args, "p_query").trimmed();
            if (query.isEmpty()) return Json::array();
            query.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("\\%")).replace(u'_', QStringLiteral("\\_"));
            const std::string pattern = toStd(u'%' + query + u'%');
            const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
            const SqlClause where{"\"id\" <> ? AND (\"username\" LIKE ? ESCAPE '\\' OR \"display_name\" LIKE ? ESCAPE '\\')",
                                  {toStd(ctx.caller.userId), pattern, pattern}};
            Json out = Json::array();
            for (const Json &p : ctx.rows.select(*profiles, where, "\"username\"", 20))
                out.push_back(Json{{"id", p.value("id", Json())}, {"username", p.value("username", Json())},
                                   {"display_name", p.value("display_name", Json())}, {"avatar_url", p.value("avatar_url", Json())}});
            return out;
        });
    service.procedures().add(QStringLiteral("list_project_members"), [](const ProcedureContext &ctx, const Json &args)
                                                                         -> std::variant<Json, RestError> {
        if (!ctx.caller.isSignedIn()) return sharingError(401, "42501", QStringLiteral("permission denied for function list_project_members"));
        const QString projectId = jsonString(args, "p_project_id");
        const QString owner = projectOwnerFor(ctx.rows, projectId, ctx.caller.userId);
        if (owner.isEmpty()) return sharingError(403, "42501", QStringLiteral("not a member of this project"));
        const TableSpec *members = ctx.rows.tables().find(QStringLiteral("project_members"));
        const TableSpec *profiles = ctx.rows.tables().find(QStringLiteral("profiles"));
        SqlClause live = membershipWhere(owner, projectId);
        live.sql += " AND \"deleted_at\" IS NULL";
        Json out = Json::array();
        for (const Json &m : ctx.rows.select(*members, live)) {
            const auto profile = ctx.rows.find(*profiles, Json{{"id", m.value("user_id", Json())}});
            out.push_back(Json{{"member_id", m.value("user_id", Json())}, {"role", m.value("role", Json())},
                               {"display_name", profile ? profile->value("display_name", Json()) : Json()},
                               {"username", profile ? profile->value("username", Json()) : Json()}});
        }
        return out;
    });
}

}  // namespace

void registerSyncTables(BackendService &service) {
    registerUserTables(service);
    registerCareTables(service);
    registerDictionary(service);
    registerProjectSharing(service);
}

}  // namespace tl::backend

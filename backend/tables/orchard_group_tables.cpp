// The orchard's plant groups with their memberships, and each tree's growth-stage history. A
// group is a synced user row; memberships and transitions live on the backend only, each row
// under the user who wrote it, readable and writable by that user alone.
#include "store/row_store.h"
#include "store/sql_query.h"
#include "tables/schema.h"

namespace tl::backend {
namespace {

ColumnSpec column(const char *name, ColumnType type, ColumnDefault value = ColumnDefault::Null, bool nullable = true) {
    return ColumnSpec{QString::fromLatin1(name), type, value, nullable};
}

/// A backend-only table of the caller's rows with an id the backend picks, keyed with the owner
/// as every table users write (another user's ids can neither collide with nor be confirmed by
/// the caller's own).
TableSpec ownedTable(const char *name, std::vector<ColumnSpec> own) {
    TableSpec t;
    t.name = QString::fromLatin1(name);
    t.columns = {column("id", ColumnType::Text, ColumnDefault::NewUuid, false),
                 column("user_id", ColumnType::Uuid, ColumnDefault::CallerId, false)};
    for (auto &c : own) t.columns.push_back(std::move(c));
    t.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    t.ownerColumn = QStringLiteral("user_id");
    t.read = ReadRule::Owner;
    t.write = WriteRule::Owner;
    return t;
}

}  // namespace

void registerOrchardGroupTables(const Schema &schema) {
    // Groups keep their place in the user's list.
    if (const TableSpec *existing = schema.tables.find(QStringLiteral("orchard_plant_groups"))) {
        TableSpec groups = *existing;
        if (!groups.hasColumn(QStringLiteral("sort_order"))) groups.columns.push_back(column("sort_order", ColumnType::Integer));
        schema.tables.add(std::move(groups));
    }

    // A tree is in a group at most once; adding it again changes nothing (an upsert on the pair).
    // A member row names one of the caller's own groups: nobody puts a tree into another user's
    // group, and a refusal looks at the caller's rows only.
    TableSpec members = ownedTable("orchard_plant_group_members", {column("group_id", ColumnType::Text, ColumnDefault::None, false),
                                                                   column("tree_id", ColumnType::Text, ColumnDefault::None, false),
                                                                   column("added_at", ColumnType::Timestamp, ColumnDefault::Now)});
    members.unique = {{QStringLiteral("group_id"), QStringLiteral("tree_id")}};
    members.write = WriteRule::Custom;
    members.canWrite = [](const AccessContext &ctx, const Json &row) {
        if (!ctx.caller.isSignedIn() || jsonString(row, "user_id") != ctx.caller.userId) return false;
        const TableSpec *groups = ctx.rows.tables().find(QStringLiteral("orchard_plant_groups"));
        const SqlClause mine{"\"id\" = ? AND \"user_id\" = ?", {toStd(jsonString(row, "group_id")), toStd(ctx.caller.userId)}};
        return groups && ctx.rows.count(*groups, mine) > 0;
    };
    schema.tables.add(std::move(members));

    // One row per stage a tree reached, with when and how it was recorded (auto, manual, import).
    schema.tables.add(ownedTable("orchard_tree_stage_transitions",
                                    {column("tree_id", ColumnType::Text, ColumnDefault::None, false),
                                     column("stage", ColumnType::Text, ColumnDefault::None, false),
                                     column("transitioned_at", ColumnType::Timestamp, ColumnDefault::Now, false),
                                     column("source", ColumnType::Text),
                                     column("created_at", ColumnType::Timestamp, ColumnDefault::Now, false)}));
}

}  // namespace tl::backend

/*
 * Completes table declarations, keeps them by name and decides from their rules whether a caller
 * may read or write a row. Registration fills in the bookkeeping columns before a spec is stored,
 * so lookups see the full column list. The registry owns the specs in a list and indexes them by
 * name with plain pointers into it. The access checks take a spec and a row, let the service role
 * through first, and otherwise refuse whatever no rule grants.
 */
#include "store/table_registry.h"

#include <algorithm>

namespace tl::backend {

const ColumnSpec *TableSpec::column(const QString &name) const {
    for (const auto &c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

QStringList TableSpec::columnNames() const {
    QStringList names;
    for (const auto &c : columns) names << c.name;
    return names;
}

namespace {

bool sameColumnSet(const QStringList &set, const QStringList &columns) {
    // An empty set matches nothing, so a table without a key has none to collide on. Equal sizes
    // plus containment suffice while `set` repeats no name: {user_id, id} matches {id, user_id}
    // but not {id, id}.
    if (set.isEmpty() || set.size() != columns.size()) return false;
    return std::all_of(set.begin(), set.end(), [&columns](const QString &c) { return columns.contains(c); });
}

}  // namespace

bool TableSpec::isKey(const QStringList &columns) const { return sameColumnSet(key, columns); }

bool TableSpec::isUniqueSet(const QStringList &columns) const {
    return isKey(columns) ||
           std::any_of(unique.begin(), unique.end(), [&columns](const QStringList &set) { return sameColumnSet(set, columns); });
}

void TableRegistry::add(TableSpec spec) {
    auto ensure = [&spec](const ColumnSpec &c) {
        // A column the table declares itself wins over the standard one, and adding a copy of a
        // registered spec again doubles nothing.
        if (!spec.hasColumn(c.name)) spec.columns.push_back(c);
    };
    if (spec.synced) {
        if (!spec.ownerColumn.isEmpty())
            ensure({spec.ownerColumn, ColumnType::Uuid, ColumnDefault::CallerId, false});
        ensure({QStringLiteral("user_seq"), ColumnType::Integer, ColumnDefault::Null, true});
        ensure({QStringLiteral("created_at"), ColumnType::Timestamp, ColumnDefault::Now, false});
        ensure({QStringLiteral("updated_at"), ColumnType::Timestamp, ColumnDefault::Now, false});
        ensure({QStringLiteral("deleted_at"), ColumnType::Timestamp, ColumnDefault::Null, true});
    } else if (spec.timestamps) {
        ensure({QStringLiteral("created_at"), ColumnType::Timestamp, ColumnDefault::Now, false});
        ensure({QStringLiteral("updated_at"), ColumnType::Timestamp, ColumnDefault::Now, false});
    }
    // Copied first, because `spec` is moved from before the name is used as the index key.
    const QString name = spec.name;
    if (auto *old = _byName.value(name)) {
        *old = std::move(spec);
        return;
    }
    // Held by pointer so that a spec keeps its address when the list grows.
    _tables.push_back(std::make_unique<TableSpec>(std::move(spec)));
    _byName.insert(name, _tables.back().get());
}

const TableSpec *TableRegistry::find(const QString &name) const { return _byName.value(name); }

QStringList TableRegistry::names() const {
    QStringList out;
    for (const auto &t : _tables) out << t->name;
    return out;
}

QString rowOwner(const TableSpec &spec, const Json &row) {
    if (spec.ownerColumn.isEmpty() || !row.is_object()) return {};
    return jsonString(row, spec.ownerColumn.toUtf8().constData());
}

namespace {

/// Whether the row's owner column holds `userId`: what `rowOwner(...) == userId` tells, without
/// making a copy of the owner for each row that a bulk write checks.
bool ownedBy(const TableSpec &spec, const Json &row, const QString &userId) {
    // A row without an owner matches only an empty id, which is why the callers test `isSignedIn`
    // first.
    if (spec.ownerColumn.isEmpty() || !row.is_object()) return userId.isEmpty();
    const auto owner = row.find(spec.ownerColumn.toStdString());
    if (owner == row.end() || !owner->is_string()) return userId.isEmpty();
    return QAnyStringView::equal(QUtf8StringView(owner->get_ref<const std::string &>()), userId);
}

}  // namespace

bool canReadRow(const TableSpec &spec, const AccessContext &ctx, const Json &row) {
    if (ctx.caller.isService()) return true;
    switch (spec.read) {
    case ReadRule::Nobody: return false;
    case ReadRule::Public: return true;
    case ReadRule::SignedIn: return ctx.caller.isSignedIn();
    case ReadRule::Owner:
        return ctx.caller.isSignedIn() && ownedBy(spec, row, ctx.caller.userId);
    // A custom rule with no predicate set refuses.
    case ReadRule::Custom: return spec.canRead && spec.canRead(ctx, row);
    }
    return false;
}

bool canWriteRow(const TableSpec &spec, const AccessContext &ctx, const Json &row) {
    if (ctx.caller.isService()) return true;
    switch (spec.write) {
    case WriteRule::Nobody: return false;
    case WriteRule::Owner:
        return ctx.caller.isSignedIn() && ownedBy(spec, row, ctx.caller.userId);
    case WriteRule::Custom: return spec.canWrite && spec.canWrite(ctx, row);
    }
    return false;
}

}  // namespace tl::backend

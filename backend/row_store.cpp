/*
 * Keeps the rows of the registered tables as JSON text in one SQLite table, with a counter per
 * user beside them. A write first settles the row's stamps and owner, then stores it under the key
 * text built from its own columns. No transaction is opened here: a write can take several
 * statements, so a caller that needs them whole must hold one around the call.
 */
#include "row_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "backend_database.h"
#include "utils/errors.h"

namespace tl::backend {

RowStore::RowStore(SQLite::Database &db, const TableRegistry &tables, QObject *parent)
    : QObject(parent), _db(db), _tables(tables) {}

std::vector<Json> RowStore::scan(const TableSpec &table, const std::optional<QString> &owner) const {
    std::vector<Json> out;
    // Replacing a row by key keeps its rowid and so its place in this order, while a row whose key
    // changed is inserted anew.
    SQLite::Statement q(_db, owner ? "SELECT data FROM rows WHERE tbl = ? AND owner = ? ORDER BY rowid"
                                   : "SELECT data FROM rows WHERE tbl = ? ORDER BY rowid");
    q.bind(1, table.name.toStdString());
    if (owner) q.bind(2, owner->toStdString());
    while (q.executeStep()) {
        // A row whose text does not parse is left out, and the scan goes on.
        if (auto row = parseJson(QByteArray::fromStdString(q.getColumn(0).getString())))
            out.push_back(std::move(*row));
    }
    return out;
}

// Keys are compared as text, so the order of the key columns and the type of each value count: 1
// gives [1] and "1" gives ["1"]. A missing key column counts as null.
QString RowStore::keyOf(const TableSpec &table, const Json &row) const {
    Json key = Json::array();
    for (const auto &k : table.key) {
        const std::string name = k.toStdString();
        key.push_back(row.contains(name) ? row.at(name) : Json());
    }
    return fromStd(key.dump());
}

std::optional<Json> RowStore::find(const TableSpec &table, const Json &row) const {
    SQLite::Statement q(_db, "SELECT data FROM rows WHERE tbl = ? AND pk = ?");
    q.bind(1, table.name.toStdString());
    q.bind(2, keyOf(table, row).toStdString());
    if (!q.executeStep()) return std::nullopt;
    return parseJson(QByteArray::fromStdString(q.getColumn(0).getString()));
}

Json RowStore::withDefaults(const TableSpec &table, Json row, const Caller &caller) const {
    // Read once, so that all the columns of a row that default to the time get the same value.
    const QString now = timestampNow();
    for (const auto &c : table.columns) {
        const std::string name = c.name.toStdString();
        // A column sent as an explicit null is present, and so keeps its null.
        if (row.contains(name)) continue;
        switch (c.defaultValue) {
        case ColumnDefault::None: break;
        case ColumnDefault::Null: row[name] = nullptr; break;
        case ColumnDefault::NewUuid: row[name] = newUuid(); break;
        case ColumnDefault::Now: row[name] = now; break;
        case ColumnDefault::CallerId:
            row[name] = caller.userId.isEmpty() ? Json() : Json(caller.userId);
            break;
        case ColumnDefault::False: row[name] = false; break;
        case ColumnDefault::True: row[name] = true; break;
        case ColumnDefault::Zero: row[name] = 0; break;
        case ColumnDefault::EmptyObject: row[name] = Json::object(); break;
        case ColumnDefault::EmptyArray: row[name] = Json::array(); break;
        }
    }
    return row;
}

// A user's first call inserts 1, and later ones meet the conflict and give 2, 3 and so on. The
// counter belongs to the user, not to a table, so numbers run across all of the user's synced
// tables.
qint64 RowStore::nextUserSeq(const QString &userId) {
    SQLite::Statement up(_db, "INSERT INTO user_seqs(user_id, seq) VALUES(?, 1) "
                              "ON CONFLICT(user_id) DO UPDATE SET seq = seq + 1");
    up.bind(1, userId.toStdString());
    up.exec();
    SQLite::Statement q(_db, "SELECT seq FROM user_seqs WHERE user_id = ?");
    q.bind(1, userId.toStdString());
    q.executeStep();
    return q.getColumn(0).getInt64();
}

Json RowStore::write(const TableSpec &table, Json row, const std::optional<Json> &previous, bool keepUpdatedAt) {
    // The stored creation time wins over whatever the new row brings.
    if (previous && previous->contains("created_at") && table.hasColumn(QStringLiteral("created_at")))
        row["created_at"] = previous->at("created_at");
    if (table.hasColumn(QStringLiteral("updated_at")) && (!keepUpdatedAt || !row.contains("updated_at") || row["updated_at"].is_null()))
        row["updated_at"] = timestampNow();
    const QString owner = rowOwner(table, row);
    // Updates take a new number as well as inserts; a row without an owner gets null.
    if (table.synced) row["user_seq"] = owner.isEmpty() ? Json() : Json(nextUserSeq(owner));
    // A key change moves the row: drop the old key first.
    if (previous && keyOf(table, *previous) != keyOf(table, row)) remove(table, *previous);
    SQLite::Statement q(_db, "INSERT INTO rows(tbl, pk, owner, data) VALUES(?, ?, ?, ?) "
                             "ON CONFLICT(tbl, pk) DO UPDATE SET owner = excluded.owner, data = excluded.data");
    q.bind(1, table.name.toStdString());
    q.bind(2, keyOf(table, row).toStdString());
    // Binds NULL, which equals no value in SQL, so a scan by owner never returns a row without
    // one.
    if (owner.isEmpty()) q.bind(3);
    else q.bind(3, owner.toStdString());
    q.bind(4, row.dump());
    q.exec();
    return row;
}

void RowStore::remove(const TableSpec &table, const Json &row) {
    SQLite::Statement q(_db, "DELETE FROM rows WHERE tbl = ? AND pk = ?");
    q.bind(1, table.name.toStdString());
    q.bind(2, keyOf(table, row).toStdString());
    q.exec();
}

Json RowStore::insertAsService(const QString &tableName, Json row) {
    const TableSpec *table = _tables.find(tableName);
    if (!table) throw ArgumentError(QStringLiteral("unknown table ") + tableName);
    const Caller service{QString(), QStringLiteral("service_role"), QString()};
    row = withDefaults(*table, std::move(row), service);
    // Checked after the defaults, since a key column may itself be filled by one, and before the
    // write, which would replace the existing row without complaint.
    if (find(*table, row)) throw StateError(QStringLiteral("duplicate key in ") + tableName);
    Json stored = write(*table, std::move(row), std::nullopt, true);
    publish(RowChange{tableName, RowChange::Type::Insert, stored, Json()});
    return stored;
}

}  // namespace tl::backend

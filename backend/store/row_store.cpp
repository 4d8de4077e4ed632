#include "store/row_store.h"

#include <QFile>
#include <QMetaMethod>

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "store/backend_database.h"
#include "store/sql_query.h"
#include "store/write_transaction.h"
#include "utils/errors.h"
#include "utils/json_parse.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

std::string storeSqlName(const QString &table) { return quoteIdent(QStringLiteral("rest_") + table); }

const char *storeSqlType(ColumnType type) {
    switch (type) {
    case ColumnType::Integer:
    case ColumnType::Boolean: return " INTEGER";
    // No affinity: integers stay integers and reals reals, as they were written.
    case ColumnType::Number: return "";
    default: return " TEXT";
    }
}

/// A JSON cell as the column stores it: JSON columns hold their serialised form, booleans 0/1.
SqlArg storeEncode(const ColumnSpec &col, const Json &v) {
    if (v.is_null()) return std::monostate{};
    if (col.type == ColumnType::Json) return v.dump();
    if (v.is_boolean()) return qint64(v.get<bool>() ? 1 : 0);
    if (v.is_number_integer()) return qint64(v.get<qint64>());
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

/// Binds a cell as storeEncode stores it; text is bound in place (the row outlives the step). The
/// common kinds are bound straight, without an encoded value in between (every cell of a bulk
/// write comes here).
void storeBind(SQLite::Statement &q, int index, const ColumnSpec &col, const Json *v) {
    if (!v || v->is_null()) q.bind(index);
    else if (col.type == ColumnType::Json) bindArg(q, index, storeEncode(col, *v));
    else if (v->is_string()) q.bindNoCopy(index, v->get_ref<const std::string &>());
    else if (v->is_boolean()) q.bind(index, static_cast<int64_t>(v->get<bool>() ? 1 : 0));
    else if (v->is_number_integer()) q.bind(index, static_cast<int64_t>(v->get<qint64>()));
    else bindArg(q, index, storeEncode(col, *v));
}

/// A cell's bytes, read where SQLite holds them.
static std::string_view storeCellText(const SQLite::Column &c) {
    return {static_cast<const char *>(c.getBlob()), size_t(c.getBytes())};
}

/// The value of a JSON cell, or none when its text is not JSON. A large value takes long to build,
/// longer than any step of its statement: once the budget of the thread's statements is spent, the
/// build stops and fails as a statement stopped by its budget.
static std::optional<Json> storeParseJsonCell(const SQLite::Column &c) {
    bool stopped = false;
    std::optional<Json> parsed = parseJsonUntil(storeCellText(c), budgetStop(), stopped);
    if (stopped) throw SQLite::Exception("interrupted", SQLITE_INTERRUPT);
    return parsed;
}

Json storeDecode(const ColumnSpec &col, const SQLite::Column &c) {
    if (c.isNull()) return Json();
    if (col.type == ColumnType::Json) {
        if (auto parsed = storeParseJsonCell(c)) return std::move(*parsed);
        return Json(c.getString());
    }
    if (c.isInteger()) {
        if (col.type == ColumnType::Boolean) return Json(c.getInt64() != 0);
        return Json(qint64(c.getInt64()));
    }
    if (c.isFloat()) return Json(c.getDouble());
    return Json(c.getString());
}

/// Appends a cell as JSON text: the same text storeDecode's value gives when written out.
void storeAppendCell(std::string &out, const ColumnSpec &col, const SQLite::Column &c) {
    if (c.isNull()) {
        out += "null";
    } else if (col.type == ColumnType::Json) {
        if (auto parsed = storeParseJsonCell(c)) out += parsed->dump();
        else appendJsonString(out, storeCellText(c));
    } else if (c.isInteger()) {
        if (col.type == ColumnType::Boolean) out += c.getInt64() != 0 ? "true" : "false";
        else out += std::to_string(c.getInt64());
    } else if (c.isFloat()) {
        out += Json(c.getDouble()).dump();
    } else {
        appendJsonString(out, storeCellText(c));
    }
}

/// Resets a statement kept for reuse when it goes out of use, releasing its read lock, and lets go
/// of its values: text bound in place points into the request that bound it.
struct StoreStatementReset {
    SQLite::Statement &q;
    ~StoreStatementReset() {
        try {
            q.reset();
            q.clearBindings();
        } catch (...) {
        }
    }
};

/// Adds an item to a comma-separated list.
void storeAppendListed(std::string &list, const std::string &item) {
    if (!list.empty()) list += ',';
    list += item;
}

bool storeInTransaction(SQLite::Database &db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

/// Whether `names` are the table's columns, in order.
/// What a table was prepared as: its columns, then its key (a changed key is prepared again).
QStringList storeSignature(const TableSpec &table) {
    return table.columnNames() << QStringLiteral("\x1f") << table.key;
}

/// Whether `signature` is the table's (compared in place: asked before every statement).
bool storeSameSignature(const QStringList &signature, const TableSpec &table) {
    const qsizetype columns = qsizetype(table.columns.size());
    if (signature.size() != columns + 1 + table.key.size()) return false;
    for (qsizetype i = 0; i < columns; ++i)
        if (signature[i] != table.columns[size_t(i)].name) return false;
    for (qsizetype i = 0; i < table.key.size(); ++i)
        if (signature[columns + 1 + i] != table.key[i]) return false;
    return true;
}

bool storeSameColumns(const QStringList &names, const TableSpec &table) {
    if (names.size() != qsizetype(table.columns.size())) return false;
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (names[qsizetype(i)] != table.columns[i].name) return false;
    return true;
}

}  // namespace

RowStore::RowStore(SQLite::Database &db, const TableRegistry &tables, QObject *parent)
    : QObject(parent), _db(db), _tables(tables), _transactions(std::make_unique<TransactionStatements>(db)) {
    _legacy = _db.tableExists("rows");
    if (!_legacy) return;
    _backupPath = QString::fromStdString(_db.getFilename()) + QStringLiteral(".before-migration");
    if (!_db.execAndGet("SELECT EXISTS(SELECT 1 FROM rows)").getInt()) {
        finishLegacy();
        return;
    }
    // A copy of the file as it was, kept until every old row has moved. An earlier copy is
    // the older state and stays.
    if (!QFile::exists(_backupPath)) {
        SQLite::Statement backup(_db, "VACUUM INTO ?");
        backup.bind(1, _backupPath.toStdString());
        try {
            backup.exec();
        } catch (const std::exception &e) {
            throw StateError(QStringLiteral("Cannot keep a copy of the database before migrating it: ") + QString::fromUtf8(e.what()));
        }
        QFile::setPermissions(_backupPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

std::string RowStore::sqlName(const QString &table) { return storeSqlName(table); }

RowStore::RowStore(SQLite::Database &db, const TableRegistry &tables, ReadOnly)
    : QObject(nullptr), _db(db), _tables(tables), _transactions(std::make_unique<TransactionStatements>(db)), _readOnly(true) {}

RowStore::~RowStore() = default;

void RowStore::forgetStatements() {
    _transactions->forget();
    _sql.clear();
    _statements.clear();
    _queries.clear();
}

bool RowStore::readable(const TableSpec &table) {
    if (const auto done = _prepared.constFind(table.name); done != _prepared.constEnd() && storeSameSignature(*done, table)) return true;
    if (!_readOnly) {
        prepare(table);
        return true;
    }
    QStringList existing;
    {
        SQLite::Statement info(_db, "SELECT name FROM pragma_table_info(?)");
        info.bind(1, "rest_" + table.name.toStdString());
        while (info.executeStep()) existing << QString::fromStdString(info.getColumn(0).getString());
    }
    for (const auto &c : table.columns)
        if (!existing.contains(c.name)) return false;
    _prepared.insert(table.name, storeSignature(table));
    return true;
}

SQLite::Statement &RowStore::cached(const std::string &sql) {
    SQLite::Statement *slot = nullptr;
    return cached(slot, sql);
}

SQLite::Statement &RowStore::cached(SQLite::Statement *&slot, const std::string &sql) {
    if (!slot) {
        auto &owned = _statements[sql];
        if (!owned) owned = std::make_unique<SQLite::Statement>(_db, sql);
        slot = owned.get();
    }
    slot->reset();
    slot->clearBindings();
    return *slot;
}

RowStore::TableSql &RowStore::sqlOf(const TableSpec &table) {
    TableSql &sql = _sql[table.name];
    if (storeSameColumns(sql.columns, table) && sql.key == table.key) return sql;
    sql = TableSql{};
    sql.columns = table.columnNames();
    sql.key = table.key;
    std::string values, updates, key, keyMatch;
    for (const auto &c : table.columns) {
        sql.jsonKeys.emplace_back();
        appendJsonString(sql.jsonKeys.back(), c.name.toStdString());
        sql.jsonKeys.back() += ':';
        const std::string q = quoteIdent(c.name);
        sql.keys.push_back(c.name.toStdString());
        storeAppendListed(sql.columnList, q);
        storeAppendListed(values, "?");
        storeAppendListed(updates, q + "=excluded." + q);
    }
    sql.owner = table.ownerColumn.toStdString();
    for (size_t i = 0; i < sql.keys.size(); ++i) {
        if (sql.keys[i] == sql.owner) sql.ownerIndex = int(i);
        if (sql.keys[i] == "updated_at") sql.updatedIndex = int(i);
        if (sql.keys[i] == "user_seq") sql.seqIndex = int(i);
    }
    sql.stampsCreated = table.hasColumn(QStringLiteral("created_at"));
    sql.stampsUpdated = table.hasColumn(QStringLiteral("updated_at"));
    for (const auto &k : table.key) {
        storeAppendListed(key, quoteIdent(k));
        keyMatch += (keyMatch.empty() ? "" : " AND ") + quoteIdent(k) + " IS ?";
    }
    sql.upsert = "INSERT INTO " + storeSqlName(table.name) + "(" + sql.columnList + ") VALUES(" + values + ")";
    sql.insert = sql.upsert;
    if (!key.empty()) sql.upsert += " ON CONFLICT(" + key + ") DO UPDATE SET " + updates;
    sql.findByKey = "SELECT " + sql.columnList + " FROM " + storeSqlName(table.name) + " WHERE " + (keyMatch.empty() ? "0" : keyMatch);
    // An update of a stored row leaves its key as it is: the index on the key (and any other
    // index of key columns alone) is then neither read for a conflict nor written again, as the
    // upsert's "DO UPDATE" of every column did, which took a page of the log per row.
    std::string sets;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        if (table.key.contains(table.columns[i].name)) continue;
        storeAppendListed(sets, quoteIdent(table.columns[i].name) + "=?");
        sql.updatedColumns.push_back(int(i));
    }
    if (!keyMatch.empty() && !sets.empty())
        sql.updateByKey = "UPDATE " + storeSqlName(table.name) + " SET " + sets + " WHERE " + keyMatch;
    for (size_t u = 0; u < sql.updatedColumns.size() && sql.indexedUpdates.size() < 64; ++u) {
        const QString &name = table.columns[size_t(sql.updatedColumns[u])].name;
        bool indexed = name == table.ownerColumn || name == QLatin1String("user_seq");
        for (const QStringList &unique : table.unique) indexed = indexed || unique.contains(name);
        if (indexed) sql.indexedUpdates.push_back(u);
    }
    return sql;
}

/// What a cell's value takes: its bytes for a text or blob, a number's eight otherwise. Asking
/// SQLite for a number's bytes would turn the cell into text.
static qint64 storeCellBytes(const SQLite::Column &cell) {
    return cell.isText() || cell.isBlob() ? cell.getBytes() : 8;
}

Json RowStore::readRow(const TableSpec &table, const std::vector<std::string> &keys, SQLite::Statement &q, int first) {
    // Each column's name is one of the table's, each once: appended as they come, without the
    // object's search for a key already there or the name written out again for every row.
    Json row = Json::object();
    auto &object = row.get_ref<Json::object_t &>();
    object.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        object.Container::emplace_back(keys[i], storeDecode(table.columns[i], q.getColumn(first + int(i))));
    return row;
}

void RowStore::prepare(const TableSpec &table) {
    if (const auto done = _prepared.constFind(table.name); done != _prepared.constEnd() && storeSameSignature(*done, table)) return;
    const QStringList signature = storeSignature(table);
    const std::string name = storeSqlName(table.name);
    QStringList existing;
    {
        SQLite::Statement info(_db, "SELECT name FROM pragma_table_info(?)");
        info.bind(1, "rest_" + table.name.toStdString());
        while (info.executeStep()) existing << QString::fromStdString(info.getColumn(0).getString());
    }
    if (existing.isEmpty()) {
        std::string ddl = "CREATE TABLE " + name + "(";
        for (size_t i = 0; i < table.columns.size(); ++i)
            ddl += (i ? ", " : "") + quoteIdent(table.columns[i].name) + storeSqlType(table.columns[i].type);
        _db.exec(ddl + ")");
    } else {
        for (const auto &c : table.columns)
            if (!existing.contains(c.name)) _db.exec("ALTER TABLE " + name + " ADD COLUMN " + quoteIdent(c.name) + storeSqlType(c.type));
    }
    auto index = [&](const QString &suffix, const QStringList &columns, bool unique) {
        if (columns.isEmpty()) return;
        const QString indexName = QStringLiteral("rest_%1_%2").arg(table.name, suffix);
        // A table whose key changed (rows once keyed by id alone, now by owner and id) gets
        // its index again over the new columns; the rows stay as they are.
        const QStringList stored = indexColumns(indexName);
        if (stored == columns) return;
        if (!stored.isEmpty()) {
            _db.exec("DROP INDEX " + quoteIdent(indexName));
            logLine(QStringLiteral("[backend] index %1 now over (%2)").arg(indexName, columns.join(QStringLiteral(", "))));
        }
        std::string cols;
        for (const auto &c : columns) storeAppendListed(cols, quoteIdent(c));
        _db.exec(std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + quoteIdent(indexName) + " ON " + name + "(" + cols + ")");
    };
    index(QStringLiteral("pkey"), table.key, true);
    const QString owner = table.ownerColumn;
    if (!owner.isEmpty() && table.hasColumn(owner) && table.key.value(0) != owner) index(QStringLiteral("owner"), {owner}, false);
    if (table.hasColumn(QStringLiteral("user_seq"))) {
        if (!owner.isEmpty() && table.hasColumn(owner)) index(QStringLiteral("owner_seq"), {owner, QStringLiteral("user_seq")}, false);
        else index(QStringLiteral("seq"), {QStringLiteral("user_seq")}, false);
    }
    for (const auto &u : table.unique) index(u.join('_') + QStringLiteral("_key"), u, false);
    if (_legacy) {
        migrateLegacy(table);
        finishLegacy();
    }
    // Inside a transaction the work may still be rolled back: check again next time.
    if (!storeInTransaction(_db)) _prepared.insert(table.name, signature);
}

QStringList RowStore::indexColumns(const QString &indexName) {
    QStringList columns;
    SQLite::Statement q(_db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    q.bind(1, indexName.toStdString());
    while (q.executeStep()) columns << QString::fromStdString(q.getColumn(0).getString());
    return columns;
}

std::string RowStore::sqlTable(const TableSpec &table) {
    prepare(table);
    return storeSqlName(table.name);
}

void RowStore::migrateLegacy(const TableSpec &table) {
    SQLite::Statement q(_db, "SELECT pk, data FROM rows WHERE tbl = ? ORDER BY rowid");
    q.bind(1, table.name.toStdString());
    std::vector<std::pair<std::string, Json>> moved;
    while (q.executeStep()) {
        // A document that no longer reads stays where it is (and so does the copy of the file).
        if (auto row = parseJson(QByteArray::fromStdString(q.getColumn(1).getString())); row && row->is_object())
            moved.emplace_back(q.getColumn(0).getString(), std::move(*row));
    }
    q.reset();
    if (moved.empty()) return;
    _db.exec("SAVEPOINT tl_migrate_rows");
    try {
        SQLite::Statement drop(_db, "DELETE FROM rows WHERE tbl = ? AND pk = ?");
        for (const auto &[pk, row] : moved) {
            upsert(table, row);
            drop.reset();
            drop.bind(1, table.name.toStdString());
            drop.bind(2, pk);
            drop.exec();
        }
        _db.exec("RELEASE tl_migrate_rows");
    } catch (...) {
        _db.exec("ROLLBACK TO tl_migrate_rows");
        _db.exec("RELEASE tl_migrate_rows");
        throw;
    }
    logLine(QStringLiteral("[backend] moved %1 rows of %2 to their own table").arg(moved.size()).arg(table.name));
}

void RowStore::migrateLegacyRows() {
    // Every table exists from the start: the readers, which create nothing, can then serve each
    // one (and each table a read rule reads) from its first request.
    for (const QString &name : _tables.names())
        if (const TableSpec *t = _tables.find(name)) prepare(*t);
    finishLegacy();
}

void RowStore::finishLegacy() {
    if (!_legacy || storeInTransaction(_db)) return;
    if (_db.execAndGet("SELECT EXISTS(SELECT 1 FROM rows)").getInt()) return;
    _db.exec("DROP TABLE rows");
    _legacy = false;
    if (!_backupPath.isEmpty() && QFile::exists(_backupPath)) QFile::remove(_backupPath);
}

std::shared_ptr<SQLite::Statement> RowStore::reusableQuery(const std::string &sql) {
    constexpr size_t kKeptQueries = 128;
    if (const auto kept = _queries.find(sql); kept != _queries.end()) {
        if (kept->second.use_count() > 1) return std::make_shared<SQLite::Statement>(_db, sql);
        kept->second->reset();
        kept->second->clearBindings();
        return kept->second;
    }
    if (_queries.size() >= kKeptQueries) std::erase_if(_queries, [](const auto &kept) { return kept.second.use_count() == 1; });
    return _queries.emplace(sql, std::make_shared<SQLite::Statement>(_db, sql)).first->second;
}

std::shared_ptr<SQLite::Statement> RowStore::selectStatement(const TableSpec &table, const SqlClause &where,
                                                             const std::string &orderBy, std::optional<qint64> limit,
                                                             std::optional<qint64> offset) {
    const std::string name = sqlTable(table);
    std::string sql = "SELECT " + sqlOf(table).columnList + " FROM " + name + " WHERE " + (where.sql.empty() ? "1" : where.sql) +
                      " ORDER BY " + (orderBy.empty() ? "rowid" : orderBy);
    if (limit || offset) sql += " LIMIT ? OFFSET ?";
    std::shared_ptr<SQLite::Statement> q = reusableQuery(sql);
    bindArgs(*q, where.args);
    if (limit || offset) {
        q->bind(int(where.args.size()) + 1, static_cast<int64_t>(limit.value_or(-1)));
        q->bind(int(where.args.size()) + 2, static_cast<int64_t>(offset.value_or(0)));
    }
    return q;
}

std::vector<Json> RowStore::select(const TableSpec &table, const SqlClause &where, const std::string &orderBy,
                                   std::optional<qint64> limit, std::optional<qint64> offset, qint64 maxBytes,
                                   const QStringList &measured) {
    const auto statement = selectStatement(table, where, orderBy, limit, offset);
    SQLite::Statement &q = *statement;
    StoreStatementReset done{q};
    const std::vector<std::string> &keys = sqlOf(table).keys;
    std::vector<int> counted;
    for (int i = 0; i < int(table.columns.size()); ++i)
        if (measured.isEmpty() || measured.contains(table.columns[size_t(i)].name)) counted.push_back(i);
    std::vector<Json> out;
    qint64 bytes = 0;
    while (q.executeStep()) {
        if (maxBytes > 0) {
            for (const int i : counted) bytes += storeCellBytes(q.getColumn(i));
            if (bytes > maxBytes && !out.empty()) break;
        }
        out.push_back(readRow(table, keys, q, 0));
    }
    return out;
}

QByteArray RowStore::selectJsonArray(const TableSpec &table, const SqlClause &where, const std::string &orderBy,
                                     std::optional<qint64> limit, std::optional<qint64> offset, qint64 &rowCount,
                                     qint64 maxBytes) {
    const auto statement = selectStatement(table, where, orderBy, limit, offset);
    SQLite::Statement &q = *statement;
    StoreStatementReset done{q};
    const std::vector<std::string> &keys = sqlOf(table).jsonKeys;
    // Every loop may be building one of these at once. The answer grows by reallocation, which
    // moves a large buffer's pages rather than copying them, and is returned as it was built: the
    // loop holds it once while building it, not an old and a new copy side by side.
    QByteArray out = "[";
    std::string row;
    rowCount = 0;
    while (q.executeStep()) {
        row.assign(rowCount ? ",{" : "{");
        for (size_t i = 0; i < table.columns.size(); ++i) {
            if (i) row += ',';
            row += keys[i];
            storeAppendCell(row, table.columns[i], q.getColumn(int(i)));
        }
        row += '}';
        const qsizetype needed = out.size() + qsizetype(row.size()) + 1;
        if (maxBytes > 0 && rowCount > 0 && needed > maxBytes) break;
        if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
        out.append(row.data(), qsizetype(row.size()));
        ++rowCount;
    }
    out += ']';
    return out;
}

std::vector<Json> RowStore::selectKept(const TableSpec &table, const std::string &shape, const std::function<SqlClause()> &where,
                                       const std::vector<SqlArg> &args, std::vector<qint64> *places) {
    prepare(table);
    TableSql &sql = sqlOf(table);
    std::unique_ptr<SQLite::Statement> &kept = sql.keptSelects[shape];
    if (!kept) {
        const SqlClause clause = where();
        kept = std::make_unique<SQLite::Statement>(_db, "SELECT rowid, " + sql.columnList + " FROM " + storeSqlName(table.name) +
                                                            " WHERE " + (clause.sql.empty() ? "1" : clause.sql) + " ORDER BY rowid");
    }
    // Reset and cleared after every use (below), so it comes here ready to bind.
    SQLite::Statement &q = *kept;
    StoreStatementReset done{q};
    bindArgs(q, args);
    std::vector<Json> out;
    while (q.executeStep()) {
        out.push_back(readRow(table, sql.keys, q, 1));
        if (places) places->push_back(q.getColumn(0).getInt64());
    }
    return out;
}

qint64 RowStore::count(const TableSpec &table, const SqlClause &where) {
    const std::string name = sqlTable(table);
    const auto statement = reusableQuery("SELECT count(*) FROM " + name + " WHERE " + (where.sql.empty() ? "1" : where.sql));
    SQLite::Statement &q = *statement;
    StoreStatementReset done{q};
    bindArgs(q, where.args);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

std::vector<Json> RowStore::scan(const TableSpec &table, const std::optional<QString> &owner) {
    SqlClause where{"1", {}};
    if (owner && table.ownerColumn.isEmpty()) return {};
    if (owner) where = SqlClause{quoteIdent(table.ownerColumn) + " = ?", {owner->toStdString()}};
    return select(table, where);
}

QString RowStore::keyOf(const TableSpec &table, const Json &row) const {
    Json key = Json::array();
    for (const auto &k : table.key) {
        const std::string name = k.toStdString();
        key.push_back(row.contains(name) ? row.at(name) : Json());
    }
    return fromStd(key.dump());
}

/// The key columns of a row as "k1 IS ? AND k2 IS ?" with their values.
static SqlClause storeKeyMatch(const TableSpec &table, const Json &row) {
    SqlClause out;
    for (const auto &k : table.key) {
        if (!out.sql.empty()) out.sql += " AND ";
        out.sql += quoteIdent(k) + " IS ?";
        const ColumnSpec *col = table.column(k);
        const Json v = row.value(k.toStdString(), Json());
        out.args.push_back(col ? storeEncode(*col, v) : SqlArg(std::monostate{}));
    }
    if (out.sql.empty()) out.sql = "0";
    return out;
}

std::optional<Json> RowStore::find(const TableSpec &table, const Json &row) {
    prepare(table);
    TableSql &sql = sqlOf(table);
    SQLite::Statement &q = cached(sql.findQuery, sql.findByKey);
    StoreStatementReset done{q};
    int i = 1;
    for (const auto &k : table.key) {
        const ColumnSpec *col = table.column(k);
        const auto cell = row.find(k.toStdString());
        if (col) storeBind(q, i, *col, cell == row.end() ? nullptr : &*cell);
        ++i;
    }
    if (!q.executeStep()) return std::nullopt;
    return readRow(table, sqlOf(table).keys, q, 0);
}

std::optional<Json> RowStore::findEqual(const TableSpec &table, const Json &row, const QStringList &columns, const Json *self) {
    SqlClause where;
    for (const auto &c : columns) {
        const ColumnSpec *col = table.column(c);
        const Json v = row.value(c.toStdString(), Json());
        if (!col || (v.is_null() && !table.uniqueNullsEqual)) return std::nullopt;  // null never equals
        if (!where.sql.empty()) where.sql += " AND ";
        where.sql += quoteIdent(c) + (v.is_null() ? " IS NULL" : " = ?");
        if (!v.is_null()) where.args.push_back(storeEncode(*col, v));
    }
    if (where.sql.empty()) return std::nullopt;
    if (self) {
        const SqlClause own = storeKeyMatch(table, *self);
        where.sql += " AND NOT (" + own.sql + ")";
        where.args.insert(where.args.end(), own.args.begin(), own.args.end());
    }
    // Asked for every written row: the statement is kept (its text varies only with which
    // values are null).
    SQLite::Statement &q =
        cached("SELECT " + sqlOf(table).columnList + " FROM " + sqlTable(table) + " WHERE " + where.sql + " ORDER BY rowid LIMIT 1");
    StoreStatementReset done{q};
    bindArgs(q, where.args);
    if (!q.executeStep()) return std::nullopt;
    return readRow(table, sqlOf(table).keys, q, 0);
}

Json RowStore::withDefaults(const TableSpec &table, Json row, const Caller &caller) {
    if (!row.is_object()) return row;
    const std::vector<std::string> &keys = sqlOf(table).keys;
    // Every default goes in after the columns given, so only those are looked through, once per
    // column; the object's own lookups would go through the defaults added so far, twice.
    // Room for every column at once, rather than growing the object column by column. The
    // entries move into a new object: growing the given one would copy every value, since an
    // entry's key is const and so an entry cannot be moved by the vector holding it.
    Json::object_t object;
    object.reserve(table.columns.size());
    for (auto &entry : row.get_ref<Json::object_t &>()) object.Container::emplace_back(entry.first, std::move(entry.second));
    const size_t given = object.size();
    auto isGiven = [&object, given](const std::string &name) {
        for (size_t i = 0; i < given; ++i)
            if ((object.begin() + ptrdiff_t(i))->first == name) return true;
        return false;
    };
    Json now;  // one time for every column stamped now
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const ColumnDefault kind = table.columns[i].defaultValue;
        const std::string &name = keys[i];
        if (kind == ColumnDefault::None || isGiven(name)) continue;
        object.Container::emplace_back(name, defaultOf(kind, now, caller));
    }
    row.get_ref<Json::object_t &>() = std::move(object);
    return row;
}

Json RowStore::defaultOf(ColumnDefault kind, Json &now, const Caller &caller) {
    switch (kind) {
    case ColumnDefault::None:
    case ColumnDefault::Null: return Json();
    case ColumnDefault::NewUuid: return newUuidText();
    case ColumnDefault::Now:
        if (now.is_null()) now = timestampNowText();
        return now;
    case ColumnDefault::CallerId:
        if (caller.userId.isEmpty()) return Json();
        // The rows of one request are one caller's: its id is written out once.
        if (_callerIdOf != caller.userId) {
            _callerIdOf = caller.userId;
            _callerIdText = caller.userId.toStdString();
        }
        return _callerIdText;
    case ColumnDefault::False: return false;
    case ColumnDefault::True: return true;
    case ColumnDefault::Zero: return 0;
    case ColumnDefault::EmptyObject: return Json::object();
    case ColumnDefault::EmptyArray: return Json::array();
    }
    return Json();
}

RowStore::SequenceBatch::SequenceBatch(RowStore &rows) : _rows(rows), _owner(!rows._batchSeqs) {
    if (_owner) _rows._batchSeqs.emplace();
}

RowStore::SequenceBatch::~SequenceBatch() {
    if (_owner) _rows._batchSeqs.reset();
}

void RowStore::SequenceBatch::store() {
    if (!_owner) return;
    for (const auto &[user, seq] : *_rows._batchSeqs) {
        SQLite::Statement &q = _rows.cached("INSERT INTO user_seqs(user_id, seq) VALUES(?, ?) "
                                            "ON CONFLICT(user_id) DO UPDATE SET seq = excluded.seq");
        StoreStatementReset done{q};
        q.bind(1, user);
        q.bind(2, static_cast<int64_t>(seq));
        q.exec();
    }
    _rows._batchSeqs->clear();
}

qint64 RowStore::rowBytes(const TableSpec &table, const Json &row) {
    qint64 bytes = 0;
    for (const auto &c : table.columns) {
        if (c.type == ColumnType::Integer || c.type == ColumnType::Number || c.type == ColumnType::Boolean) continue;
        const auto cell = row.find(c.name.toStdString());
        if (cell == row.end() || cell->is_null()) continue;
        if (c.type != ColumnType::Json && cell->is_string()) bytes += qint64(cell->get_ref<const std::string &>().size());
        else bytes += qint64(cell->dump().size());
    }
    return bytes;
}

RowStore::Usage RowStore::usage(const TableSpec &table, const QString &owner) {
    SQLite::Statement &q = cached("SELECT rows, bytes FROM user_usage WHERE table_name = ? AND user_id = ?");
    {
        StoreStatementReset done{q};
        q.bind(1, table.name.toStdString());
        q.bind(2, owner.toStdString());
        if (q.executeStep()) return Usage{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
    }
    // Rows written before the table kept count: counted once, from the sizes SQL keeps of them.
    std::string sum;
    for (const auto &c : table.columns) {
        if (c.type == ColumnType::Integer || c.type == ColumnType::Number || c.type == ColumnType::Boolean) continue;
        sum += (sum.empty() ? "" : "+") + ("coalesce(length(CAST(" + quoteIdent(c.name) + " AS BLOB)),0)");
    }
    Usage counted;
    {
        SQLite::Statement count(_db, "SELECT count(*), coalesce(sum(" + (sum.empty() ? std::string("0") : sum) + "),0) FROM " +
                                         sqlTable(table) + " WHERE " + quoteIdent(table.ownerColumn) + " = ?");
        count.bind(1, owner.toStdString());
        if (count.executeStep()) counted = Usage{count.getColumn(0).getInt64(), count.getColumn(1).getInt64()};
    }
    SQLite::Statement &put = cached("INSERT OR REPLACE INTO user_usage(table_name, user_id, rows, bytes) VALUES(?, ?, ?, ?)");
    StoreStatementReset done{put};
    put.bind(1, table.name.toStdString());
    put.bind(2, owner.toStdString());
    put.bind(3, static_cast<int64_t>(counted.rows));
    put.bind(4, static_cast<int64_t>(counted.bytes));
    put.exec();
    return counted;
}

void RowStore::addUsage(const TableSpec &table, const Json &row, int sign) {
    const QString owner = rowOwner(table, row);
    if (owner.isEmpty()) return;
    usage(table, owner);  // counted from the rows before the first change
    SQLite::Statement &q = cached("UPDATE user_usage SET rows = max(0, rows + ?), bytes = max(0, bytes + ?) "
                                  "WHERE table_name = ? AND user_id = ?");
    StoreStatementReset done{q};
    q.bind(1, static_cast<int64_t>(sign));
    q.bind(2, static_cast<int64_t>(sign * rowBytes(table, row)));
    q.bind(3, table.name.toStdString());
    q.bind(4, owner.toStdString());
    q.exec();
}

qint64 RowStore::storedSeq(const std::string &userId) {
    SQLite::Statement &q = cached("SELECT seq FROM user_seqs WHERE user_id = ?");
    StoreStatementReset done{q};
    q.bind(1, userId);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

qint64 RowStore::nextBatchSeq(const std::string &userId) {
    auto pending = _batchSeqs->find(userId);
    if (pending == _batchSeqs->end()) pending = _batchSeqs->emplace(userId, storedSeq(userId)).first;
    return ++pending->second;
}

qint64 RowStore::nextUserSeq(const QString &userId) {
    if (_batchSeqs) return nextBatchSeq(userId.toStdString());
    SQLite::Statement &q = cached("INSERT INTO user_seqs(user_id, seq) VALUES(?, 1) "
                                  "ON CONFLICT(user_id) DO UPDATE SET seq = seq + 1 RETURNING seq");
    StoreStatementReset done{q};
    q.bind(1, userId.toStdString());
    if (!q.executeStep()) throw StateError(QStringLiteral("no sequence number for ") + userId);
    return q.getColumn(0).getInt64();
}

qint64 RowStore::nextSharedSeq(const QStringList &userIds) {
    if (userIds.size() == 1) return nextUserSeq(userIds.front());
    qint64 next = 1;
    if (_batchSeqs) {
        for (const QString &id : userIds) {
            const std::string user = id.toStdString();
            auto pending = _batchSeqs->find(user);
            if (pending == _batchSeqs->end()) pending = _batchSeqs->emplace(user, storedSeq(user)).first;
            next = std::max(next, pending->second + 1);
        }
        for (const QString &id : userIds) (*_batchSeqs)[id.toStdString()] = next;
        return next;
    }
    for (const QString &id : userIds) next = std::max(next, storedSeq(id.toStdString()) + 1);
    for (const QString &id : userIds) {
        SQLite::Statement &q = cached("INSERT INTO user_seqs(user_id, seq) VALUES(?, ?) "
                                      "ON CONFLICT(user_id) DO UPDATE SET seq = excluded.seq");
        StoreStatementReset done{q};
        q.bind(1, id.toStdString());
        q.bind(2, static_cast<int64_t>(next));
        q.exec();
    }
    return next;
}

bool RowStore::updateInPlace(const TableSpec &table, const Json &row, const Json &previous, std::optional<qint64> place) {
    TableSql &sql = sqlOf(table);
    if (sql.updateByKey.empty()) return false;
    auto cellOf = [](const Json &r, const std::string &name) -> const Json * {
        const auto cell = r.find(name);
        return cell == r.end() ? nullptr : &*cell;
    };
    SQLite::Statement *q = nullptr;
    const std::vector<int> *sets = &sql.updatedColumns;
    if (!place) {
        q = &cached(sql.updateQuery, sql.updateByKey);
    } else {
        uint64_t kept = 0;  // the indexed columns whose values stay, a bit each
        for (size_t bit = 0; bit < sql.indexedUpdates.size(); ++bit) {
            const std::string &name = sql.keys[size_t(sql.updatedColumns[sql.indexedUpdates[bit]])];
            const Json *now = cellOf(row, name), *before = cellOf(previous, name);
            // The same value of the same kind is stored alike (1 and 1.0 compare equal, but are not).
            if (now && before ? now->type() == before->type() && *now == *before : !now && !before) kept |= uint64_t(1) << bit;
        }
        PlacedUpdate &placed = sql.updateAtPlace[kept];
        if (!placed.query) {
            std::string text;
            for (size_t u = 0, bit = 0; u < sql.updatedColumns.size(); ++u) {
                const bool indexed = bit < sql.indexedUpdates.size() && sql.indexedUpdates[bit] == u;
                if (indexed && (kept >> bit++ & 1)) continue;
                placed.columns.push_back(sql.updatedColumns[u]);
            }
            // A row whose every column set stays is still written with one of them.
            if (placed.columns.empty()) placed.columns.push_back(sql.updatedColumns.front());
            for (const int i : placed.columns) storeAppendListed(text, quoteIdent(table.columns[size_t(i)].name) + "=?");
            text = "UPDATE " + storeSqlName(table.name) + " SET " + text + " WHERE rowid = ?";
            for (const auto &k : table.key) text += " AND " + quoteIdent(k) + " IS ?";
            q = &cached(placed.query, text);
        } else {
            q = placed.query;  // reset after its last use
        }
        sets = &placed.columns;
    }
    StoreStatementReset done{*q};
    int bound = 1;
    for (const int i : *sets) storeBind(*q, bound++, table.columns[size_t(i)], cellOf(row, sql.keys[size_t(i)]));
    if (place) q->bind(bound++, static_cast<int64_t>(*place));
    for (const auto &k : table.key) {
        const ColumnSpec *col = table.column(k);
        if (col) storeBind(*q, bound, *col, cellOf(row, k.toStdString()));
        ++bound;
    }
    return q->exec() > 0;
}

bool RowStore::sameKey(const TableSpec &table, const Json &a, const Json &b) {
    static const Json missing;
    for (const auto &k : table.key) {
        const std::string name = k.toStdString();
        const auto x = a.find(name), y = b.find(name);
        const Json &va = x == a.end() ? missing : *x;
        const Json &vb = y == b.end() ? missing : *y;
        if (va.is_string() && vb.is_string()) {
            if (va.get_ref<const std::string &>() != vb.get_ref<const std::string &>()) return false;
        } else if (va.dump() != vb.dump()) {
            return false;
        }
    }
    return true;
}

void RowStore::upsert(const TableSpec &table, const Json &row, bool insertOnly) {
    TableSql &sql = sqlOf(table);
    SQLite::Statement &q = insertOnly ? cached(sql.insertQuery, sql.insert) : cached(sql.upsertQuery, sql.upsert);
    StoreStatementReset done{q};
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const auto cell = row.find(sql.keys[i]);
        storeBind(q, int(i) + 1, table.columns[i], cell == row.end() ? nullptr : &*cell);
    }
    q.exec();
}

Json RowStore::write(const TableSpec &table, Json row, const std::optional<Json> &previous, bool keepUpdatedAt, bool newKey,
                     std::optional<qint64> place) {
    prepare(table);
    const TableSql &sql = sqlOf(table);
    if (previous && sql.stampsCreated && previous->contains("created_at")) row["created_at"] = previous->at("created_at");
    if (sql.stampsUpdated && (!keepUpdatedAt || !row.contains("updated_at") || row["updated_at"].is_null()))
        row["updated_at"] = timestampNowText();
    if (table.synced && table.sequenceUsers.isEmpty()) {
        // One user's rows (the common case), numbered without a list of users.
        Json seq;
        const auto owner = sql.owner.empty() ? row.end() : row.find(sql.owner);
        if (owner != row.end() && owner->is_string() && !owner->get_ref<const std::string &>().empty()) {
            const std::string &user = owner->get_ref<const std::string &>();
            seq = _batchSeqs ? nextBatchSeq(user) : nextUserSeq(fromStd(user));
        }
        row["user_seq"] = std::move(seq);
    } else if (table.synced) {
        QStringList users;
        for (const QString &column : table.sequenceUsers) users << jsonString(row, column.toUtf8().constData());
        users.removeAll(QString());
        users.removeDuplicates();
        row["user_seq"] = users.isEmpty() ? Json() : Json(nextSharedSeq(users));
    }
    // A key change moves the row: drop the old key first.
    const bool moved = previous && !sameKey(table, *previous, row);
    if (moved) remove(table, *previous);
    else if (previous && table.quota) addUsage(table, *previous, -1);
    if (table.quota) addUsage(table, row, +1);
    // A row stored under its key is changed where it lies (should it have gone meanwhile, it is
    // written again as new, as the upsert would).
    if (!previous || moved || !updateInPlace(table, row, *previous, place)) upsert(table, row, newKey && !previous);
    return row;
}

namespace {

/// Resets a statement after a row's step, keeping its values: the next row binds every one again.
struct StoreStepReset {
    SQLite::Statement &q;
    ~StoreStepReset() {
        try {
            q.reset();
        } catch (...) {
        }
    }
};

/// Puts a text into a cell, in the cell's own text when it holds one (no new value made).
void storeAssignText(Json &cell, std::string &&text) {
    if (cell.is_string()) cell.get_ref<std::string &>() = std::move(text);
    else cell = std::move(text);
}

/// Copies a cell (none: null), into the cell's own text when both are texts.
void storeCopyCell(Json &to, const Json *from) {
    if (!from) to = nullptr;
    else if (from->is_string() && to.is_string()) to.get_ref<std::string &>() = from->get_ref<const std::string &>();
    else to = *from;
}

/// Rows in one insert statement of a bulk insert: past a few dozen the gain is small, and the
/// statement's parameters stay well within what SQLite allows.
constexpr size_t kStoreBatchRows = 50;
constexpr size_t kStoreBatchParameters = 999;

}  // namespace

RowStore::NewRows::NewRows(RowStore &rows, const TableSpec &table, const Caller &caller, size_t rowsSent)
    : _rows(rows), _table(table), _sql((rows.prepare(table), rows.sqlOf(table))), _callerId(caller.userId.toStdString()) {
    _shared.resize(table.columns.size());
    _isShared.assign(table.columns.size(), 1);
    if (!table.columns.empty())
        _batchRows = std::max<size_t>(1, std::min({kStoreBatchRows, kStoreBatchParameters / table.columns.size(), rowsSent}));
    if (_sql.batchInserts.size() <= _batchRows) _sql.batchInserts.resize(_batchRows + 1, nullptr);
    Json unused;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        const ColumnDefault kind = table.columns[i].defaultValue;
        // A row's time and a drawn id are the row's own; every other default is the same for all.
        if (kind == ColumnDefault::Now || kind == ColumnDefault::NewUuid) _isShared[i] = 0;
        else _shared[i] = rows.defaultOf(kind, unused, caller);
    }
}

RowStore::NewRows::~NewRows() {
    // Text bound in place points into the request.
    auto release = [](SQLite::Statement *q) {
        try {
            if (q) q->clearBindings();
        } catch (...) {
        }
    };
    for (SQLite::Statement *q : _sql.batchInserts) release(q);
    for (SQLite::Statement *q : {_find, _insert, _upsert}) release(q);
}

const Json *RowStore::NewRows::defaultCell(size_t i, Json &made, Json &now, bool &nowDrawn) {
    if (_isShared[i]) return &_shared[i];
    if (_table.columns[i].defaultValue == ColumnDefault::NewUuid) {
        storeAssignText(made, newUuidText());
        return &made;
    }
    // Every column the row stamps now holds the one time.
    if (!nowDrawn) {
        storeAssignText(now, timestampNowText());
        nowDrawn = true;
    }
    return &now;
}

bool RowStore::NewRows::holdsKey(const Cells &cells) {
    flush();
    if (!_find) _find = &_rows.cached(_sql.findQuery, _sql.findByKey);
    SQLite::Statement &q = *_find;
    StoreStepReset done{q};
    int bound = 1;
    for (const auto &k : _table.key)
        for (size_t i = 0; i < _table.columns.size(); ++i)
            if (_table.columns[i].name == k) storeBind(q, bound++, _table.columns[i], cells[i]);
    return q.executeStep();
}

void RowStore::NewRows::insert(Cells &cells, bool newKey) {
    const TableSql &sql = _sql;
    if (sql.updatedIndex >= 0 && (!cells[size_t(sql.updatedIndex)] || cells[size_t(sql.updatedIndex)]->is_null())) {
        storeAssignText(_stamp, timestampNowText());
        cells[size_t(sql.updatedIndex)] = &_stamp;
    }
    if (_table.synced && sql.seqIndex >= 0) {
        const Json *owner = sql.ownerIndex >= 0 ? cells[size_t(sql.ownerIndex)] : nullptr;
        if (owner && owner->is_string() && !owner->get_ref<const std::string &>().empty()) {
            const std::string &user = owner->get_ref<const std::string &>();
            _seq = _rows._batchSeqs ? _rows.nextBatchSeq(user) : _rows.nextUserSeq(fromStd(user));
        } else {
            _seq = nullptr;
        }
        cells[size_t(sql.seqIndex)] = &_seq;
    }
    const size_t columns = _table.columns.size();
    if (newKey && _batchRows > 1) {
        if (_waiting.empty()) _waiting.resize(_batchRows * columns);
        Json *row = _waiting.data() + _waitingRows * columns;
        for (size_t i = 0; i < columns; ++i) storeCopyCell(row[i], cells[i]);
        if (++_waitingRows == _batchRows) flush();
        return;
    }
    flush();
    SQLite::Statement *&kept = newKey ? _insert : _upsert;
    if (!kept) kept = newKey ? &_rows.cached(_sql.insertQuery, _sql.insert) : &_rows.cached(_sql.upsertQuery, _sql.upsert);
    SQLite::Statement &q = *kept;
    StoreStepReset done{q};
    for (size_t i = 0; i < columns; ++i) storeBind(q, int(i) + 1, _table.columns[i], cells[i]);
    q.exec();
}

void RowStore::NewRows::flush() {
    if (!_waitingRows) return;
    const size_t rows = std::exchange(_waitingRows, 0);
    SQLite::Statement *&kept = rows == 1 ? _insert : _sql.batchInserts[rows];
    if (!kept && rows == 1) {
        kept = &_rows.cached(_sql.insertQuery, _sql.insert);
    } else if (!kept) {
        // The insert's text with a list of values per row.
        const std::string &one = _sql.insert;
        const size_t values = one.rfind(" VALUES(");
        std::string text = one;
        for (size_t r = 1; r < rows; ++r) text += ',' + one.substr(values + 7);
        kept = &_rows.cached(text);
    }
    SQLite::Statement &q = *kept;
    StoreStepReset done{q};
    const size_t columns = _table.columns.size();
    int bound = 1;
    for (size_t r = 0; r < rows; ++r)
        for (size_t i = 0; i < columns; ++i) storeBind(q, bound++, _table.columns[i], &_waiting[r * columns + i]);
    q.exec();
}

void RowStore::remove(const TableSpec &table, const Json &row) {
    const std::string name = sqlTable(table);
    if (table.quota) addUsage(table, row, -1);
    const SqlClause match = storeKeyMatch(table, row);
    SQLite::Statement &q = cached("DELETE FROM " + name + " WHERE " + match.sql);
    StoreStatementReset done{q};
    bindArgs(q, match.args);
    q.exec();
}

void RowStore::connectNotify(const QMetaMethod &signal) {
    if (signal == QMetaMethod::fromSignal(&RowStore::rowsChanged)) ++_changeReceivers;
}

void RowStore::disconnectNotify(const QMetaMethod &signal) {
    // One call may stand for several connections: every one of a receiver's, or of the signal's,
    // ended at once (an invalid method: every connection of the object). The count is taken again
    // the next time it is asked, outside Qt's locks, which may be held here. A receiver that goes
    // reports each of its connections before it is removed, and the decrement covers those.
    if (signal == QMetaMethod::fromSignal(&RowStore::rowsChanged)) --_changeReceivers;
    if (!signal.isValid() || signal == QMetaMethod::fromSignal(&RowStore::rowsChanged)) _recount = true;
}

bool RowStore::changesHeard() const {
    if (_recount.exchange(false)) _changeReceivers = receivers(SIGNAL(rowsChanged(std::vector<tl::backend::RowChange>)));
    const int everyChange = _changeReceivers.load() - (_listeningWhen ? 1 : 0);
    return everyChange > 0 || (_listeningWhen && _listeningWhen());
}

Json RowStore::insertAsService(const QString &tableName, Json row) {
    const TableSpec *table = _tables.find(tableName);
    if (!table) throw ArgumentError(QStringLiteral("unknown table ") + tableName);
    const Caller service{QString(), QStringLiteral("service_role"), QString()};
    row = withDefaults(*table, std::move(row), service);
    if (find(*table, row)) throw StateError(QStringLiteral("duplicate key in ") + tableName);
    Json stored = write(*table, std::move(row), std::nullopt, true);
    publish(RowChange{tableName, RowChange::Type::Insert, stored, Json()});
    return stored;
}

}  // namespace tl::backend

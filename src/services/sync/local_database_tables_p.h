#pragma once
// Internal to the local database: reading, writing and validating rows over the tables' one
// declared mapping (local_database_mapping_p.h). Include only from the local database's own sources.
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>

#include "services/sync/local_database.h"
#include "services/sync/local_database_mapping_p.h"
#include "utils/errors.h"
#include "utils/local_time_converter.h"

namespace tl::localdb {

// ---- values ----------------------------------------------------------------------------------

// Stored times are read as local times; `times` converts those of one query's rows.
inline void readColumnValue(const SQLite::Column &c, QString &out, LocalTimeConverter &) { out = QString::fromUtf8(c.getText()); }
inline void readColumnValue(const SQLite::Column &c, qint64 &out, LocalTimeConverter &) { out = c.getInt64(); }
inline void readColumnValue(const SQLite::Column &c, bool &out, LocalTimeConverter &) { out = c.getInt64() != 0; }
inline void readColumnValue(const SQLite::Column &c, QDateTime &out, LocalTimeConverter &times) {
    out = times.fromSecsSinceEpoch(c.getInt64());
}
template <class T>
void readColumnValue(const SQLite::Column &c, std::optional<T> &out, LocalTimeConverter &times) {
    if (c.isNull()) {
        out.reset();
    } else {
        T value;
        readColumnValue(c, value, times);
        out = std::move(value);
    }
}

inline void bindColumnValue(SQLite::Statement &s, int index, const QString &v) { s.bind(index, v.toStdString()); }
inline void bindColumnValue(SQLite::Statement &s, int index, qint64 v) { s.bind(index, static_cast<int64_t>(v)); }
inline void bindColumnValue(SQLite::Statement &s, int index, bool v) { s.bind(index, v ? 1 : 0); }
inline void bindColumnValue(SQLite::Statement &s, int index, const QDateTime &v) {
    s.bind(index, static_cast<int64_t>(toStoredSeconds(v)));
}
template <class T>
void bindColumnValue(SQLite::Statement &s, int index, const std::optional<T> &v) {
    if (v) bindColumnValue(s, index, *v);
    else s.bind(index);
}

/// Binds a list of plain values (QString, qint64 …) to ?1, ?2 … in order.
template <class... Args>
void bindParams(SQLite::Statement &s, const Args &...args) {
    int index = 1;
    (bindColumnValue(s, index++, args), ...);
}

/// Runs one statement with `params` bound in order; answers the number of rows it changed.
template <class... Params>
int execLocal(SQLite::Database &db, const std::string &sql, const Params &...params) {
    SQLite::Statement s(db, sql);
    bindParams(s, params...);
    return s.exec();
}

/// Binds each of `values` in order, from the parameter `first` on.
inline void bindParamList(SQLite::Statement &s, int first, const QStringList &values) {
    for (const QString &v : values) bindColumnValue(s, first++, v);
}

/// One table name as a list (a braced list inside a coroutine trips GCC 12).
inline QStringList tableList(const QString &table) { return QStringList{table}; }

inline QString sqlQuoted(const QString &name) { return u'"' + name + u'"'; }

/// "?, ?, …": `count` parameter marks.
inline QString sqlPlaceholders(qsizetype count) {
    QStringList marks;
    for (qsizetype i = 0; i < count; ++i) marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

/// Reads a row record from the current result row, looking each column up by its name.
template <class Row>
Row readLocalRow(SQLite::Statement &s, LocalTimeConverter &times) {
    Row row;
    TableTraits<Row>::each(row, [&](const ColumnSpec &column, auto &member) { readColumnValue(s.getColumn(column.name), member, times); });
    return row;
}

template <class Row>
QList<Row> readLocalRows(SQLite::Statement &s) {
    LocalTimeConverter times;
    QList<Row> rows;
    while (s.executeStep()) rows << readLocalRow<Row>(s, times);
    return rows;
}

/// "SELECT * FROM \"t\" " – the start of a row query of a record's table.
template <class Row>
QString selectLocalRows() {
    return QStringLiteral("SELECT * FROM ") + sqlQuoted(TableTraits<Row>::def().name) + u' ';
}

/// The query of the rows of a record's table that `tail` ("WHERE …", "ORDER BY …") picks, with
/// `params` bound to its parameters in order.
template <class Row, class... Params>
std::function<QList<Row>(SQLite::Database &)> rowsWhere(QString tail, Params... params) {
    return [tail = std::move(tail), params...](SQLite::Database &db) {
        SQLite::Statement s(db, (selectLocalRows<Row>() + tail).toStdString());
        bindParams(s, params...);
        return readLocalRows<Row>(s);
    };
}

/// As rowsWhere, the first row only.
template <class Row, class... Params>
std::function<std::optional<Row>(SQLite::Database &)> firstRowWhere(QString tail, Params... params) {
    return [tail = std::move(tail), params...](SQLite::Database &db) -> std::optional<Row> {
        SQLite::Statement s(db, (selectLocalRows<Row>() + tail).toStdString());
        bindParams(s, params...);
        if (!s.executeStep()) return std::nullopt;
        LocalTimeConverter times;
        return readLocalRow<Row>(s, times);
    };
}

/// The present columns of a companion.
template <class Companion>
QStringList presentLocalColumns(const Companion &c) {
    QStringList columns;
    TableTraits<Companion>::each(c, [&](const ColumnSpec &column, const auto &slot) {
        if (slot.present()) columns << QString::fromLatin1(column.name);
    });
    return columns;
}

/// Refuses an insert that leaves out a required column.
template <class Companion>
void validateLocalInsert(const Companion &c) {
    const QStringList present = presentLocalColumns(c);
    QStringList missing;
    for (const ColumnDef &column : TableTraits<Companion>::def().columns)
        if (column.requiredOnInsert() && !present.contains(column.name)) missing << column.fieldName();
    if (!missing.isEmpty())
        throw InvalidDataError(QString::fromLatin1(TableTraits<Companion>::typeName) +
                               QStringLiteral(": required field(s) missing: ") + missing.join(QStringLiteral(", ")));
}

enum class LocalWriteMode { Insert, InsertOrReplace, Upsert };

/// The statement that writes a companion's present columns; bind with bindLocalCompanion.
template <class Companion>
QString localWriteSql(const Companion &c, LocalWriteMode mode) {
    const TableDef &def = TableTraits<Companion>::def();
    const QStringList columns = presentLocalColumns(c);
    QStringList names, marks, updates;
    for (const QString &column : columns) {
        names << sqlQuoted(column);
        marks << QStringLiteral("?");
        if (!def.primaryKey.contains(column)) updates << sqlQuoted(column) + QStringLiteral(" = excluded.") + sqlQuoted(column);
    }
    QString sql = mode == LocalWriteMode::InsertOrReplace ? QStringLiteral("INSERT OR REPLACE INTO ") : QStringLiteral("INSERT INTO ");
    sql += sqlQuoted(def.name);
    sql += columns.isEmpty() ? QStringLiteral(" DEFAULT VALUES")
                             : QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                                   marks.join(QStringLiteral(", ")) + u')';
    if (mode == LocalWriteMode::Upsert) {
        QStringList keys;
        for (const QString &k : def.primaryKey) keys << sqlQuoted(k);
        sql += QStringLiteral(" ON CONFLICT (") + keys.join(QStringLiteral(", ")) + QStringLiteral(") DO ");
        sql += updates.isEmpty() ? QStringLiteral("NOTHING") : QStringLiteral("UPDATE SET ") + updates.join(QStringLiteral(", "));
    }
    return sql;
}

template <class Companion>
void bindLocalCompanion(SQLite::Statement &s, const Companion &c) {
    int index = 1;
    TableTraits<Companion>::each(c, [&](const ColumnSpec &, const auto &slot) {
        if (slot.present()) bindColumnValue(s, index++, slot.value());
    });
}

/// Validates, then writes one companion on an open connection. Returns the changed row count.
template <class Companion>
int writeLocalCompanion(SQLite::Database &db, const Companion &c, LocalWriteMode mode) {
    SQLite::Statement s(db, localWriteSql(c, mode).toStdString());
    bindLocalCompanion(s, c);
    return s.exec();
}

/// The statements of one batch of writes, each prepared once: the rows of a pulled page share
/// their SQL, and preparing it again for every row costs more than the write itself.
class LocalStatementCache {
public:
    explicit LocalStatementCache(SQLite::Database &db) : _db(db) {}
    SQLite::Database &db() { return _db; }
    /// The statement of that text, reset and without bindings.
    SQLite::Statement &statement(const std::string &sql) {
        std::unique_ptr<SQLite::Statement> &slot = _statements[sql];
        if (!slot) {
            slot = std::make_unique<SQLite::Statement>(_db, sql);
        } else {
            slot->reset();
            slot->clearBindings();
        }
        return *slot;
    }
    /// The statement that writes companions with the same present columns in that mode (see
    /// localWriteSql), reset and without bindings. Its text is made once, not for every row.
    template <class Companion>
    SQLite::Statement &writeStatement(const Companion &c, LocalWriteMode mode) {
        std::uint64_t present = 0;
        int bit = 0;
        TableTraits<Companion>::each(c, [&](const ColumnSpec &, const auto &slot) {
            if (slot.present()) present |= std::uint64_t(1) << bit;
            ++bit;
        });
        SQLite::Statement *&known = _writes[{&TableTraits<Companion>::def(), present * 3 + std::uint64_t(mode)}];
        if (!known) return *(known = &statement(localWriteSql(c, mode).toStdString()));
        known->reset();
        known->clearBindings();
        return *known;
    }

private:
    SQLite::Database &_db;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> _statements;
    std::map<std::pair<const TableDef *, std::uint64_t>, SQLite::Statement *> _writes;  // into _statements
};

template <class Companion>
int writeLocalCompanion(LocalStatementCache &cache, const Companion &c, LocalWriteMode mode) {
    SQLite::Statement &s = cache.writeStatement(c, mode);
    bindLocalCompanion(s, c);
    return s.exec();
}

/// Inserts an outbox entry (with `coalesce`, after deleting the user's queued entries of the same
/// kind and row); answers its id.
qint64 insertPendingOp(SQLite::Database &db, const PendingOpsCompanion &op, bool coalesce);

}  // namespace tl::localdb

#pragma once
// Rows of the registered tables, kept as JSON documents in one SQLite table keyed by
// (table, primary key). Every filter and sort runs over these documents in memory, so no
// request text ever becomes SQL.
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "table_registry.h"
#include "utils/json.h"

namespace SQLite {
class Database;
}

namespace tl::backend {

struct RowChange {
    enum class Type { Insert, Update, Delete };
    QString table;
    Type type = Type::Insert;
    Json record;      // the row after the change (empty for a delete)
    Json oldRecord;   // the row before the change (empty for an insert)
};

class RowStore : public QObject {
    Q_OBJECT
public:
    RowStore(SQLite::Database &db, const TableRegistry &tables, QObject *parent = nullptr);

    SQLite::Database &db() { return _db; }
    const TableRegistry &tables() const { return _tables; }

    /// Every row of the table, or only the rows whose owner column equals `owner`.
    std::vector<Json> scan(const TableSpec &table, const std::optional<QString> &owner = std::nullopt) const;
    /// The stored row with the same key as `row`.
    std::optional<Json> find(const TableSpec &table, const Json &row) const;
    /// The key text of a row (its key columns as a JSON array).
    QString keyOf(const TableSpec &table, const Json &row) const;

    /// Fills the columns an insert left out with their defaults.
    Json withDefaults(const TableSpec &table, Json row, const Caller &caller) const;
    /// Writes a row (insert or replace by key), stamping `updated_at` unless given and, for
    /// synced tables, the owner's next `user_seq`. Returns the row as stored.
    Json write(const TableSpec &table, Json row, const std::optional<Json> &previous, bool keepUpdatedAt);
    void remove(const TableSpec &table, const Json &row);

    /// The next sequence number of a user's synced rows: higher than every one before.
    qint64 nextUserSeq(const QString &userId);

    /// Inserts a row from server code (defaults applied, no access rules). Throws on a
    /// key conflict.
    Json insertAsService(const QString &table, Json row);

    /// Announces committed changes to realtime subscribers.
    void publish(const RowChange &change) { emit rowChanged(change); }

signals:
    void rowChanged(const tl::backend::RowChange &change);

private:
    SQLite::Database &_db;
    const TableRegistry &_tables;
};

}  // namespace tl::backend

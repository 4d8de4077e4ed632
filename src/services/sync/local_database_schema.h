#pragma once
// The shape of the per-user local database: the twelve tables with their columns (derived from the
// row records' mapping), the SQL that creates them, and the ladder of upgrade steps that brings an
// older file to the current version.
// Pure descriptions: nothing here touches a file (LocalDatabase runs them).
#include <QList>
#include <QString>
#include <QStringList>

namespace tl {

enum class ColumnKind { Text, Integer, DateTime, Boolean };

struct ColumnDef {
    QString name;              // the SQL column name ("line_count")
    ColumnKind kind = ColumnKind::Text;
    bool nullable = false;
    QString defaultSql;        // the default as an SQL literal ("0", "'{}'"); empty: no default
    QString constraint;        // extra constraint text ("CHECK (...)", "PRIMARY KEY AUTOINCREMENT")

    bool autoIncrement() const { return constraint.contains(QLatin1String("AUTOINCREMENT")); }
    /// NOT NULL, no default and not auto-incremented: an insert must give it.
    bool requiredOnInsert() const { return !nullable && defaultSql.isEmpty() && !autoIncrement(); }
    /// The row record's field name: the column name in lowerCamelCase ("line_count" → "lineCount").
    QString fieldName() const { return fieldNameOf(name); }
    static QString fieldNameOf(const QString &columnName);
    /// "\"line_count\" INTEGER NOT NULL DEFAULT 0"
    QString definition() const;
};

struct TableDef {
    QString name;
    QList<ColumnDef> columns;
    QStringList primaryKey;

    const ColumnDef *column(const QString &columnName) const;
    /// "CREATE TABLE IF NOT EXISTS \"t\" (<columns>, PRIMARY KEY (...));"
    QString createStatement() const;
};

namespace LocalSchema {

/// The version a file has once created or upgraded (SQLite's user version).
inline constexpr int schemaVersion = 13;

const TableDef &localChatSessions();
const TableDef &localFriendships();
const TableDef &localFriendMessages();
const TableDef &localTrees();
const TableDef &localCareLogs();
const TableDef &localPhotos();
const TableDef &localGenericRows();
const TableDef &localDictionaryRows();
const TableDef &localDictionaryVersions();
const TableDef &syncCursors();
const TableDef &syncKv();
const TableDef &pendingOps();

/// The twelve tables in their fixed order, which is also the order of creation.
const QList<const TableDef *> &allSchemaEntities();

/// One statement of an upgrade step.
struct MigrationAction {
    enum Kind { CreateTable, AddColumn, DropTable } kind;
    QString table;
    QString column;  // AddColumn only
};

/// One rung of the ladder: runs when the file's starting version is below `threshold`.
struct MigrationStep {
    int threshold;
    QList<MigrationAction> actions;
};

/// Steps 2 … 13 in ascending order.
const QList<MigrationStep> &migrationSteps();

/// The SQL of an action; an add-column action takes the column's current definition.
QString migrationSql(const MigrationAction &action);

}  // namespace LocalSchema
}  // namespace tl

/*
 * Builds SQLite statement text from the table and column descriptions and lists the upgrade
 * actions by version. The per-table accessors hand out descriptions derived from the row mapping,
 * and allSchemaEntities gathers pointers to them. migrationSteps takes table names from those same
 * descriptions, and migrationSql looks the names up again through allSchemaEntities to produce the
 * statement. A changed column description therefore alters both the create statement and an
 * add-column step for that column.
 */
#include "services/sync/local_database_schema.h"

#include "services/sync/local_database_mapping_p.h"

namespace tl {

namespace {

// The name is wrapped unchanged, so it must not contain a double quote itself.
QString schemaQuoted(const QString &name) { return u'"' + name + u'"'; }

QString schemaSqlType(ColumnKind kind) {
    // Date-times and booleans are stored as integers (whole seconds since the epoch, 0 or 1).
    return kind == ColumnKind::Text ? QStringLiteral("TEXT") : QStringLiteral("INTEGER");
}

}  // namespace

// Drops each underscore and upper-cases the character after it: "profile_display_name" becomes
// "profileDisplayName". The flag outlives a run of underscores, so "a__b" gives "aB", and a
// trailing underscore simply disappears.
QString ColumnDef::fieldNameOf(const QString &columnName) {
    QString out;
    bool upper = false;
    for (const QChar c : columnName) {
        if (c == u'_') {
            upper = true;
            continue;
        }
        out += upper ? c.toUpper() : c;
        upper = false;
    }
    return out;
}

// The default and the constraint are pasted in as raw SQL, so a text default has to bring its own
// quotes. An Integer column "id" with the constraint "PRIMARY KEY AUTOINCREMENT" gives "id"
// INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, with the name in double quotes.
QString ColumnDef::definition() const {
    QString sql = schemaQuoted(name) + u' ' + schemaSqlType(kind) + (nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
    if (!defaultSql.isEmpty()) sql += QStringLiteral(" DEFAULT ") + defaultSql;
    if (!constraint.isEmpty()) sql += u' ' + constraint;
    return sql;
}

// The match is case-sensitive. The pointer leads into `columns`, so it holds only while that list
// is unchanged; an unknown name gives null.
const ColumnDef *TableDef::column(const QString &columnName) const {
    for (const ColumnDef &c : columns)
        if (c.name == columnName) return &c;
    return nullptr;
}

QString TableDef::createStatement() const {
    QStringList defs;
    bool keyOnColumn = false;
    for (const ColumnDef &c : columns) {
        defs << c.definition();
        // SQLite allows one primary key per table and accepts AUTOINCREMENT only on the column's
        // own PRIMARY KEY. A column that declares the key itself must therefore suppress the
        // table-level clause below.
        keyOnColumn = keyOnColumn || c.constraint.contains(QLatin1String("PRIMARY KEY"));
    }
    QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + schemaQuoted(name) + QStringLiteral(" (") + defs.join(QStringLiteral(", "));
    // Without a key on a column, `primaryKey` must name at least one column, or the clause would
    // be an empty PRIMARY KEY () that SQLite rejects.
    if (!keyOnColumn) {
        QStringList keys;
        for (const QString &k : primaryKey) keys << schemaQuoted(k);
        sql += QStringLiteral(", PRIMARY KEY (") + keys.join(QStringLiteral(", ")) + u')';
    }
    return sql + QStringLiteral(");");
}

namespace LocalSchema {

const TableDef &localChatSessions() { return localdb::tableDefOf<LocalChatSession>(); }
const TableDef &localFriendships() { return localdb::tableDefOf<LocalFriendship>(); }
const TableDef &localFriendMessages() { return localdb::tableDefOf<LocalFriendMessage>(); }
const TableDef &localTrees() { return localdb::tableDefOf<LocalTree>(); }
const TableDef &localCareLogs() { return localdb::tableDefOf<LocalCareLog>(); }
const TableDef &localPhotos() { return localdb::tableDefOf<LocalPhoto>(); }
const TableDef &localGenericRows() { return localdb::tableDefOf<LocalGenericRow>(); }
const TableDef &localDictionaryRows() { return localdb::tableDefOf<LocalDictionaryRow>(); }
const TableDef &localDictionaryVersions() { return localdb::tableDefOf<LocalDictionaryVersion>(); }
const TableDef &syncCursors() { return localdb::tableDefOf<SyncCursor>(); }
const TableDef &syncKv() { return localdb::tableDefOf<SyncKvData>(); }
const TableDef &pendingOps() { return localdb::tableDefOf<PendingOp>(); }

const QList<const TableDef *> &allSchemaEntities() {
    // Keeps addresses, so the accessors must return references to objects that live as long as
    // this list.
    static const QList<const TableDef *> all{&localChatSessions(),   &localFriendships(),    &localFriendMessages(),
                                             &localTrees(),          &localCareLogs(),       &localPhotos(),
                                             &localGenericRows(),    &localDictionaryRows(), &localDictionaryVersions(),
                                             &syncCursors(),         &syncKv(),              &pendingOps()};
    return all;
}

// A file starting at version 9 is below the thresholds 10 to 13 and needs those four steps. The
// last threshold equals schemaVersion, so a new rung means raising that constant too.
const QList<MigrationStep> &migrationSteps() {
    using A = MigrationAction;
    auto create = [](const TableDef &t) { return A{A::CreateTable, t.name, {}}; };
    auto add = [](const TableDef &t, const char *column) { return A{A::AddColumn, t.name, QString::fromLatin1(column)}; };
    // Takes a plain name, because dropping a table needs no description of it.
    auto drop = [](const char *table) { return A{A::DropTable, QString::fromLatin1(table), {}}; };
    static const QList<MigrationStep> steps{
        {2, {create(localTrees()), create(localCareLogs()), create(localPhotos())}},
        {3, {create(localGenericRows())}},
        {4, {create(localDictionaryRows()), create(localDictionaryVersions())}},
        {5, {create(localChatSessions())}},
        {6, {add(localChatSessions(), "project_id")}},
        {7, {create(localFriendships()), create(localFriendMessages())}},
        {8, {add(localFriendships(), "remark_info")}},
        {9, {add(localFriendships(), "avatar_url")}},
        {10,
         {add(localFriendships(), "profile_username"), add(localFriendships(), "profile_display_name"),
          add(localFriendships(), "profile_gender")}},
        {11, {add(localChatSessions(), "persona_id")}},
        {12, {create(syncKv()), drop("local_conversations"), drop("local_messages")}},
        {13, {add(localChatSessions(), "model_id")}},
    };
    return steps;
}

// Answers an empty string when a create or add-column action names an unknown table, or a column
// its table lacks. Callers must be ready for that.
QString migrationSql(const MigrationAction &action) {
    const TableDef *table = nullptr;
    for (const TableDef *t : allSchemaEntities())
        if (t->name == action.table) table = t;
    switch (action.kind) {
    case MigrationAction::CreateTable:
        return table ? table->createStatement() : QString();
    case MigrationAction::AddColumn: {
        const ColumnDef *column = table ? table->column(action.column) : nullptr;
        if (!column) return {};
        // SQLite refuses to add a NOT NULL column without a non-null default, or a PRIMARY KEY
        // column, so a column listed in an add step must be described accordingly.
        return QStringLiteral("ALTER TABLE ") + schemaQuoted(action.table) + QStringLiteral(" ADD COLUMN ") +
               column->definition() + u';';
    }
    case MigrationAction::DropTable:
        // Uses the action's name directly, not the lookup; IF EXISTS lets a file without that
        // table pass.
        return QStringLiteral("DROP TABLE IF EXISTS ") + schemaQuoted(action.table) + u';';
    }
    return {};
}

}  // namespace LocalSchema
}  // namespace tl

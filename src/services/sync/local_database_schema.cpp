#include "services/sync/local_database_schema.h"

namespace tl {

namespace {

QString schemaQuoted(const QString &name) { return u'"' + name + u'"'; }

QString schemaSqlType(ColumnKind kind) {
    // Date-times and booleans are stored as integers (whole seconds since the epoch, 0 or 1).
    return kind == ColumnKind::Text ? QStringLiteral("TEXT") : QStringLiteral("INTEGER");
}

ColumnDef textColumn(const char *name) { return {QString::fromLatin1(name), ColumnKind::Text, false, {}, {}}; }
ColumnDef nullableTextColumn(const char *name) { return {QString::fromLatin1(name), ColumnKind::Text, true, {}, {}}; }
ColumnDef integerColumn(const char *name, const char *def = nullptr) {
    return {QString::fromLatin1(name), ColumnKind::Integer, false, def ? QString::fromLatin1(def) : QString(), {}};
}
ColumnDef nullableIntegerColumn(const char *name) { return {QString::fromLatin1(name), ColumnKind::Integer, true, {}, {}}; }
ColumnDef dateTimeColumn(const char *name) { return {QString::fromLatin1(name), ColumnKind::DateTime, false, {}, {}}; }
ColumnDef nullableDateTimeColumn(const char *name) { return {QString::fromLatin1(name), ColumnKind::DateTime, true, {}, {}}; }

}  // namespace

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

QString ColumnDef::definition() const {
    QString sql = schemaQuoted(name) + u' ' + schemaSqlType(kind) + (nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
    if (!defaultSql.isEmpty()) sql += QStringLiteral(" DEFAULT ") + defaultSql;
    if (!constraint.isEmpty()) sql += u' ' + constraint;
    return sql;
}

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
        keyOnColumn = keyOnColumn || c.constraint.contains(QLatin1String("PRIMARY KEY"));
    }
    QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + schemaQuoted(name) + QStringLiteral(" (") + defs.join(QStringLiteral(", "));
    if (!keyOnColumn) {
        QStringList keys;
        for (const QString &k : primaryKey) keys << schemaQuoted(k);
        sql += QStringLiteral(", PRIMARY KEY (") + keys.join(QStringLiteral(", ")) + u')';
    }
    return sql + QStringLiteral(");");
}

namespace LocalSchema {

const TableDef &localChatSessions() {
    static const TableDef t{QStringLiteral("local_chat_sessions"),
                            {textColumn("session_id"), textColumn("user_id"), textColumn("device_id"), nullableTextColumn("title"),
                             integerColumn("line_count", "0"), integerColumn("byte_size", "0"), nullableTextColumn("forked_from"),
                             nullableTextColumn("project_id"), nullableTextColumn("persona_id"), nullableTextColumn("model_id"), dateTimeColumn("mtime"),
                             {QStringLiteral("deleted"), ColumnKind::Boolean, false, QStringLiteral("0"),
                              QStringLiteral("CHECK (\"deleted\" IN (0, 1))")}},
                            {QStringLiteral("session_id")}};
    return t;
}

const TableDef &localFriendships() {
    static const TableDef t{QStringLiteral("local_friendships"),
                            {textColumn("user_id"), textColumn("friend_id"), textColumn("status"), nullableTextColumn("alias"),
                             nullableTextColumn("profile_username"), nullableTextColumn("profile_display_name"), nullableTextColumn("profile_gender"),
                             nullableTextColumn("avatar_url"),
                             {QStringLiteral("remark_info"), ColumnKind::Text, false, QStringLiteral("'{}'"), {}},
                             integerColumn("user_seq"), dateTimeColumn("mtime")},
                            {QStringLiteral("user_id"), QStringLiteral("friend_id")}};
    return t;
}

const TableDef &localFriendMessages() {
    static const TableDef t{QStringLiteral("local_friend_messages"),
                            {textColumn("id"), textColumn("sender_id"), textColumn("receiver_id"), textColumn("msg_type"), textColumn("content"),
                             {QStringLiteral("payload"), ColumnKind::Text, false, QStringLiteral("'{}'"), {}},
                             integerColumn("user_seq"), dateTimeColumn("created_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localTrees() {
    static const TableDef t{QStringLiteral("local_trees"),
                            {textColumn("id"), textColumn("user_id"), textColumn("entity_json"), nullableIntegerColumn("user_seq"),
                             dateTimeColumn("updated_at"), dateTimeColumn("created_at"), nullableDateTimeColumn("deleted_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localCareLogs() {
    static const TableDef t{QStringLiteral("local_care_logs"),
                            {textColumn("id"), textColumn("tree_id"), textColumn("user_id"), textColumn("entity_json"), nullableIntegerColumn("user_seq"),
                             dateTimeColumn("performed_at"), dateTimeColumn("created_at"), nullableDateTimeColumn("deleted_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localPhotos() {
    static const TableDef t{QStringLiteral("local_photos"),
                            {textColumn("id"), textColumn("user_id"), nullableTextColumn("tree_id"), textColumn("entity_json"),
                             nullableIntegerColumn("user_seq"), dateTimeColumn("captured_at"), dateTimeColumn("created_at"),
                             dateTimeColumn("updated_at"), nullableDateTimeColumn("deleted_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localGenericRows() {
    static const TableDef t{QStringLiteral("local_generic_rows"),
                            {textColumn("table_key"), textColumn("id"), textColumn("user_id"), textColumn("entity_json"),
                             nullableIntegerColumn("user_seq"), dateTimeColumn("created_at"), nullableDateTimeColumn("deleted_at")},
                            {QStringLiteral("table_key"), QStringLiteral("id")}};
    return t;
}

const TableDef &localDictionaryRows() {
    static const TableDef t{QStringLiteral("local_dictionary_rows"),
                            {textColumn("table_key"), textColumn("id"), textColumn("entity_json")},
                            {QStringLiteral("table_key"), QStringLiteral("id")}};
    return t;
}

const TableDef &localDictionaryVersions() {
    static const TableDef t{QStringLiteral("local_dictionary_versions"),
                            {textColumn("table_key"), integerColumn("version", "0")},
                            {QStringLiteral("table_key")}};
    return t;
}

const TableDef &syncCursors() {
    static const TableDef t{QStringLiteral("sync_cursors"),
                            {textColumn("user_id"), textColumn("table_key"), integerColumn("cursor", "0")},
                            {QStringLiteral("user_id"), QStringLiteral("table_key")}};
    return t;
}

const TableDef &syncKv() {
    static const TableDef t{QStringLiteral("sync_kv"), {textColumn("user_id"), textColumn("key"), textColumn("val")},
                            {QStringLiteral("user_id"), QStringLiteral("key")}};
    return t;
}

const TableDef &pendingOps() {
    static const TableDef t{QStringLiteral("pending_ops"),
                            {{QStringLiteral("id"), ColumnKind::Integer, false, {}, QStringLiteral("PRIMARY KEY AUTOINCREMENT")},
                             textColumn("user_id"), textColumn("kind"), textColumn("row_id"), textColumn("payload_json"), dateTimeColumn("queued_at"),
                             integerColumn("attempts", "0")},
                            {QStringLiteral("id")}};
    return t;
}

const QList<const TableDef *> &allSchemaEntities() {
    static const QList<const TableDef *> all{&localChatSessions(),   &localFriendships(),    &localFriendMessages(),
                                             &localTrees(),          &localCareLogs(),       &localPhotos(),
                                             &localGenericRows(),    &localDictionaryRows(), &localDictionaryVersions(),
                                             &syncCursors(),         &syncKv(),              &pendingOps()};
    return all;
}

const QList<MigrationStep> &migrationSteps() {
    using A = MigrationAction;
    auto create = [](const TableDef &t) { return A{A::CreateTable, t.name, {}}; };
    auto add = [](const TableDef &t, const char *column) { return A{A::AddColumn, t.name, QString::fromLatin1(column)}; };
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
        return QStringLiteral("ALTER TABLE ") + schemaQuoted(action.table) + QStringLiteral(" ADD COLUMN ") +
               column->definition() + u';';
    }
    case MigrationAction::DropTable:
        return QStringLiteral("DROP TABLE IF EXISTS ") + schemaQuoted(action.table) + u';';
    }
    return {};
}

}  // namespace LocalSchema
}  // namespace tl

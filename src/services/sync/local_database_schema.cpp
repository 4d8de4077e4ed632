#include "services/sync/local_database_schema.h"

namespace tl {

namespace {

QString quoted(const QString &name) { return u'"' + name + u'"'; }

QString sqlType(ColumnKind kind) {
    // Date-times and booleans are stored as integers (whole seconds since the epoch, 0 or 1).
    return kind == ColumnKind::Text ? QStringLiteral("TEXT") : QStringLiteral("INTEGER");
}

ColumnDef text(const char *name) { return {QString::fromLatin1(name), ColumnKind::Text, false, {}, {}}; }
ColumnDef textNull(const char *name) { return {QString::fromLatin1(name), ColumnKind::Text, true, {}, {}}; }
ColumnDef integer(const char *name, const char *def = nullptr) {
    return {QString::fromLatin1(name), ColumnKind::Integer, false, def ? QString::fromLatin1(def) : QString(), {}};
}
ColumnDef integerNull(const char *name) { return {QString::fromLatin1(name), ColumnKind::Integer, true, {}, {}}; }
ColumnDef dateTime(const char *name) { return {QString::fromLatin1(name), ColumnKind::DateTime, false, {}, {}}; }
ColumnDef dateTimeNull(const char *name) { return {QString::fromLatin1(name), ColumnKind::DateTime, true, {}, {}}; }

}  // namespace

QString ColumnDef::fieldName() const {
    QString out;
    bool upper = false;
    for (const QChar c : name) {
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
    QString sql = quoted(name) + u' ' + sqlType(kind) + (nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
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
    QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoted(name) + QStringLiteral(" (") + defs.join(QStringLiteral(", "));
    if (!keyOnColumn) {
        QStringList keys;
        for (const QString &k : primaryKey) keys << quoted(k);
        sql += QStringLiteral(", PRIMARY KEY (") + keys.join(QStringLiteral(", ")) + u')';
    }
    return sql + QStringLiteral(");");
}

namespace LocalSchema {

const TableDef &localChatSessions() {
    static const TableDef t{QStringLiteral("local_chat_sessions"),
                            {text("session_id"), text("user_id"), text("device_id"), textNull("title"),
                             integer("line_count", "0"), integer("byte_size", "0"), textNull("forked_from"),
                             textNull("project_id"), textNull("persona_id"), textNull("model_id"), dateTime("mtime"),
                             {QStringLiteral("deleted"), ColumnKind::Boolean, false, QStringLiteral("0"),
                              QStringLiteral("CHECK (\"deleted\" IN (0, 1))")}},
                            {QStringLiteral("session_id")}};
    return t;
}

const TableDef &localFriendships() {
    static const TableDef t{QStringLiteral("local_friendships"),
                            {text("user_id"), text("friend_id"), text("status"), textNull("alias"),
                             textNull("profile_username"), textNull("profile_display_name"), textNull("profile_gender"),
                             textNull("avatar_url"),
                             {QStringLiteral("remark_info"), ColumnKind::Text, false, QStringLiteral("'{}'"), {}},
                             integer("user_seq"), dateTime("mtime")},
                            {QStringLiteral("user_id"), QStringLiteral("friend_id")}};
    return t;
}

const TableDef &localFriendMessages() {
    static const TableDef t{QStringLiteral("local_friend_messages"),
                            {text("id"), text("sender_id"), text("receiver_id"), text("msg_type"), text("content"),
                             {QStringLiteral("payload"), ColumnKind::Text, false, QStringLiteral("'{}'"), {}},
                             integer("user_seq"), dateTime("created_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localTrees() {
    static const TableDef t{QStringLiteral("local_trees"),
                            {text("id"), text("user_id"), text("entity_json"), integerNull("user_seq"),
                             dateTime("updated_at"), dateTime("created_at"), dateTimeNull("deleted_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localCareLogs() {
    static const TableDef t{QStringLiteral("local_care_logs"),
                            {text("id"), text("tree_id"), text("user_id"), text("entity_json"), integerNull("user_seq"),
                             dateTime("performed_at"), dateTime("created_at"), dateTimeNull("deleted_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localPhotos() {
    static const TableDef t{QStringLiteral("local_photos"),
                            {text("id"), text("user_id"), textNull("tree_id"), text("entity_json"),
                             integerNull("user_seq"), dateTime("captured_at"), dateTime("created_at"),
                             dateTime("updated_at"), dateTimeNull("deleted_at")},
                            {QStringLiteral("id")}};
    return t;
}

const TableDef &localGenericRows() {
    static const TableDef t{QStringLiteral("local_generic_rows"),
                            {text("table_key"), text("id"), text("user_id"), text("entity_json"),
                             integerNull("user_seq"), dateTime("created_at"), dateTimeNull("deleted_at")},
                            {QStringLiteral("table_key"), QStringLiteral("id")}};
    return t;
}

const TableDef &localDictionaryRows() {
    static const TableDef t{QStringLiteral("local_dictionary_rows"),
                            {text("table_key"), text("id"), text("entity_json")},
                            {QStringLiteral("table_key"), QStringLiteral("id")}};
    return t;
}

const TableDef &localDictionaryVersions() {
    static const TableDef t{QStringLiteral("local_dictionary_versions"),
                            {text("table_key"), integer("version", "0")},
                            {QStringLiteral("table_key")}};
    return t;
}

const TableDef &syncCursors() {
    static const TableDef t{QStringLiteral("sync_cursors"),
                            {text("user_id"), text("table_key"), integer("cursor", "0")},
                            {QStringLiteral("user_id"), QStringLiteral("table_key")}};
    return t;
}

const TableDef &syncKv() {
    static const TableDef t{QStringLiteral("sync_kv"), {text("user_id"), text("key"), text("val")},
                            {QStringLiteral("user_id"), QStringLiteral("key")}};
    return t;
}

const TableDef &pendingOps() {
    static const TableDef t{QStringLiteral("pending_ops"),
                            {{QStringLiteral("id"), ColumnKind::Integer, false, {}, QStringLiteral("PRIMARY KEY AUTOINCREMENT")},
                             text("user_id"), text("kind"), text("row_id"), text("payload_json"), dateTime("queued_at"),
                             integer("attempts", "0")},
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
        return QStringLiteral("ALTER TABLE ") + quoted(action.table) + QStringLiteral(" ADD COLUMN ") +
               column->definition() + u';';
    }
    case MigrationAction::DropTable:
        return QStringLiteral("DROP TABLE IF EXISTS ") + quoted(action.table) + u';';
    }
    return {};
}

}  // namespace LocalSchema
}  // namespace tl

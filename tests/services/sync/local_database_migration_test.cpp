// Upgrades of older local database files. Each fixture is built here as a file of that
// version would have been written (the tables and columns of the time, one row in each), then
// opened through LocalDatabase.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <set>

#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Describes the local database schema as data, builds files of versions 1 to 12 from it, and
// checks what LocalDatabase makes of them. A builder selects tables and columns by version number,
// inserts one row per table and stamps the version; a test then opens the file through
// LocalDatabase and inspects the result with a plain SQLite connection. Small query helpers turn
// tables, columns and single values into sets and strings that compare easily. The tests reuse one
// path in a temporary directory, so a file must be closed and removed before the next one is built
// there.
struct LegacyColumn {
    const char *definition;
    int since;  // the version that added the column (0: with its table)
};
// A table is in a file of version v when createdIn <= v and, if droppedIn is set, v < droppedIn.
// With 1 and 12, local_conversations is in versions 1 to 11.
struct LegacyTable {
    const char *name;
    int createdIn;  // the version that created the table
    int droppedIn;  // 0: still in the schema
    std::vector<LegacyColumn> columns;
    // Null when a column definition already declares the key, as in pending_ops: SQLite accepts
    // AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY.
    const char *primaryKey;
    // Column list and value list are separated by one '|', which therefore must not occur inside
    // either. The same row serves each version that has the table, so it may name only columns
    // with since 0; later ones are left to their defaults.
    const char *rowValues;  // column = value pairs of one row, for INSERT … (cols) VALUES (…)
};

// Built on the first call and shared afterwards. A new schema version needs its tables and columns
// entered here with their version number. The 13 on model_id keeps that column out of the files
// built for versions up to 12.
const std::vector<LegacyTable> &legacyTables() {
    static const std::vector<LegacyTable> tables{
        {"sync_cursors", 1, 0,
         {{R"("user_id" TEXT NOT NULL)", 0}, {R"("table_key" TEXT NOT NULL)", 0}, {R"("cursor" INTEGER NOT NULL DEFAULT 0)", 0}},
         R"("user_id", "table_key")", R"("user_id", "table_key", "cursor"|'u1', 'orchard_trees', 42)"},
        {"pending_ops", 1, 0,
         {{R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT)", 0}, {R"("user_id" TEXT NOT NULL)", 0},
          {R"("kind" TEXT NOT NULL)", 0}, {R"("row_id" TEXT NOT NULL)", 0}, {R"("payload_json" TEXT NOT NULL)", 0},
          {R"("queued_at" INTEGER NOT NULL)", 0}, {R"("attempts" INTEGER NOT NULL DEFAULT 0)", 0}},
         nullptr, R"("user_id", "kind", "row_id", "payload_json", "queued_at", "attempts"|'u1', 'memory_push', 'p-a', '{}', 1, 3)"},
        {"local_conversations", 1, 12, {{R"("id" TEXT NOT NULL)", 0}, {R"("title" TEXT NULL)", 0}}, R"("id")",
         R"("id", "title"|'c1', 'old')"},
        {"local_messages", 1, 12, {{R"("id" TEXT NOT NULL)", 0}, {R"("body" TEXT NOT NULL)", 0}}, R"("id")",
         R"("id", "body"|'m1', 'old')"},
        {"local_trees", 2, 0,
         {{R"("id" TEXT NOT NULL)", 0}, {R"("user_id" TEXT NOT NULL)", 0}, {R"("entity_json" TEXT NOT NULL)", 0},
          {R"("user_seq" INTEGER NULL)", 0}, {R"("updated_at" INTEGER NOT NULL)", 0}, {R"("created_at" INTEGER NOT NULL)", 0},
          {R"("deleted_at" INTEGER NULL)", 0}},
         R"("id")", R"("id", "user_id", "entity_json", "updated_at", "created_at"|'t1', 'u1', '{}', 10, 10)"},
        {"local_care_logs", 2, 0,
         {{R"("id" TEXT NOT NULL)", 0}, {R"("tree_id" TEXT NOT NULL)", 0}, {R"("user_id" TEXT NOT NULL)", 0},
          {R"("entity_json" TEXT NOT NULL)", 0}, {R"("user_seq" INTEGER NULL)", 0}, {R"("performed_at" INTEGER NOT NULL)", 0},
          {R"("created_at" INTEGER NOT NULL)", 0}, {R"("deleted_at" INTEGER NULL)", 0}},
         R"("id")", R"("id", "tree_id", "user_id", "entity_json", "performed_at", "created_at"|'l1', 't1', 'u1', '{}', 5, 5)"},
        {"local_photos", 2, 0,
         {{R"("id" TEXT NOT NULL)", 0}, {R"("user_id" TEXT NOT NULL)", 0}, {R"("tree_id" TEXT NULL)", 0},
          {R"("entity_json" TEXT NOT NULL)", 0}, {R"("user_seq" INTEGER NULL)", 0}, {R"("captured_at" INTEGER NOT NULL)", 0},
          {R"("created_at" INTEGER NOT NULL)", 0}, {R"("updated_at" INTEGER NOT NULL)", 0}, {R"("deleted_at" INTEGER NULL)", 0}},
         R"("id")", R"("id", "user_id", "entity_json", "captured_at", "created_at", "updated_at"|'p1', 'u1', '{}', 1, 1, 1)"},
        {"local_generic_rows", 3, 0,
         {{R"("table_key" TEXT NOT NULL)", 0}, {R"("id" TEXT NOT NULL)", 0}, {R"("user_id" TEXT NOT NULL)", 0},
          {R"("entity_json" TEXT NOT NULL)", 0}, {R"("user_seq" INTEGER NULL)", 0}, {R"("created_at" INTEGER NOT NULL)", 0},
          {R"("deleted_at" INTEGER NULL)", 0}},
         R"("table_key", "id")", R"("table_key", "id", "user_id", "entity_json", "created_at"|'projects', 'g1', 'u1', '{}', 7)"},
        {"local_dictionary_rows", 4, 0,
         {{R"("table_key" TEXT NOT NULL)", 0}, {R"("id" TEXT NOT NULL)", 0}, {R"("entity_json" TEXT NOT NULL)", 0}},
         R"("table_key", "id")", R"("table_key", "id", "entity_json"|'species', 's1', '{}')"},
        {"local_dictionary_versions", 4, 0,
         {{R"("table_key" TEXT NOT NULL)", 0}, {R"("version" INTEGER NOT NULL DEFAULT 0)", 0}}, R"("table_key")",
         R"("table_key", "version"|'species', 4)"},
        {"local_chat_sessions", 5, 0,
         {{R"("session_id" TEXT NOT NULL)", 0}, {R"("user_id" TEXT NOT NULL)", 0}, {R"("device_id" TEXT NOT NULL)", 0},
          {R"("title" TEXT NULL)", 0}, {R"("line_count" INTEGER NOT NULL DEFAULT 0)", 0},
          {R"("byte_size" INTEGER NOT NULL DEFAULT 0)", 0}, {R"("forked_from" TEXT NULL)", 0},
          {R"("project_id" TEXT NULL)", 6}, {R"("persona_id" TEXT NULL)", 11}, {R"("model_id" TEXT NULL)", 13},
          {R"("mtime" INTEGER NOT NULL)", 0}, {R"("deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)))", 0}},
         R"("session_id")", R"("session_id", "user_id", "device_id", "title", "mtime"|'s1', 'u1', 'd1', 'Old chat', 100)"},
        {"local_friendships", 7, 0,
         {{R"("user_id" TEXT NOT NULL)", 0}, {R"("friend_id" TEXT NOT NULL)", 0}, {R"("status" TEXT NOT NULL)", 0},
          {R"("alias" TEXT NULL)", 0}, {R"("profile_username" TEXT NULL)", 10}, {R"("profile_display_name" TEXT NULL)", 10},
          {R"("profile_gender" TEXT NULL)", 10}, {R"("avatar_url" TEXT NULL)", 9},
          {R"("remark_info" TEXT NOT NULL DEFAULT '{}')", 8}, {R"("user_seq" INTEGER NOT NULL)", 0},
          {R"("mtime" INTEGER NOT NULL)", 0}},
         R"("user_id", "friend_id")", R"("user_id", "friend_id", "status", "alias", "user_seq", "mtime"|'u1', 'f1', 'accepted', 'Ann', 3, 200)"},
        {"local_friend_messages", 7, 0,
         {{R"("id" TEXT NOT NULL)", 0}, {R"("sender_id" TEXT NOT NULL)", 0}, {R"("receiver_id" TEXT NOT NULL)", 0},
          {R"("msg_type" TEXT NOT NULL)", 0}, {R"("content" TEXT NOT NULL)", 0}, {R"("payload" TEXT NOT NULL DEFAULT '{}')", 0},
          {R"("user_seq" INTEGER NOT NULL)", 0}, {R"("created_at" INTEGER NOT NULL)", 0}},
         R"("id")", R"("id", "sender_id", "receiver_id", "msg_type", "content", "user_seq", "created_at"|'fm1', 'u1', 'f1', 'text', 'hi', 4, 300)"},
        {"sync_kv", 12, 0,
         {{R"("user_id" TEXT NOT NULL)", 0}, {R"("key" TEXT NOT NULL)", 0}, {R"("val" TEXT NOT NULL)", 0}},
         R"("user_id", "key")", R"("user_id", "key", "val"|'u1', 'durevud.pull_seq', '9')"},
    };
    return tables;
}

/// Writes a file as version `version` of the program left it.
void buildLegacyDatabase(const QString &path, int version) {
    // The path must not hold these tables yet: CREATE TABLE has no IF NOT EXISTS here, so a
    // leftover file would make it throw.
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const LegacyTable &t : legacyTables()) {
        // droppedIn is tested for 0 first, because version >= 0 would otherwise skip each table
        // still in use. For version 1 this leaves four tables: sync_cursors, pending_ops,
        // local_conversations and local_messages.
        if (version < t.createdIn || (t.droppedIn && version >= t.droppedIn)) continue;
        QStringList defs;
        // For example, local_friendships gets 6 columns in version 7, 7 in version 8, 8 in version
        // 9 and 11 from version 10 on.
        for (const LegacyColumn &c : t.columns)
            if (c.since <= version) defs << QString::fromUtf8(c.definition);
        QString sql = QStringLiteral("CREATE TABLE \"%1\" (").arg(t.name) + defs.join(", ");
        // A table constraint has to follow the column definitions in SQLite, so the key is
        // appended after the joined list.
        if (t.primaryKey) sql += QStringLiteral(", PRIMARY KEY (") + t.primaryKey + ')';
        db.exec((sql + ");").toStdString());
        const QStringList parts = QString::fromUtf8(t.rowValues).split('|');
        // The three-argument arg() fills the places in one pass, so a '%' within the inserted text
        // would not be taken for a placeholder. For sync_cursors the values part becomes 'u1',
        // 'orchard_trees', 42.
        db.exec(QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3);").arg(t.name, parts[0], parts[1]).toStdString());
    }
    db.exec(QStringLiteral("PRAGMA user_version = %1;").arg(version).toStdString());
}

std::set<std::string> sqliteColumnsOf(SQLite::Database &db, const char *table) {
    std::set<std::string> names;
    SQLite::Statement s(db, "SELECT name FROM pragma_table_info(?)");
    s.bind(1, table);
    while (s.executeStep()) names.insert(s.getColumn(0).getString());
    return names;
}

// sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT tables; it is
// not part of the declared schema.
std::set<std::string> sqliteTablesOf(SQLite::Database &db) {
    std::set<std::string> names;
    SQLite::Statement s(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'");
    while (s.executeStep()) names.insert(s.getColumn(0).getString());
    return names;
}

// Returns the first column of the first row as text, so the integer 42 compares as "42". The two
// markers keep a missing row and a NULL apart from an empty string.
std::string sqliteScalar(SQLite::Database &db, const char *sql) {
    SQLite::Statement s(db, sql);
    if (!s.executeStep()) return "<no row>";
    return s.getColumn(0).isNull() ? "<null>" : s.getColumn(0).getString();
}

class LocalDatabaseMigrationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }
    QString file() const { return _dir.filePath("local.db"); }
    // Reading a cursor makes the database run a first statement, and with it the set-up or
    // upgrade. The value is ignored, and db goes out of scope before a test inspects the file.
    void open() {
        auto db = LocalDatabase::atPath(file(), "u1");
        runTask(db->readCursor("u1", "orchard_trees"));
    }
    QTemporaryDir _dir;
};

}  // namespace

TEST_F(LocalDatabaseMigrationTest, EveryOlderVersionUpgradesToTheCurrentSchemaKeepingItsRows) {
    // The current schema, from a new file.
    open();
    std::map<std::string, std::set<std::string>> current;
    {
        // Scoped so that this connection is closed before the file is removed below.
        SQLite::Database fresh(file().toStdString());
        for (const std::string &t : sqliteTablesOf(fresh)) current[t] = sqliteColumnsOf(fresh, t.c_str());
    }
    // The 14 tables described above less the two dropped in version 12. Stopping here also
    // prevents an empty map from letting the comparison loops below pass without comparing
    // anything.
    ASSERT_EQ(current.size(), 12u);
    QFile::remove(file());
    // The write-ahead log and shared memory files belong to the database just removed; left
    // behind, they would be taken for those of the next file with this name. Removing a file that
    // does not exist merely returns false.
    QFile::remove(file() + "-wal");
    QFile::remove(file() + "-shm");

    // Each version is upgraded from its own file rather than from the previous result, so a step
    // is tried with each possible starting point before it.
    for (int version = 1; version <= 12; ++version) {
        SCOPED_TRACE("from version " + std::to_string(version));
        buildLegacyDatabase(file(), version);
        open();
        {
            SQLite::Database db(file().toStdString());
            EXPECT_EQ(sqliteScalar(db, "PRAGMA user_version"), "13");
            std::set<std::string> expectedTables;
            for (const auto &[name, columns] : current) expectedTables.insert(name);
            // Equality works in both directions: tables added later must be there, and
            // local_conversations and local_messages, present in files of versions 1 to 11, must
            // be gone.
            EXPECT_EQ(sqliteTablesOf(db), expectedTables);
            // A version 5 file, for instance, has to gain project_id, persona_id and model_id in
            // local_chat_sessions. Names are compared, not types or constraints.
            for (const auto &[name, columns] : current) EXPECT_EQ(sqliteColumnsOf(db, name.c_str()), columns) << name;

            // Rows of the older tables stay; added columns take their defaults.
            EXPECT_EQ(sqliteScalar(db, "SELECT cursor FROM sync_cursors WHERE table_key = 'orchard_trees'"), "42");
            EXPECT_EQ(sqliteScalar(db, "SELECT attempts FROM pending_ops WHERE row_id = 'p-a'"), "3");
            // The row can be expected only if the built file had the table. From version 1,
            // local_trees is created by the upgrade and the query would give "<no row>". The
            // conditions below follow the same rule.
            if (version >= 2) {
                EXPECT_EQ(sqliteScalar(db, "SELECT id FROM local_trees"), "t1");
            }
            if (version >= 5) {
                EXPECT_EQ(sqliteScalar(db, "SELECT title FROM local_chat_sessions WHERE session_id = 's1'"), "Old chat");
                // No built file has model_id, so this NULL comes from the upgrade for each version
                // from 5 to 12.
                EXPECT_EQ(sqliteScalar(db, "SELECT model_id FROM local_chat_sessions"), "<null>");
                EXPECT_EQ(sqliteScalar(db, "SELECT deleted FROM local_chat_sessions"), "0");
            }
            if (version >= 7) {
                EXPECT_EQ(sqliteScalar(db, "SELECT alias FROM local_friendships"), "Ann");
                // In a version 7 file the column is missing, so '{}' must come from the default in
                // the upgrade; from version 8 on it comes from the default in the built table.
                EXPECT_EQ(sqliteScalar(db, "SELECT remark_info FROM local_friendships"), "{}");
                EXPECT_EQ(sqliteScalar(db, "SELECT avatar_url FROM local_friendships"), "<null>");
                EXPECT_EQ(sqliteScalar(db, "SELECT profile_gender FROM local_friendships"), "<null>");
                EXPECT_EQ(sqliteScalar(db, "SELECT content FROM local_friend_messages"), "hi");
            }
            if (version >= 12) {
                EXPECT_EQ(sqliteScalar(db, "SELECT val FROM sync_kv"), "9");
            }
        }
        QFile::remove(file());
        QFile::remove(file() + "-wal");
        QFile::remove(file() + "-shm");
    }
}

TEST_F(LocalDatabaseMigrationTest, CurrentAndNewerFilesAreUsedAsTheyAre) {
    // Version 13 with only the outbox: no schema statement runs, and a missing table only
    // fails the statements that use it.
    {
        SQLite::Database db(file().toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(R"(CREATE TABLE "pending_ops" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "user_id" TEXT NOT NULL, "kind" TEXT NOT NULL, "row_id" TEXT NOT NULL, "payload_json" TEXT NOT NULL, "queued_at" INTEGER NOT NULL, "attempts" INTEGER NOT NULL DEFAULT 0); PRAGMA user_version = 13;)");
    }
    {
        auto db = LocalDatabase::atPath(file(), "u1");
        EXPECT_EQ(runTask(db->enqueue(PendingOpsCompanion::insert("u1", "memory_push", "r", "{}", QDateTime::currentDateTime()))), 1);
        EXPECT_THROW(runTask(db->readKv("u1", "k")), LocalDatabaseError);
        EXPECT_EQ(runTask(db->readPendingForKinds("u1", {"memory_push"})).size(), 1);  // still usable
    }
    {
        SQLite::Database db(file().toStdString());
        // Looks at the file again after use: neither opening it nor the failed read of sync_kv has
        // created a table.
        EXPECT_EQ(sqliteTablesOf(db), (std::set<std::string>{"pending_ops"}));
    }
    QFile::remove(file());

    // A file from a newer build: only the stored version changes.
    buildLegacyDatabase(file(), 12);
    {
        SQLite::Database db(file().toStdString(), SQLite::OPEN_READWRITE);
        // Adds by hand what version 13 has beyond version 12, the model_id column, plus a table
        // unknown to this schema, and then claims version 14.
        db.exec(R"(ALTER TABLE "local_chat_sessions" ADD COLUMN "model_id" TEXT NULL; CREATE TABLE "future" ("x" TEXT); PRAGMA user_version = 14;)");
    }
    open();
    SQLite::Database db(file().toStdString());
    // The stamp goes from 14 down to 13, while the unknown table stays where it is.
    EXPECT_EQ(sqliteScalar(db, "PRAGMA user_version"), "13");
    EXPECT_TRUE(sqliteTablesOf(db).count("future"));
}

TEST_F(LocalDatabaseMigrationTest, TwoConnectionsOpeningAFileAtOnceSetItUpOnceAndKeepIt) {
    // Both first statements are queued at once, so that the two set-ups overlap; several rounds
    // give an overlap where one repeats a step of the other its chance.
    const struct {
        const char *name;
        int legacyVersion;  // 0: no file yet
        // The expected cursor: 42 is the row the builder inserts, and 0 is what a read gives when
        // there is no row.
        qint64 cursor;
    } cases[] = {{"a new file", 0, 0}, {"an older file", 4, 42}};
    for (const auto &c : cases) {
        // HasFailure() stays true once set, so a failing round ends this loop and also skips the
        // rounds of the case after it.
        for (int round = 0; round < 10 && !HasFailure(); ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            if (c.legacyVersion) buildLegacyDatabase(file(), c.legacyVersion);
            {
                auto first = LocalDatabase::atPath(file(), "u1");
                auto second = LocalDatabase::atPath(file(), "u1");
                // Both tasks are created before either is waited for. Waiting for the first one
                // here would let its set-up finish before the second began, and nothing would
                // overlap.
                auto a = first->readCursor("u1", "orchard_trees");
                auto b = second->readCursor("u1", "orchard_trees");
                EXPECT_EQ(runTask(std::move(a)), c.cursor);
                EXPECT_EQ(runTask(std::move(b)), c.cursor);
            }
            // A file moved aside would mean that one connection took the other's half-done or
            // finished work for a failed upgrade. The cursor check alone would miss that for a new
            // file, where 0 is also the answer of a replacement.
            EXPECT_TRUE(QDir(_dir.path()).entryList({"local.db.broken-*"}, QDir::Files).isEmpty());
            {
                SQLite::Database db(file().toStdString());
                EXPECT_EQ(sqliteScalar(db, "PRAGMA user_version"), "13");
            }
            // Clears whatever is in the directory, including the companion files, so the next
            // round starts from nothing.
            for (const QString &name : QDir(_dir.path()).entryList(QDir::Files)) QFile::remove(_dir.filePath(name));
        }
    }
}

TEST_F(LocalDatabaseMigrationTest, AnUpgradeThatCannotApplyMovesTheFileAsideInsteadOfLosingIt) {
    // Claims version 5 but has no local_chat_sessions: the step adding project_id fails.
    buildLegacyDatabase(file(), 4);
    {
        SQLite::Database db(file().toStdString(), SQLite::OPEN_READWRITE);
        // The tables are those of version 4, and local_chat_sessions arrives in version 5. With
        // this stamp the upgrade skips its creation and starts at version 6, which alters a table
        // that does not exist.
        db.exec("PRAGMA user_version = 5;");
    }
    QStringList lines;
    // The sink lambda captures nothing, so it reaches the local list through this static pointer.
    static QStringList *sink = nullptr;
    sink = &lines;
    setLogSink([](const QString &line) { sink->append(line); });
    {
        auto db = LocalDatabase::atPath(file(), "u1");
        // The row with 42 went away with the moved file, so the replacement has no cursor and
        // reads as 0.
        EXPECT_EQ(runTask(db->readCursor("u1", "orchard_trees")), 0);  // a fresh file
    }
    // Reset before the assertions below, which can leave the test early while the sink would still
    // point at a list that is gone.
    setLogSink(nullptr);

    const QStringList aside = QDir(_dir.path()).entryList({"local.db.broken-*"}, QDir::Files);
    ASSERT_GE(aside.size(), 1) << QDir(_dir.path()).entryList().join(", ").toStdString();
    // Names come sorted, so where several share a beginning the shortest is first.
    SQLite::Database old(_dir.filePath(aside.first()).toStdString());
    // The stamp is still 5 and the cursor still 42, so the failed upgrade left the version and the
    // row as they were.
    EXPECT_EQ(sqliteScalar(old, "PRAGMA user_version"), "5");
    EXPECT_EQ(sqliteScalar(old, "SELECT cursor FROM sync_cursors"), "42");
    ASSERT_EQ(lines.size(), 1);
    // This is SQLite's own message text, so the single log line must carry the cause of the
    // failure and not just the fact.
    EXPECT_TRUE(lines[0].contains("no such table")) << lines[0].toStdString();
}

}  // namespace TL_UNITY_ID

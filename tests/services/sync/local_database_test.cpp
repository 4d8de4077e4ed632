// The local database: file, schema and upgrades (checked with the sqlite3 command-line tool),
// the outbox and the key-value store, and a write that does not fit on the disk.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <vector>


#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "support/held_database_worker.h"
#include "support/qt_gtest_printers.h"
#include "support/small_disk.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

namespace {

QStringList g_localDbLogLines;
void captureLocalDbLog(const QString &line) { g_localDbLogLines << line; }

// The schema exactly as the sqlite3 shell prints it for a new file.
const char *const kLocalDbSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS "local_chat_sessions" ("session_id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "device_id" TEXT NOT NULL, "title" TEXT NULL, "line_count" INTEGER NOT NULL DEFAULT 0, "byte_size" INTEGER NOT NULL DEFAULT 0, "forked_from" TEXT NULL, "project_id" TEXT NULL, "persona_id" TEXT NULL, "model_id" TEXT NULL, "mtime" INTEGER NOT NULL, "deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1)), PRIMARY KEY ("session_id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_friendships" ("user_id" TEXT NOT NULL, "friend_id" TEXT NOT NULL, "status" TEXT NOT NULL, "alias" TEXT NULL, "profile_username" TEXT NULL, "profile_display_name" TEXT NULL, "profile_gender" TEXT NULL, "avatar_url" TEXT NULL, "remark_info" TEXT NOT NULL DEFAULT '{}', "user_seq" INTEGER NOT NULL, "mtime" INTEGER NOT NULL, PRIMARY KEY ("user_id", "friend_id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_friend_messages" ("id" TEXT NOT NULL, "sender_id" TEXT NOT NULL, "receiver_id" TEXT NOT NULL, "msg_type" TEXT NOT NULL, "content" TEXT NOT NULL, "payload" TEXT NOT NULL DEFAULT '{}', "user_seq" INTEGER NOT NULL, "created_at" INTEGER NOT NULL, PRIMARY KEY ("id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_trees" ("id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "entity_json" TEXT NOT NULL, "user_seq" INTEGER NULL, "updated_at" INTEGER NOT NULL, "created_at" INTEGER NOT NULL, "deleted_at" INTEGER NULL, PRIMARY KEY ("id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_care_logs" ("id" TEXT NOT NULL, "tree_id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "entity_json" TEXT NOT NULL, "user_seq" INTEGER NULL, "performed_at" INTEGER NOT NULL, "created_at" INTEGER NOT NULL, "deleted_at" INTEGER NULL, PRIMARY KEY ("id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_photos" ("id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "tree_id" TEXT NULL, "entity_json" TEXT NOT NULL, "user_seq" INTEGER NULL, "captured_at" INTEGER NOT NULL, "created_at" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, "deleted_at" INTEGER NULL, PRIMARY KEY ("id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_generic_rows" ("table_key" TEXT NOT NULL, "id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "entity_json" TEXT NOT NULL, "user_seq" INTEGER NULL, "created_at" INTEGER NOT NULL, "deleted_at" INTEGER NULL, PRIMARY KEY ("table_key", "id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_dictionary_rows" ("table_key" TEXT NOT NULL, "id" TEXT NOT NULL, "entity_json" TEXT NOT NULL, PRIMARY KEY ("table_key", "id"));)",
    R"(CREATE TABLE IF NOT EXISTS "local_dictionary_versions" ("table_key" TEXT NOT NULL, "version" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("table_key"));)",
    R"(CREATE TABLE IF NOT EXISTS "sync_cursors" ("user_id" TEXT NOT NULL, "table_key" TEXT NOT NULL, "cursor" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("user_id", "table_key"));)",
    R"(CREATE TABLE IF NOT EXISTS "sync_kv" ("user_id" TEXT NOT NULL, "key" TEXT NOT NULL, "val" TEXT NOT NULL, PRIMARY KEY ("user_id", "key"));)",
    R"(CREATE TABLE IF NOT EXISTS "pending_ops" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "user_id" TEXT NOT NULL, "kind" TEXT NOT NULL, "row_id" TEXT NOT NULL, "payload_json" TEXT NOT NULL, "queued_at" INTEGER NOT NULL, "attempts" INTEGER NOT NULL DEFAULT 0);)",
    R"(CREATE TABLE sqlite_sequence(name,seq);)",
};

/// Runs the sqlite3 shell on a file; returns its standard output.
QString runSqliteShell(const QString &file, const QString &command) {
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {file, command});
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        ADD_FAILURE() << "sqlite3 failed: " << p.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class LocalDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
        g_localDbLogLines.clear();
        setLogSink(captureLocalDbLog);
    }
    void TearDown() override {
        setLogSink(nullptr);
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    QString dbFile(const QString &uid = QStringLiteral("u1")) const {
        return _root.path() + QStringLiteral("/user_") + uid + QStringLiteral("/local.db");
    }
    static QDateTime at(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds); }
    static PendingOpsCompanion op(const QString &uid, const QString &kind, const QString &row, const QString &payload = "{}") {
        return PendingOpsCompanion::insert(uid, kind, row, payload, at(1700000000));
    }

    QTemporaryDir _root;
};

QStringList pendingOpsSummary(const QList<PendingOp> &ops) {
    QStringList out;
    for (const PendingOp &o : ops) out << o.kind + u'|' + o.rowId + u'|' + o.payloadJson + u'|' + QString::number(o.attempts);
    return out;
}

}  // namespace

TEST_F(LocalDatabaseTest, NewFileHoldsTheTwelveTablesAtVersion13AndReopensUnchanged) {
    {
        auto db = LocalDatabase::forUser("u1");
        EXPECT_EQ(runTask(db->readKv("u1", "missing")), std::nullopt);  // the first statement opens
        EXPECT_EQ(db->filePath(), dbFile());
        // The new file was set up without waiting for the disk; what is written into it waits.
        const int synchronous = runTask(db->read<int>([](SQLite::Database &d) { return d.execAndGet("PRAGMA synchronous").getInt(); }));
        EXPECT_EQ(synchronous, 2) << "FULL";
    }
    QStringList expected;
    for (const char *line : kLocalDbSchema) expected << QString::fromUtf8(line);
    const QString schema = runSqliteShell(dbFile(), ".schema");
    EXPECT_EQ(schema.split('\n'), expected);
    EXPECT_EQ(runSqliteShell(dbFile(), "PRAGMA user_version;"), "13");
    EXPECT_EQ(runSqliteShell(dbFile(), "PRAGMA journal_mode;"), "wal");

    {
        auto again = LocalDatabase::forUser("u1");
        runTask(again->writeKv("u1", "k", "v"));
    }
    EXPECT_EQ(runSqliteShell(dbFile(), ".schema"), schema);

    // A second user gets a file of their own; nothing is shared.
    auto other = LocalDatabase::forUser("u2");
    EXPECT_EQ(runTask(other->readKv("u1", "k")), std::nullopt);
    EXPECT_TRUE(QFile::exists(dbFile("u2")));
}

TEST_F(LocalDatabaseTest, ANewFileHoldsItsSetUpInItsOwnPagesSoonAfterItOpens) {
    // The set-up of a new file does not wait for the disk, so its first page (written with the
    // switch to the log) may not be on it yet, while the writes after it are in the log, synced.
    // SQLite deletes the log of a database file that has no pages: a power cut before that page
    // reached the disk would take every one of those writes with it. The set-up is copied into
    // the file, by a connection that syncs, soon after it is made.
    auto db = LocalDatabase::forUser("u1");
    runTask(db->writeKv("u1", "k", "v"));
    const auto versionInFile = [this] {
        QFile file(dbFile());
        if (!file.open(QIODevice::ReadOnly)) return -1;
        const QByteArray header = file.read(100);
        if (header.size() < 64) return -1;
        return int(quint8(header[60])) << 24 | int(quint8(header[61])) << 16 | int(quint8(header[62])) << 8 | int(quint8(header[63]));
    };
    EXPECT_TRUE(spinUntil([&] { return versionInFile() == 13; })) << "user_version in the file's own header: " << versionInFile();
    EXPECT_EQ(runTask(db->readKv("u1", "k")), "v");
}

TEST_F(LocalDatabaseTest, WithoutAnAppDataRootEveryStatementFailsAndNothingIsCreated) {
    FileToolsSandbox::setAppDataRootForTesting({});
    auto db = LocalDatabase::forUser("u1");
    for (int i = 0; i < 2; ++i) {
        try {
            runTask(db->readKv("u1", "k"));
            ADD_FAILURE() << "expected the opening to fail";
        } catch (const StateError &e) {
            EXPECT_EQ(e.message(), "FileToolsSandbox: app-data root not warmed — bootstrap must warmAppDataRoot() before the main UI");
        }
    }
    EXPECT_FALSE(QFile::exists(dbFile()));
}

TEST_F(LocalDatabaseTest, AFileThatIsNotADatabaseIsMovedAsideAndAFreshOneCreated) {
    QDir().mkpath(QFileInfo(dbFile()).absolutePath());
    {
        QFile garbage(dbFile());
        ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(8192, 'x'));
    }
    auto db = LocalDatabase::forUser("u1");
    runTask(db->writeKv("u1", "k", "v"));
    EXPECT_EQ(runTask(db->readKv("u1", "k")), "v");

    const QStringList aside = QDir(QFileInfo(dbFile()).absolutePath()).entryList({"local.db.broken-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(dbFile()).absolutePath() + '/' + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray(8192, 'x'));  // the old content is kept as it was
    ASSERT_FALSE(g_localDbLogLines.isEmpty());
    EXPECT_TRUE(g_localDbLogLines.last().startsWith("[local_db] cannot use ")) << g_localDbLogLines.last().toStdString();
}

TEST_F(LocalDatabaseTest, OutboxCoalescesPerRowAndKeepsQueueingOrder) {
    auto db = LocalDatabase::forUser("u1");
    const QString trees = OutboxKind::genericUpsert("orchard_trees");
    const qint64 first = runTask(db->enqueue(op("u1", trees, "t1", R"({"v":1})"), true));
    runTask(db->enqueue(op("u1", "friendship_upsert", "f1")));
    runTask(db->enqueue(op("u1", "friend_message_insert", "f1", R"({"n":1})")));
    runTask(db->enqueue(op("u1", "friend_message_insert", "f1", R"({"n":2})")));  // not coalesced: both stay
    runTask(db->enqueue(op("u1", "chat_session_push", "s1")));
    runTask(db->enqueue(op("u2", trees, "t1", R"({"other":true})"), true));  // another user's row is not touched
    const qint64 second = runTask(db->enqueue(op("u1", trees, "t1", R"({"v":2})"), true));
    runTask(db->enqueue(op("u1", OutboxKind::genericDelete("orchard_trees"), "t9"), true));
    EXPECT_GT(second, first);

    EXPECT_EQ(pendingOpsSummary(runTask(db->readPendingKindPrefix("u1"))),
              (QStringList{"generic_upsert:orchard_trees|t1|{\"v\":2}|0", "generic_delete:orchard_trees|t9|{}|0"}));
    EXPECT_EQ(pendingOpsSummary(runTask(db->readPendingForKinds("u1", {"friendship_upsert", "friend_message_insert"}))),
              (QStringList{"friendship_upsert|f1|{}|0", "friend_message_insert|f1|{\"n\":1}|0",
                           "friend_message_insert|f1|{\"n\":2}|0"}));
    EXPECT_EQ(runTask(db->readPendingForKinds("u2", {trees})).size(), 1);
    EXPECT_TRUE(runTask(db->readPendingForKinds("u1", {})).isEmpty());

    const QList<PendingOp> ops = runTask(db->readPendingForKinds("u1", {"chat_session_push"}));
    ASSERT_EQ(ops.size(), 1);
    EXPECT_EQ(ops[0].userId, "u1");
    EXPECT_EQ(ops[0].queuedAt, at(1700000000));
}

TEST_F(LocalDatabaseTest, ADrainKeepsAFailedOperationWithItsAttemptsAndIdsAreNeverReused) {
    auto db = LocalDatabase::forUser("u1");
    const QString kind = "friendship_upsert";
    for (const char *row : {"a", "b", "c"}) runTask(db->enqueue(op("u1", kind, row)));

    // One drain pass in the way the sync services run it: "b" fails to deliver.
    auto drain = [&]() -> QCoro::Task<int> {
        int removed = 0;
        // Named tasks: GCC 12 destroys the temporaries of a co_await expression twice.
        auto reading = db->readPendingForKinds("u1", QStringList(kind));
        for (const PendingOp &o : co_await std::move(reading)) {
            if (o.rowId == "b") {
                auto bump = db->bumpAttempts(o.id);
                co_await std::move(bump);
            } else {
                auto removal = db->deletePending(o.id);
                co_await std::move(removal);
                ++removed;
            }
        }
        co_return removed;
    };
    EXPECT_EQ(runTask(drain()), 2);
    EXPECT_EQ(runTask(drain()), 0);
    const QList<PendingOp> left = runTask(db->readPendingForKinds("u1", {kind}));
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].rowId, "b");
    EXPECT_EQ(left[0].attempts, 2);

    runTask(db->bumpAttempts(999));  // gone already: nothing happens
    runTask(db->deletePending(999));
    const qint64 highest = left[0].id;
    runTask(db->deletePendingByKindRow("u1", kind, "b"));
    EXPECT_TRUE(runTask(db->readPendingForKinds("u1", {kind})).isEmpty());
    EXPECT_GT(runTask(db->enqueue(op("u1", kind, "d"))), highest);  // AUTOINCREMENT: never handed out again
}

TEST_F(LocalDatabaseTest, AnOperationMissingARequiredColumnIsRefusedBeforeAnySql) {
    auto db = LocalDatabase::forUser("u1");
    PendingOpsCompanion bad;
    bad.userId = QStringLiteral("u1");
    bad.kind = QStringLiteral("memory_push");
    try {
        runTask(db->enqueue(bad));
        ADD_FAILURE() << "expected invalid data";
    } catch (const InvalidDataError &e) {
        EXPECT_EQ(e.message(), "PendingOpsCompanion: required field(s) missing: rowId, payloadJson, queuedAt");
    }
    EXPECT_FALSE(QFile::exists(dbFile()));  // refused before the file was even opened
}

TEST_F(LocalDatabaseTest, KeyValueStoreIsPerUserAndKey) {
    auto db = LocalDatabase::forUser("u1");
    runTask(db->writeKv("u1", "durevud.pull_seq", "5"));
    runTask(db->writeKv("u1", "durevud.pull_seq", "7"));
    runTask(db->writeKv("_shared", "memory.community_version", "3"));
    runTask(db->writeKv("u1", "memory.community_version", "9"));
    EXPECT_EQ(runTask(db->readKv("u1", "durevud.pull_seq")), "7");
    EXPECT_EQ(runTask(db->readKv("_shared", "memory.community_version")), "3");
    EXPECT_EQ(runTask(db->readKv("u1", "memory.community_version")), "9");
    EXPECT_EQ(runTask(db->readKv("u2", "durevud.pull_seq")), std::nullopt);
    EXPECT_EQ(runSqliteShell(dbFile(), "SELECT count(*) FROM sync_kv WHERE key = 'durevud.pull_seq';"), "1");

    const QHash<QString, QString> some =
        runTask(db->readKvKeys("u1", {"durevud.pull_seq", "memory.community_version", "absent"}));
    EXPECT_EQ(some, (QHash<QString, QString>{{"durevud.pull_seq", "7"}, {"memory.community_version", "9"}}));
    EXPECT_TRUE(runTask(db->readKvKeys("u1", {})).isEmpty());
}

// A first sync queues pulled pages on the one worker; the conversation list's summaries and the
// sync values are read and written ahead of the statements still waiting, in order among
// themselves, and the statements queued in order still see each other in order.
TEST_F(LocalDatabaseTest, SummariesAndSyncValuesGoAheadOfQueuedStatementsInOrderAmongThemselves) {
    auto db = LocalDatabase::forUser("u1");
    runTask(db->writeKv("u1", "open", "1"));
    test::HeldDatabaseWorker worker(*db, "sync_cursors");
    ASSERT_TRUE(worker.held()) << "the worker was not held";

    auto summariesSeen = [](SQLite::Database &db) { return db.execAndGet("SELECT count(*) FROM local_chat_sessions").getInt(); };
    auto cursorWritten = db->writeCursor("u1", "orchard_trees", 500);
    auto queuedRead = db->read<int>(summariesSeen);
    auto summary = db->upsertChatSession(LocalChatSessionsCompanion::insert("s1", "u1", "d1", QDateTime::fromSecsSinceEpoch(1767225600)));
    auto listed = db->listChatSessions("u1");
    auto value = db->writeKv("u1", "durevud.pull_seq", "9");
    auto valueRead = db->readKv("u1", "durevud.pull_seq");
    worker.finish();
    runTask(std::move(cursorWritten));
    EXPECT_EQ(runTask(std::move(queuedRead)), 1) << "the summary waited behind the statements queued before it";
    runTask(std::move(summary));
    EXPECT_EQ(runTask(std::move(listed)).size(), 1);
    runTask(std::move(value));
    EXPECT_EQ(runTask(std::move(valueRead)), "9");
    EXPECT_EQ(runTask(db->readCursor("u1", "orchard_trees")), 500);
}

// Writes to one value issued one after another without waiting land in the order issued, and a
// read issued after them sees the last: the worker is idle when each round starts, which is when
// a statement that goes ahead of the queue once lost its place to the one issued right after it.
TEST_F(LocalDatabaseTest, WritesIssuedTogetherLandInIssueOrder) {
    struct Case {
        const char *name;
        std::function<QCoro::Task<void>(LocalDatabase &, int)> write;
        std::function<QCoro::Task<QString>(LocalDatabase &)> read;
    };
    const Case cases[] = {
        {"sync value",
         [](LocalDatabase &db, int n) { return db.writeKv("u1", "unsaved", QString::number(n)); },
         [](LocalDatabase &db) -> QCoro::Task<QString> {
             auto reading = db.readKv("u1", "unsaved");
             co_return (co_await std::move(reading)).value_or(QString());
         }},
        {"chat summary",
         [](LocalDatabase &db, int n) {
             LocalChatSessionsCompanion row = LocalChatSessionsCompanion::insert("s1", "u1", "d1", at(1767225600));
             row.title = std::optional<QString>(QString::number(n));
             return db.upsertChatSession(row);
         },
         [](LocalDatabase &db) -> QCoro::Task<QString> {
             auto reading = db.getChatSession("s1");
             const std::optional<LocalChatSession> row = co_await std::move(reading);
             co_return row && row->title ? *row->title : QString();
         }},
        {"pull cursor",
         [](LocalDatabase &db, int n) { return db.writeCursor("u1", "orchard_trees", n); },
         [](LocalDatabase &db) -> QCoro::Task<QString> {
             auto reading = db.readCursor("u1", "orchard_trees");
             co_return QString::number(co_await std::move(reading));
         }},
    };
    constexpr int kRounds = 150;
    constexpr int kWrites = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto db = LocalDatabase::forUser("u1");
        runTask(c.write(*db, 0));
        int reordered = 0;
        for (int round = 1; round <= kRounds; ++round) {
            std::vector<QCoro::Task<void>> writes;
            for (int i = 1; i <= kWrites; ++i) writes.push_back(c.write(*db, round * kWrites + i));
            auto readBack = c.read(*db);
            for (QCoro::Task<void> &w : writes) runTask(std::move(w));
            const QString seen = runTask(std::move(readBack));
            const QString stored = runTask(c.read(*db));
            const QString last = QString::number(round * kWrites + kWrites);
            if (seen != last || stored != last) ++reordered;
        }
        EXPECT_EQ(reordered, 0) << "rounds of " << kRounds << " whose last write did not land last";
    }
}

// A pulled page longer than one transaction: its cursor is stored with its last rows, and a
// slice that fails stops the slices after it, wherever it is; the page written again stores
// every row once.
TEST_F(LocalDatabaseTest, APulledPageStoresItsCursorOnlyWithEveryRowOfIt) {
    constexpr int kRows = LocalDatabase::pulledRowsPerTransaction * 2 + 50;  // three slices
    auto db = LocalDatabase::forUser("u1");
    QList<LocalGenericRowsCompanion> page;
    for (int i = 0; i < kRows; ++i) {
        LocalGenericRowsCompanion row = LocalGenericRowsCompanion::insert("g_user_episodes", QStringLiteral("r-%1").arg(i), "u1", "{}",
                                                                          QDateTime::fromSecsSinceEpoch(1767225600 + i));
        row.userSeq = std::optional<qint64>(i + 1);
        page << row;
    }
    SyncCursorsCompanion cursor = SyncCursorsCompanion::insert("u1", "g_user_episodes");
    cursor.cursor = kRows;
    auto storedRows = [&] {
        return runTask(db->read<int>([](SQLite::Database &sql) { return sql.execAndGet("SELECT count(*) FROM local_generic_rows").getInt(); }));
    };
    for (const int refused : {0, LocalDatabase::pulledRowsPerTransaction + 5, kRows - 1}) {
        SCOPED_TRACE(refused);
        runTask(db->write({}, [refused](SQLite::Database &sql) {
            sql.exec("DELETE FROM local_generic_rows; DELETE FROM sync_cursors;");
            sql.exec(QStringLiteral("CREATE TRIGGER refuse_one BEFORE INSERT ON local_generic_rows WHEN NEW.id = 'r-%1' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                         .arg(refused)
                         .toStdString());
        }));
        EXPECT_THROW(runTask(db->insertOrReplaceRows(page, cursor)), LocalDatabaseError);
        EXPECT_EQ(runTask(db->readCursor("u1", "g_user_episodes")), 0);
        const int sliceStart = refused / LocalDatabase::pulledRowsPerTransaction * LocalDatabase::pulledRowsPerTransaction;
        EXPECT_EQ(storedRows(), sliceStart) << "only the slices before the refused one are stored";

        runTask(db->write({}, [](SQLite::Database &sql) { sql.exec("DROP TRIGGER refuse_one"); }));
        runTask(db->insertOrReplaceRows(page, cursor));
        EXPECT_EQ(runTask(db->readCursor("u1", "g_user_episodes")), kRows);
        EXPECT_EQ(storedRows(), kRows);
    }
}

// A pull queues its next pages before the one ahead of them is stored: once a page of the
// chain fails, the pages queued after it store neither rows nor their cursor, which would stand
// past the failed page's rows.
TEST_F(LocalDatabaseTest, APageQueuedBehindAFailedPageOfItsChainIsNotStored) {
    auto db = LocalDatabase::forUser("u1");
    auto page = [](int first, int count) {
        QList<LocalGenericRowsCompanion> rows;
        for (int i = first; i < first + count; ++i) {
            LocalGenericRowsCompanion row = LocalGenericRowsCompanion::insert("g_user_episodes", QStringLiteral("r-%1").arg(i), "u1",
                                                                              "{}", QDateTime::fromSecsSinceEpoch(1767225600 + i));
            row.userSeq = std::optional<qint64>(i + 1);
            rows << row;
        }
        return rows;
    };
    auto cursorAt = [](qint64 at) {
        SyncCursorsCompanion cursor = SyncCursorsCompanion::insert("u1", "g_user_episodes");
        cursor.cursor = at;
        return cursor;
    };
    runTask(db->write({}, [](SQLite::Database &sql) {
        sql.exec("CREATE TRIGGER refuse_one BEFORE INSERT ON local_generic_rows WHEN NEW.id = 'r-150' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    const auto chain = std::make_shared<LocalDatabase::PageChain>();
    auto first = db->insertOrReplaceRows(page(0, 100), cursorAt(100), {}, chain);
    auto failing = db->insertOrReplaceRows(page(100, 100), cursorAt(200), {}, chain);
    auto behind = db->insertOrReplaceRows(page(200, 100), cursorAt(300), {}, chain);
    runTask(std::move(first));
    EXPECT_THROW(runTask(std::move(failing)), LocalDatabaseError);
    EXPECT_ANY_THROW(runTask(std::move(behind)));
    EXPECT_EQ(runTask(db->readCursor("u1", "g_user_episodes")), 100);
    EXPECT_EQ(runTask(db->read<int>([](SQLite::Database &sql) { return sql.execAndGet("SELECT count(*) FROM local_generic_rows").getInt(); })),
              100);

    // Another pull's chain starts afresh.
    runTask(db->write({}, [](SQLite::Database &sql) { sql.exec("DROP TRIGGER refuse_one"); }));
    const auto again = std::make_shared<LocalDatabase::PageChain>();
    runTask(db->insertOrReplaceRows(page(100, 200), cursorAt(300), {}, again));
    EXPECT_EQ(runTask(db->readCursor("u1", "g_user_episodes")), 300);
}

// The log is copied back into the file beside the worker, not by the commits themselves: a long
// run of pages still ends up in the file, the log stays bounded although the writes never pause,
// and closing leaves the file whole without a log.
TEST_F(LocalDatabaseTest, ALongRunOfPagesIsCopiedIntoTheFileAndClosingLeavesNoLog) {
    auto db = LocalDatabase::forUser("u1");
    const QString entity = QStringLiteral("{\"notes\":\"") + QString(2000, u'x') + QStringLiteral("\"}");
    constexpr int kPages = 60, kRows = 100;  // about 12 MB
    for (int p = 0; p < kPages; ++p) {
        QList<LocalGenericRowsCompanion> rows;
        for (int i = p * kRows; i < (p + 1) * kRows; ++i) {
            LocalGenericRowsCompanion row = LocalGenericRowsCompanion::insert("g_user_episodes", QStringLiteral("r-%1").arg(i), "u1",
                                                                              entity, QDateTime::fromSecsSinceEpoch(1767225600 + i));
            row.userSeq = std::optional<qint64>(i + 1);
            rows << row;
        }
        runTask(db->insertOrReplaceRows(rows));
    }
    const qint64 written = qint64(kPages) * kRows * entity.size();
    EXPECT_TRUE(spinUntil([&] { return QFileInfo(dbFile()).size() > written / 2; }, 20000)) << QFileInfo(dbFile()).size();
    // The log starts over once it is copied whole, before it has grown to four times the usual mark.
    EXPECT_LT(QFileInfo(dbFile() + QStringLiteral("-wal")).size(), 5 * 1000 * 4096);
    db->close();
    EXPECT_FALSE(QFileInfo::exists(dbFile() + QStringLiteral("-wal")));
    EXPECT_EQ(runSqliteShell(dbFile(), QStringLiteral("SELECT count(*) FROM local_generic_rows")), QString::number(kPages * kRows));
}

TEST(LocalDatabaseDiskFull, AWriteThatDoesNotFitFailsAndTheFileStaysWhole) {
    QTemporaryDir dir;
    test::SmallDisk disk(dir.path(), 512 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "a small disk needs root to mount: " << disk.error().toStdString();
    const QString file = QDir(dir.path()).filePath(QStringLiteral("local.db"));
    {
        auto db = LocalDatabase::atPath(file, QStringLiteral("u1"));
        runTask(db->writeKv("u1", "kept", "yes"));
        QString failure;
        try {
            runTask(db->writeKv("u1", "big", QString(1 << 20, u'x')));
        } catch (const LocalDatabaseError &e) {
            failure = e.message();
            EXPECT_EQ(e.code() & 0xff, SQLITE_FULL);
        }
        EXPECT_FALSE(failure.isEmpty()) << "the write that does not fit fails instead of waiting";
    }
    ASSERT_TRUE(disk.resize(8 * 1024 * 1024));
    EXPECT_EQ(runSqliteShell(file, "PRAGMA integrity_check;"), "ok");
    auto db = LocalDatabase::atPath(file, QStringLiteral("u1"));
    EXPECT_EQ(runTask(db->readKv("u1", "kept")), std::optional<QString>("yes"));
    EXPECT_EQ(runTask(db->readKv("u1", "big")), std::nullopt);
    runTask(db->writeKv("u1", "big", "fits now"));
    EXPECT_EQ(runTask(db->readKv("u1", "big")), std::optional<QString>("fits now"));
}

}  // namespace TL_UNITY_ID

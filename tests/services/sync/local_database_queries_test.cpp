// The typed rows, row queries, live queries, dictionaries and friend rows of the local database.
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "services/state/state_staleness_tracker.h"
#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Checks LocalDatabase through its own calls against a real file, comparing the rows it hands back
// with expected lists, so order counts as well as content. Statements go through runTask, which
// hands back the result before the next line runs, so a test reads what it has just written. Live
// queries instead deliver their rows to a callback at a later moment: such tests store the
// deliveries and spin until the expected state is reached before they compare. The fixture gives
// its tests a new folder and database, so no rows carry over between them.
QDateTime epochSecs(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds); }

class LocalRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test goes on to use the null
        // db pointer.
        ASSERT_TRUE(_dir.isValid());
        db = LocalDatabase::atPath(_dir.filePath("local.db"), "u1");
    }
    // The entity text holds just the id, for example {"id":"a"}, so a later check can tell an
    // untouched row from one whose entity was replaced.
    LocalGenericRowsCompanion generic(const QString &table, const QString &id, const QString &user, qint64 created) {
        return LocalGenericRowsCompanion::insert(table, id, user, QStringLiteral(R"({"id":"%1"})").arg(id), epochSecs(created));
    }
    // The creation time is fixed at second 1 and just the performed time varies, so an expected
    // order cannot come from the creation time by accident.
    LocalCareLogsCompanion careLog(const QString &id, const QString &tree, const QString &user, qint64 performed) {
        return LocalCareLogsCompanion::insert(id, tree, user, "{}", epochSecs(performed), epochSecs(1));
    }
    // Works for row types whose key member is called id, and keeps the order of the rows, so
    // comparing the result also checks the sorting.
    template <class Row>
    static QStringList ids(const QList<Row> &rows) {
        QStringList out;
        for (const Row &r : rows) out << r.id;
        return out;
    }
    // Declared before db because members are destroyed in reverse order: the database goes first,
    // then the folder its file lies in.
    QTemporaryDir _dir;
    std::unique_ptr<LocalDatabase> db;
};

}  // namespace

TEST_F(LocalRowsTest, DateTimesKeepWholeSecondsAndDefaultsComeFromSql) {
    // The fraction .900 tells cutting off from rounding: rounding would read back as 12:00:01,
    // while the expected value is 12:00:00.
    const QDateTime written = QDateTime::fromString("2026-03-01T12:00:00.900Z", Qt::ISODateWithMs);
    runTask(db->upsertChatSession(LocalChatSessionsCompanion::insert("s1", "u1", "d1", written)));
    const std::optional<LocalChatSession> row = runTask(db->getChatSession("s1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->mtime, QDateTime::fromString("2026-03-01T12:00:00Z", Qt::ISODate));
    // Read back as the local date and time of that instant.
    const QDateTime local = row->mtime.toLocalTime();
    // QDateTime equality compares the instant alone, so a row read back in UTC would pass the
    // check above. Offset, date and time are compared to pin down the local form as well.
    EXPECT_EQ(row->mtime.offsetFromUtc(), local.offsetFromUtc());
    EXPECT_EQ(std::pair(row->mtime.date(), row->mtime.time()), std::pair(local.date(), local.time()));
    // The insert above named none of these columns. The zeros and false are the DEFAULT values of
    // the table, and the nullable columns come back as nullopt.
    EXPECT_EQ(row->lineCount, 0);
    EXPECT_EQ(row->byteSize, 0);
    EXPECT_FALSE(row->deleted);
    EXPECT_EQ(row->title, std::nullopt);
    EXPECT_EQ(row->modelId, std::nullopt);
    // -100 ms is -0.1 s. An integer division would cut that to second 0, whereas rounding down
    // gives -1.
    EXPECT_EQ(toStoredSeconds(QDateTime::fromMSecsSinceEpoch(-100)), -1);  // the earlier second, also before 1970

    // Present-null clears a column; an absent one keeps what is stored.
    LocalChatSessionsCompanion update = LocalChatSessionsCompanion::insert("s1", "u1", "d1", written);
    update.title = QStringLiteral("Hello");
    update.lineCount = 4;
    runTask(db->upsertChatSession(update));
    update.title = std::nullopt;
    // Assigning nullopt and calling clear() differ: the title is written as NULL, while the line
    // count drops out of the update and so stays 4 instead of falling back to its default 0.
    update.lineCount.clear();
    runTask(db->upsertChatSession(update));
    EXPECT_EQ(runTask(db->getChatSession("s1"))->title, std::nullopt);
    EXPECT_EQ(runTask(db->getChatSession("s1"))->lineCount, 4);

    // The check constraint holds against a hand-written statement too.
    EXPECT_THROW(runTask(db->write({}, [](SQLite::Database &sql) {
                     sql.exec("UPDATE local_chat_sessions SET deleted = 2");
                 })),
                 LocalDatabaseError);

    runTask(db->upsertFriendship(LocalFriendshipsCompanion::insert("u1", "f1", "accepted", 1, written)));
    runTask(db->insertLocalFriendMessage(LocalFriendMessagesCompanion::insert("m1", "u1", "f1", "text", "hi", -1, written)));
    // Neither insert gave a value for remarkInfo or payload, so both texts are column defaults.
    EXPECT_EQ(runTask(db->getFriendship("f1", "u1"))->remarkInfo, "{}");
    EXPECT_EQ(runTask(db->getFriendMessageById("m1"))->payload, "{}");

    LocalGenericRowsCompanion noCreated = generic("projects", "p1", "u1", 1);
    // createdAt has no default in the table, so a companion without it cannot form a row. The
    // error has to name the companion type and the missing field.
    noCreated.createdAt.clear();
    try {
        runTask(db->upsertGenericRow(noCreated));
        ADD_FAILURE() << "expected invalid data";
    } catch (const InvalidDataError &e) {
        EXPECT_EQ(e.message(), "LocalGenericRowsCompanion: required field(s) missing: createdAt");
    }
}

TEST_F(LocalRowsTest, RowRecordsHaveAJsonFormBothWaysAndADebugText) {
    // The members are given in the order updated, created, deleted. Three different times (20, 10
    // and 30 seconds) make a swapped pair show up in the JSON text.
    const LocalTree tree{"t1", "u1", R"({"a":1})", std::nullopt, epochSecs(20), epochSecs(10), epochSecs(30)};
    Json j = tree;
    // The text is compared whole, so the key order is checked too. Times appear in milliseconds
    // here, 20 s as 20000, and the empty userSeq is written as null rather than left out.
    EXPECT_EQ(j.dump(), R"({"id":"t1","userId":"u1","entityJson":"{\"a\":1}","userSeq":null,"updatedAt":20000,"createdAt":10000,"deletedAt":30000})");
    EXPECT_EQ(j.get<LocalTree>(), tree);
    // The queuedAt text depends on the time zone of the machine, so the expected string is built
    // with the same formatting call instead of being written out.
    EXPECT_EQ(toDebugString(PendingOp{7, "u1", "memory_push", "p|n", "{}", epochSecs(0), 2}),
              "PendingOp(id: 7, userId: u1, kind: memory_push, rowId: p|n, payloadJson: {}, queuedAt: " +
                  epochSecs(0).toString(Qt::ISODate) + ", attempts: 2)");

    Json missing = j;
    // userId is not nullable, so leaving it out must fail rather than yield an empty user.
    missing.erase("userId");
    EXPECT_THROW(missing.get<LocalTree>(), TlError);
    Json wrongKind = j;
    wrongKind["createdAt"] = "yesterday";
    EXPECT_THROW(wrongKind.get<LocalTree>(), TlError);
    Json nullable = j;
    nullable.erase("deletedAt");  // a nullable field may be left out
    EXPECT_EQ(nullable.get<LocalTree>().deletedAt, std::nullopt);
}

TEST_F(LocalRowsTest, ListsLeaveOutSoftDeletedRowsAndOtherUsersButLookUpsFindThem) {
    runTask(db->upsertGenericRow(generic("projects", "a", "u1", 100)));
    runTask(db->upsertGenericRow(generic("projects", "b", "u1", 300)));
    runTask(db->upsertGenericRow(generic("projects", "c", "u2", 200)));
    // The table's key is the pair of table name and id, so this row must neither collide with the
    // project "a" nor appear among the projects.
    runTask(db->upsertGenericRow(generic("orchard_plant_groups", "a", "u1", 50)));  // same id, other table
    runTask(db->softDeleteGenericRow("b", "projects", epochSecs(400)));
    runTask(db->softDeleteGenericRow("zzz", "projects", epochSecs(400)));  // no row: nothing but the bump

    // Of the four rows, "b" is soft-deleted, "c" belongs to u2 and the other "a" lies in another
    // table, which leaves one.
    EXPECT_EQ(ids(runTask(db->listGenericRows("projects", "u1"))), QStringList{"a"});
    // The plain look-up still returns the deleted row with its deletion time, while the active
    // look-up treats the same row as absent.
    EXPECT_EQ(runTask(db->getGenericRow("b", "projects"))->deletedAt, epochSecs(400));
    EXPECT_EQ(runTask(db->getActiveGenericRow("b", "projects")), std::nullopt);
    // This look-up takes no user, so it finds the row of u2 as well.
    EXPECT_EQ(runTask(db->getGenericRow("c", "projects"))->userId, "u2");

    // An upsert of an existing key updates it in place.
    LocalGenericRowsCompanion again = generic("projects", "a", "u1", 100);
    again.entityJson = QStringLiteral(R"({"v":2})");
    runTask(db->upsertGenericRow(again));
    EXPECT_EQ(runTask(db->getGenericRow("a", "projects"))->entityJson, R"({"v":2})");
    // Still the text made by generic(), which shows that the upsert matched on the table name too
    // and not on the id alone.
    EXPECT_EQ(runTask(db->getGenericRow("a", "orchard_plant_groups"))->entityJson, R"({"id":"a"})");

    // Performed at seconds 10, 30 and 20, so newest first is l2, l3, l1, which differs from the
    // order of insertion.
    for (auto [id, tree, user, performed] : {std::tuple{"l1", "t1", "u1", 10}, {"l2", "t1", "u2", 30}, {"l3", "t2", "u1", 20}})
        runTask(db->upsertCareLog(careLog(id, tree, user, performed)));
    // A given tree wins over a given user: t1 with u1 also returns l2, which belongs to u2. With
    // neither given, the logs of both users are listed.
    const struct {
        const char *name;
        std::optional<QString> tree, user;
        QStringList expected;
    } cases[] = {
        {"by tree, user ignored", QString("t1"), QString("u1"), {"l2", "l1"}},
        {"by user", std::nullopt, QString("u1"), {"l3", "l1"}},
        {"all live", std::nullopt, std::nullopt, {"l2", "l3", "l1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(runTask(db->listCareLogs(c.tree, c.user))), c.expected);
    }

    runTask(db->upsertPhoto(LocalPhotosCompanion::insert("loose", "u1", "{}", epochSecs(5), epochSecs(1), epochSecs(1))));
    // Captured later than "loose", so it would come first if it were listed. Having a tree id
    // keeps it out of the user's photo list.
    LocalPhotosCompanion ofTree = LocalPhotosCompanion::insert("tree-photo", "u1", "{}", epochSecs(9), epochSecs(1), epochSecs(1));
    ofTree.treeId = QStringLiteral("t1");
    runTask(db->upsertPhoto(ofTree));
    EXPECT_EQ(ids(runTask(db->listPhotos("u1"))), QStringList{"loose"});

    runTask(db->upsertTree(LocalTreesCompanion::insert("t1", "u1", "{}", epochSecs(1), epochSecs(1))));
    // The deleted tree leaves the list but stays in the table, which is why getTree still finds
    // it.
    runTask(db->softDeleteLocalTree("t1", epochSecs(2)));
    EXPECT_TRUE(runTask(db->listTrees("u1")).isEmpty());
    EXPECT_TRUE(runTask(db->getTree("t1")).has_value());
    // Newest first; of trees created within the same second, the later stored.
    for (auto [id, created] : {std::pair{"t2", 5}, {"t3", 7}, {"t4", 7}, {"t5", 6}})
        runTask(db->upsertTree(LocalTreesCompanion::insert(id, "u1", "{}", epochSecs(created), epochSecs(created))));
    // t3 and t4 share second 7, so the one stored later, t4, leads; t5 (6) and t2 (5) follow. t1
    // is still soft-deleted.
    EXPECT_EQ(ids(runTask(db->listTrees("u1"))), (QStringList{"t4", "t3", "t5", "t2"}));

    // A cursor that was never written reads as 0 and not as an error, and a value stored for u1
    // leaves that of u2 at 0.
    EXPECT_EQ(runTask(db->readCursor("u1", "orchard_trees")), 0);
    runTask(db->writeCursor("u1", "orchard_trees", 77));
    EXPECT_EQ(runTask(db->readCursor("u1", "orchard_trees")), 77);
    EXPECT_EQ(runTask(db->readCursor("u2", "orchard_trees")), 0);
}

TEST_F(LocalRowsTest, AWatcherReceivesTheRowsAfterEveryWriteToItsTable) {
    QList<QStringList> seen;
    // The returned handle keeps the query running: resetting it further down is what stops the
    // deliveries.
    auto watch = db->watchTrees("u1", [&](const QList<LocalTree> &rows) { seen << ids(rows); });
    // The first delivery comes without any write, but not before watchTrees returns, hence the
    // spin. The check is fatal because the next line indexes the list.
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 1; }));
    EXPECT_TRUE(seen[0].isEmpty());

    runTask(db->upsertTree(LocalTreesCompanion::insert("t1", "u1", "{}", epochSecs(1), epochSecs(10))));
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], QStringList{"t1"});

    // The batch also holds a tree of u2, which must not reach this watcher. The rows are sorted by
    // creation time, so t2 (20) stands before t1 (10).
    runTask(db->insertOrReplaceRows(QList<LocalTreesCompanion>{LocalTreesCompanion::insert("t2", "u1", "{}", epochSecs(1), epochSecs(20)),
                                                                 LocalTreesCompanion::insert("t3", "u2", "{}", epochSecs(1), epochSecs(30))}));
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[2], (QStringList{"t2", "t1"}));  // one batch, one refresh

    runTask(db->softDeleteLocalTree("t1", epochSecs(50)));
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen[3], QStringList{"t2"});

    // Another table: no refresh. The refresh of a later tree write comes after one it made.
    runTask(db->writeKv("u1", "k", "v"));
    runTask(db->upsertTree(LocalTreesCompanion::insert("t4", "u1", "{}", epochSecs(1), epochSecs(40))));
    ASSERT_TRUE(test::spinUntil([&] { return seen.last().contains("t4"); }));
    // The first result, t1, the batch, the soft delete and t4 make five. A refresh caused by the
    // key-value write would have made six.
    EXPECT_EQ(seen.size(), 5);

    // Stopped: later writes reach nobody, while a watcher still running hears them.
    QList<QStringList> other;
    // The second watcher gives the test something to wait for: once it has seen t5 the refresh has
    // gone out, so silence on the stopped one means something without a fixed delay.
    auto still = db->watchTrees("u1", [&](const QList<LocalTree> &rows) { other << ids(rows); });
    ASSERT_TRUE(test::spinUntil([&] { return other.size() == 1; }));
    watch.reset();
    runTask(db->upsertTree(LocalTreesCompanion::insert("t5", "u1", "{}", epochSecs(1), epochSecs(50))));
    ASSERT_TRUE(test::spinUntil([&] { return other.last().contains("t5"); }));
    EXPECT_EQ(seen.size(), 5);
}

TEST_F(LocalRowsTest, WritesOfMirroredRowsReportTheirChannelToTheStalenessHub) {
    StateStalenessHub hub;
    hub.install();
    runTask(db->upsertTree(LocalTreesCompanion::insert("t1", "u1", "{}", epochSecs(1), epochSecs(1))));
    runTask(db->upsertTree(LocalTreesCompanion::insert("t1", "u1", "{}", epochSecs(2), epochSecs(1))));
    // No such row exists, yet the channel is still bumped, as the expected count of 1 shows.
    runTask(db->softDeleteGenericRow("nothing", "orchard_plant_groups", epochSecs(3)));
    runTask(db->insertOrReplaceRows(QList<LocalGenericRowsCompanion>{generic("projects", "a", "u1", 1), generic("projects", "b", "u1", 1)}));
    runTask(db->upsertChatSession(LocalChatSessionsCompanion::insert("s", "u1", "d", epochSecs(1))));  // not a channel
    // Counts follow write calls, not rows: two upserts of the same tree give 2, and one batch of
    // two projects gives 1. Generic rows report under their own table name.
    EXPECT_EQ(hub.counters(), (QHash<QString, qint64>{{"local_trees", 2}, {"orchard_plant_groups", 1}, {"projects", 1}}));
    hub.detach();
}

TEST_F(LocalRowsTest, ADuplicateKeyInADictionaryReplacementKeepsTheOldDictionary) {
    // Takes ids that may repeat, so the same helper can build both valid replacements and the one
    // with a duplicate.
    auto rows = [](std::initializer_list<const char *> ids) {
        QList<LocalDictionaryRowsCompanion> out;
        for (const char *id : ids) out << LocalDictionaryRowsCompanion::insert("species", id, QStringLiteral("{\"id\":\"%1\"}").arg(id));
        return out;
    };
    runTask(db->replaceDictionary(rows({"a", "b"}), "species"));
    // A second dictionary in the same table, which has to survive whatever happens to "species".
    runTask(db->replaceDictionary({LocalDictionaryRowsCompanion::insert("pests", "x", "{}")}, "pests"));
    QList<QStringList> seen;
    auto watch = db->watchDictionaryRows("species", [&](const QList<LocalDictionaryRow> &r) {
        QStringList got = ids(r);
        // Sorted because this test makes no claim about the order in which dictionary rows arrive.
        got.sort();
        seen << got;
    });
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 1; }));

    // The second "c" breaks the key of table name and id at the third row. The old "a" and "b"
    // must then be back in full, with no trace of the new "c" and "d".
    EXPECT_THROW(runTask(db->replaceDictionary(rows({"c", "d", "c"}), "species")), LocalDatabaseError);
    QStringList kept = ids(runTask(db->listDictionaryRows("species")));
    kept.sort();
    EXPECT_EQ(kept, (QStringList{"a", "b"}));

    runTask(db->replaceDictionary(rows({"e"}), "species"));
    // The second delivery is already the one with "e", so the refused replacement in between sent
    // the watcher nothing.
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.last(), QStringList{"e"});
    // An empty list is a valid replacement: it clears "species" and leaves the one row of "pests"
    // alone.
    runTask(db->replaceDictionary({}, "species"));
    EXPECT_TRUE(runTask(db->listDictionaryRows("species")).isEmpty());
    EXPECT_EQ(runTask(db->listDictionaryRows("pests")).size(), 1);

    EXPECT_EQ(runTask(db->readDictionaryVersion("species")), 0);
    runTask(db->writeDictionaryVersion("species", 5));
    runTask(db->writeDictionaryVersion("species", 6));
    EXPECT_EQ(runTask(db->readDictionaryVersion("species")), 6);
}

TEST_F(LocalRowsTest, RecentCareLogsAreTheHundredNewest) {
    QList<LocalCareLogsCompanion> logs;
    // Performed at seconds 1000 to 1149, so the id grows with the time and the hundred newest are
    // 149 down to 50.
    for (int i = 0; i < 150; ++i) logs << careLog(QString::number(i), "t", "u1", 1000 + i);
    runTask(db->insertOrReplaceRows(logs));
    QList<LocalCareLog> recent;
    auto watch = db->watchRecentCareLogs("u1", [&](const QList<LocalCareLog> &rows) { recent = rows; });
    ASSERT_TRUE(test::spinUntil([&] { return !recent.isEmpty(); }));
    ASSERT_EQ(recent.size(), 100);
    EXPECT_EQ(recent.first().id, "149");
    EXPECT_EQ(recent.last().id, "50");
}

TEST_F(LocalRowsTest, FriendConversationsKeepTheirOrderAndProfilesSurviveSync) {
    // The id doubles as the content. A positive sequence number stands for a row from the backend,
    // -1 for one being sent and -2 for one that failed.
    auto message = [&](const char *id, const char *from, const char *to, qint64 seq, qint64 created) {
        runTask(db->insertLocalFriendMessage(LocalFriendMessagesCompanion::insert(id, from, to, "text", id, seq, epochSecs(created))));
    };
    // Three messages share second 100, and their ids are chosen so that sorting by id would give
    // a, b, z, the reverse of the expected order.
    message("z-backend", "f1", "u1", 7, 100);
    message("b-sending", "u1", "f1", -1, 100);
    message("a-failed", "u1", "f1", -2, 100);
    message("c-earlier", "f1", "u1", 3, 50);
    message("other", "u1", "f2", 4, 10);
    // Neither side of this message is u1, so it must stay out of the lists watched for u1 and
    // survive the clearing of the conversation.
    message("stranger", "f1", "f2", 5, 10);

    QList<QStringList> seen;
    auto watch = db->watchFriendMessages("f1", "u1", [&](const QList<LocalFriendMessage> &rows) { seen << ids(rows); });
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 1; }));
    // The backend's rows by the backend's time, then the unsent ones in the order written here,
    // whatever this device's clock dated them.
    EXPECT_EQ(seen[0], (QStringList{"c-earlier", "z-backend", "b-sending", "a-failed"}));
    // Returns the number of rows changed. The sequence number goes from -1 to -2, and the order
    // checked next stays the same, so unsent rows are not sorted by that number.
    EXPECT_EQ(runTask(db->markFriendMessageFailed("b-sending")), 1);
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], (QStringList{"c-earlier", "z-backend", "b-sending", "a-failed"}));
    EXPECT_EQ(runTask(db->getFriendMessageById("b-sending"))->userSeq, -2);

    // Counts both directions of the conversation: two messages from f1 and two from u1. The ones
    // called "other" and "stranger" remain.
    EXPECT_EQ(runTask(db->clearFriendConversation("f1", "u1")), 4);
    QStringList left;
    auto all = db->watchAllFriendMessages("u1", [&](const QList<LocalFriendMessage> &rows) { left = ids(rows); });
    ASSERT_TRUE(test::spinUntil([&] { return !left.isEmpty(); }));
    EXPECT_EQ(left, QStringList{"other"});
    EXPECT_EQ(runTask(db->deleteLocalFriendMessage("stranger")), 1);
    // Deleting a message that is already gone is no error, it just reports 0 rows.
    EXPECT_EQ(runTask(db->deleteLocalFriendMessage("stranger")), 0);

    // Profile cache: written only by its own update, kept by both friendship writes.
    EXPECT_EQ(runTask(db->updateFriendProfileCache("u1", "f1", {"ann", "Ann", "f", "http://a/1.png"})), 0);  // no row yet
    runTask(db->upsertFriendshipFromSync("u1", "f1", "accepted", std::nullopt, R"({"note":"x"})", 5, epochSecs(10)));
    // The same kind of call now changes one row, because the sync write above has created the
    // friendship.
    EXPECT_EQ(runTask(db->updateFriendProfileCache("u1", "f1", {"ann", "Ann", std::nullopt, "http://a/1.png"})), 1);
    // Sets just the columns it means to change. The absent alias, remark and profile columns must
    // keep their stored values.
    LocalFriendshipsCompanion partial;
    partial.userId = QStringLiteral("u1");
    partial.friendId = QStringLiteral("f1");
    partial.status = QStringLiteral("blocked");
    partial.userSeq = 6;
    partial.mtime = epochSecs(11);
    runTask(db->upsertFriendship(partial));
    // Carries no profile data either, so the name and avatar checked below can come just from the
    // cache update made before both of these writes.
    runTask(db->upsertFriendshipFromSync("u1", "f1", "accepted", QString("Annie"), "{}", 7, epochSecs(12)));
    const LocalFriendship f = *runTask(db->getFriendship("f1", "u1"));
    EXPECT_EQ(f.status, "accepted");
    EXPECT_EQ(f.alias, "Annie");
    EXPECT_EQ(f.userSeq, 7);
    EXPECT_EQ(f.profileUsername, "ann");
    EXPECT_EQ(f.profileDisplayName, "Ann");
    // The earlier update that gave "f" matched no row and left nothing behind. The one that did
    // match passed no gender.
    EXPECT_EQ(f.profileGender, std::nullopt);
    EXPECT_EQ(f.avatarUrl, "http://a/1.png");

    QList<LocalFriendship> friends;
    // Changed at second 99 against 12 for f1, so f2 leads the list. The friendship with f3 belongs
    // to u2 and must not be delivered.
    runTask(db->upsertFriendship(LocalFriendshipsCompanion::insert("u1", "f2", "pending", 1, epochSecs(99))));
    runTask(db->upsertFriendship(LocalFriendshipsCompanion::insert("u2", "f3", "pending", 1, epochSecs(99))));
    auto fw = db->watchFriendships("u1", [&](const QList<LocalFriendship> &rows) { friends = rows; });
    ASSERT_TRUE(test::spinUntil([&] { return !friends.isEmpty(); }));
    ASSERT_EQ(friends.size(), 2);
    EXPECT_EQ(friends[0].friendId, "f2");  // most recently changed first
}

TEST(LocalOutboxRows, AnUndeliveredFriendMessageIsQueuedUnderItsReceiver) {
    // Needs no database, as the call just builds the queue entry. The row id is the receiver f9,
    // while the message's own id travels inside the payload.
    const PendingOpsCompanion op = friendMessageInsertOp("u1", "f9", "image", "", R"({"url":"x"})", QString("m-1"), epochSecs(5));
    EXPECT_EQ(op.kind.value(), "friend_message_insert");
    EXPECT_EQ(op.rowId.value(), "f9");
    // The payload is nested as a JSON object and not as a quoted string. In the second call an
    // empty payload text becomes {} and a missing message id leaves its key out.
    EXPECT_EQ(op.payloadJson.value(), R"({"msg_type":"image","content":"","payload":{"url":"x"},"message_id":"m-1"})");
    EXPECT_EQ(friendMessageInsertOp("u1", "f9", "text", "hi", "", std::nullopt, epochSecs(5)).payloadJson.value(),
              R"({"msg_type":"text","content":"hi","payload":{}})");
}

TEST_F(LocalRowsTest, ChatSessionSummariesListNewestFirstAndKeepOnlyTheGivenSessions) {
    // s4 is the newest but belongs to u2, and s3 is deleted, so just s2 (30) and s1 (10) may be
    // listed for u1.
    for (auto [id, user, mtime, deleted] : {std::tuple{"s1", "u1", 10, false}, {"s2", "u1", 30, false},
                                            {"s3", "u1", 20, true}, {"s4", "u2", 40, false}}) {
        LocalChatSessionsCompanion row = LocalChatSessionsCompanion::insert(id, user, "d", epochSecs(mtime));
        row.deleted = deleted;
        runTask(db->upsertChatSession(row));
    }
    QStringList listed;
    // Gathered by hand because these rows call their key sessionId, which the ids helper cannot
    // read.
    for (const LocalChatSession &s : runTask(db->listChatSessions("u1"))) listed << s.sessionId;
    EXPECT_EQ(listed, (QStringList{"s2", "s1"}));

    // Rows are removed for good here, not marked: s2 can no longer be looked up afterwards, and
    // the soft-deleted s3 counts towards the result.
    EXPECT_EQ(runTask(db->deleteChatSessionsExcept("u1", {"s1"})), 2);  // s2 and the deleted s3
    EXPECT_TRUE(runTask(db->getChatSession("s1")).has_value());
    EXPECT_FALSE(runTask(db->getChatSession("s2")).has_value());
    EXPECT_TRUE(runTask(db->getChatSession("s4")).has_value());  // another user's rows stay
    // An empty list of sessions to keep removes whatever the user has left, here s1, instead of
    // being taken as nothing to do.
    EXPECT_EQ(runTask(db->deleteChatSessionsExcept("u1", {})), 1);
}

}  // namespace TL_UNITY_ID

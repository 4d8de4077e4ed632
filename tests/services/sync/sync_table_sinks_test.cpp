// Table sinks: where a backend row lands locally and how its fields are read.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/sync/application/sync_table_sinks.h"
#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

class SyncTableSinksTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<LocalDatabase> db = LocalDatabase::atPath(dir.filePath("local.db"), "u1");
};

TEST(SyncAsInt, ReadsIntegersNumbersAndDecimalText) {
    EXPECT_EQ(syncAsInt(Json(42)), 42);
    EXPECT_EQ(syncAsInt(Json(42.0)), 42);
    EXPECT_EQ(syncAsInt(Json(-7.9)), -7);
    EXPECT_EQ(syncAsInt(Json("42")), 42);
    const struct { Json value; const char *message; } bad[] = {
        {Json("4x"), "expected int-ish, got String: 4x"},
        {Json(), "expected int-ish, got Null: null"},
        {Json(true), "expected int-ish, got bool: true"},
    };
    for (const auto &c : bad) {
        try {
            syncAsInt(c.value);
            ADD_FAILURE() << "no error for " << c.value.dump();
        } catch (const SyncFormatError &e) {
            EXPECT_EQ(e.message().toStdString(), c.message);
        }
    }
}

TEST_F(SyncTableSinksTest, ChoosesTheMirrorByTable) {
    EXPECT_EQ(sinkFor("orchard_trees").get(), sinkFor("orchard_trees").get());
    EXPECT_EQ(sinkFor("g_user_schedules")->table(), "g_user_schedules");
    runTask(sinkFor("g_user_schedules")->upsertRemote(
        *db, Json{{"id", "s1"}, {"user_id", "u1"}, {"user_seq", "42"}, {"title", "浇水"}}));
    auto row = runTask(db->getGenericRow("s1", "g_user_schedules"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->userSeq, 42);
    EXPECT_FALSE(row->deletedAt);
    EXPECT_EQ(parseJson(row->entityJson)->value("title", ""), "浇水");
    EXPECT_FALSE(runTask(db->getGenericRow("s1", "g_user_episodes")));
}

TEST_F(SyncTableSinksTest, TypedMirrorsTakeTheirTimesAndTreeIds) {
    const Json log{{"id", "c1"}, {"user_id", "u1"}, {"user_seq", 3}, {"created_at", "2026-01-02T03:04:05Z"}};
    runTask(sinkFor("orchard_care_logs")->upsertRemote(*db, log));
    auto care = runTask(db->getCareLog("c1"));
    ASSERT_TRUE(care);
    EXPECT_EQ(care->treeId, "");
    EXPECT_EQ(care->performedAt, care->createdAt);

    const Json photo{{"id", "p1"}, {"user_id", "u1"}, {"user_seq", 4.0}, {"tree_id", nullptr},
                     {"created_at", "2026-01-02T03:04:05Z"}, {"deleted_at", "2026-01-03T00:00:00Z"}};
    runTask(sinkFor("g_photos")->upsertRemote(*db, photo));
    auto p = runTask(db->getPhoto("p1"));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->treeId);
    EXPECT_TRUE(parseJson(p->entityJson)->contains("tree_id"));
    EXPECT_TRUE(runTask(sinkFor("g_photos")->readState(*db, "p1")).deleted);
    EXPECT_EQ(runTask(sinkFor("g_photos")->readState(*db, "missing")), LocalRowState{});
}

// A push's answer is written only while the mirror row is as it was when the push left: a local
// delete or edit made meanwhile stays, and the answer lands when nothing changed.
TEST_F(SyncTableSinksTest, AGuardedWriteKeepsALocalChangeMadeMeanwhile) {
    for (const char *table : {"orchard_trees", "projects"}) {
        SCOPED_TRACE(table);
        auto sink = sinkFor(table);
        const Json created{{"id", "r1"}, {"user_id", "u1"}, {"user_seq", 1}, {"created_at", "2026-01-02T03:04:05Z"}, {"name", "a"}};
        runTask(sink->upsertRemote(*db, created));
        const LocalRowState sent = runTask(sink->readState(*db, "r1"));
        ASSERT_TRUE(sent.json);

        Json deleted = created;
        deleted["deleted_at"] = "2026-01-02T04:00:00Z";
        runTask(sink->upsertRemote(*db, deleted));  // the user deletes while the push is away
        Json answer = created;
        answer["user_seq"] = 2;
        runTask(sink->upsertRemote(*db, answer, sent));
        EXPECT_TRUE(runTask(sink->readState(*db, "r1")).deleted) << "the answer brought a deleted row back";

        const LocalRowState now = runTask(sink->readState(*db, "r1"));
        runTask(sink->upsertRemote(*db, answer, now));
        EXPECT_FALSE(runTask(sink->readState(*db, "r1")).deleted) << "an unchanged row takes the answer";
        runTask(sink->upsertRemote(*db, Json{{"id", "r2"}, {"user_id", "u1"}, {"user_seq", 3}, {"created_at", "2026-01-02T03:04:05Z"}},
                                   LocalRowState{}));
        EXPECT_TRUE(runTask(sink->readState(*db, "r2")).json) << "a row absent then and now is inserted";
    }
}

// A pulled copy of the version a local delete was made on must not undo it; a newer one wins.
TEST_F(SyncTableSinksTest, APulledPageKeepsALocalChangeToTheSameVersion) {
    for (const char *table : {"orchard_trees", "projects"}) {
        SCOPED_TRACE(table);
        auto sink = sinkFor(table);
        Json row{{"id", "r1"}, {"user_id", "u1"}, {"user_seq", 4}, {"created_at", "2026-01-02T03:04:05Z"}, {"name", "a"}};
        runTask(sink->upsertRemote(*db, row));
        if (std::string(table) == "orchard_trees")
            runTask(db->softDeleteLocalTree("r1", QDateTime::currentDateTimeUtc()));
        else
            runTask(db->softDeleteGenericRow("r1", table, QDateTime::currentDateTimeUtc()));
        runTask(sink->writePage(*db, {row}));
        EXPECT_TRUE(runTask(sink->readState(*db, "r1")).deleted) << "an older copy undid the local delete";
        row["user_seq"] = 5;
        row["name"] = "b";
        runTask(sink->writePage(*db, {row}));
        const LocalRowState now = runTask(sink->readState(*db, "r1"));
        EXPECT_FALSE(now.deleted);
        EXPECT_EQ(parseJson(*now.json)->value("name", ""), "b");
    }
}

// A page's rows meet their own stored rows, not those of another row of the page nor those of
// the same id in another table: a newer stored version stays, an older one and an absent row
// take the pulled copy.
TEST_F(SyncTableSinksTest, EachRowOfAPulledPageMeetsItsOwnStoredVersion) {
    auto row = [](const char *id, int seq, const char *name) {
        return Json{{"id", id}, {"user_id", "u1"}, {"user_seq", seq}, {"created_at", "2026-01-02T03:04:05Z"}, {"name", name}};
    };
    for (const char *table : {"orchard_trees", "projects"}) {
        SCOPED_TRACE(table);
        auto sink = sinkFor(table);
        runTask(sink->writePage(*db, {row("newer", 9, "stored"), row("older", 2, "stored")}));
        runTask(sinkFor("orchard_plant_groups")->writePage(*db, {row("absent", 50, "other table"), row("older", 50, "other table")}));
        runTask(sink->writePage(*db, {row("older", 3, "pulled"), row("newer", 8, "pulled"), row("absent", 1, "pulled")}));
        const struct {
            const char *id;
            const char *name;
        } expected[] = {{"newer", "stored"}, {"older", "pulled"}, {"absent", "pulled"}};
        for (const auto &[id, name] : expected) {
            const LocalRowState state = runTask(sink->readState(*db, id));
            ASSERT_TRUE(state.json) << id;
            EXPECT_EQ(parseJson(*state.json)->value("name", ""), name) << id;
        }
        EXPECT_EQ(parseJson(*runTask(sinkFor("orchard_plant_groups")->readState(*db, "older")).json)->value("name", ""), "other table");
    }
}

// A tree made here has no version until the backend's answer lands. Deleted before then, it
// stays deleted against a pulled copy of its creation (a pull that read the row just before the
// delete); the backend's copy of the delete is taken.
TEST_F(SyncTableSinksTest, APulledCopyDoesNotBringBackARowMadeAndDeletedHereBeforeItsAnswer) {
    auto sink = sinkFor("orchard_trees");
    const QDateTime created = QDateTime::fromString("2026-01-02T03:04:05Z", Qt::ISODate);
    runTask(db->upsertTree(LocalTreesCompanion::insert("t1", "u1", R"({"id":"t1"})", created, created)));
    runTask(db->softDeleteLocalTree("t1", QDateTime::currentDateTimeUtc()));
    Json pulled{{"id", "t1"}, {"user_id", "u1"}, {"user_seq", 7}, {"created_at", "2026-01-02T03:04:05Z"}};
    runTask(sink->writePage(*db, {pulled}));
    EXPECT_TRUE(runTask(sink->readState(*db, "t1")).deleted) << "the pulled creation brought the deleted tree back";

    pulled["user_seq"] = 8;
    pulled["deleted_at"] = "2026-01-02T04:00:00Z";
    runTask(sink->writePage(*db, {pulled}));
    const auto stored = runTask(db->getTree("t1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userSeq, 8) << "the backend's copy of the delete is taken";

    // A row made here and not deleted takes the pulled copy, as before.
    runTask(db->upsertTree(LocalTreesCompanion::insert("t2", "u1", R"({"id":"t2"})", created, created)));
    pulled["id"] = "t2";
    pulled.erase("deleted_at");
    runTask(sink->writePage(*db, {pulled}));
    EXPECT_EQ(runTask(db->getTree("t2"))->userSeq, 8);
}

// A page that comes as the answer's text stores each row as the backend sent it, brackets,
// commas and quotes inside its strings and all; a text that is not one JSON array of rows fails
// as a whole and writes nothing.
TEST_F(SyncTableSinksTest, APulledPagesRowsKeepTheirOwnText) {
    const QByteArray first = R"({"id":"a","user_id":"u1","user_seq":1,"created_at":"2026-01-02T03:04:05Z","n":1e2,"t":"[,]\"{","u":"\\"})";
    const QByteArray second = R"({ "id" : "b", "user_id":"u1", "user_seq":"2", "created_at":"2026-01-02T03:04:05Z", "tags":[[1,2],{"x":"]"}], "s":"\u00e9" })";
    for (const char *table : {"orchard_care_logs", "projects"}) {
        SCOPED_TRACE(table);
        auto sink = sinkFor(table);
        auto write = runTask(sink->convertPage(QByteArray(QByteArray(" \n[") + first + " ,\n\t" + second + "]\n")));
        runTask(write(*db, std::nullopt, nullptr));
        EXPECT_EQ(runTask(sink->readState(*db, "a")).json, QString::fromUtf8(first));
        EXPECT_EQ(runTask(sink->readState(*db, "b")).json, QString::fromUtf8(second));

        const QByteArray third = R"({"id":"c","user_id":"u1","user_seq":3,"created_at":"2026-01-02T03:04:05Z"})";
        const std::vector<QByteArray> bad = {"[" + third + ",]", "[" + third + "] x", "[" + third + ", nul]",
                                             "[" + third + ",{\"id\":\"d\"", "{}"};
        for (const QByteArray &text : bad) {
            SCOPED_TRACE(text.toStdString());
            EXPECT_ANY_THROW(runTask(sink->convertPage(text)));
        }
        EXPECT_FALSE(runTask(sink->readState(*db, "c")).json);
        EXPECT_NO_THROW(runTask(runTask(sink->convertPage(QByteArray(" [ ] ")))(*db, std::nullopt, nullptr)));
    }
}

TEST_F(SyncTableSinksTest, MalformedRowsWriteNothing) {
    const struct { const char *table; Json row; } cases[] = {
        {"orchard_trees", Json{{"id", "t1"}, {"user_id", "u1"}, {"user_seq", 1}}},  // no created_at
        {"orchard_trees", Json{{"id", "t1"}, {"user_id", "u1"}, {"user_seq", "4x"}, {"created_at", "2026-01-02T03:04:05Z"}}},
        {"projects", Json{{"id", "t1"}, {"user_id", "u1"}}},  // no user_seq
        {"projects", Json{{"id", "t1"}, {"user_id", "u1"}, {"user_seq", 1}, {"deleted_at", "yesterday"}}},
        {"projects", Json{{"user_id", "u1"}, {"user_seq", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row.dump());
        EXPECT_THROW(runTask(sinkFor(c.table)->upsertRemote(*db, c.row)), SyncFormatError);
        EXPECT_FALSE(runTask(sinkFor(c.table)->readState(*db, "t1")).json);
    }
}

}  // namespace

}  // namespace TL_UNITY_ID

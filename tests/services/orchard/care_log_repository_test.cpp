// The care diary: the record's two JSON forms, local-first writes that list at once and reach
// `orchard_care_logs` with the action's database text once the network returns, the newest-first
// reads, and a second user who can neither read nor write the diary.
#include <gtest/gtest.h>

#include <QUuid>

#include <SQLiteCpp/SQLiteCpp.h>

#include "services/orchard/care_log_repository.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Needs no backend, so it stands outside the guarded part below. One row goes through all three
// conversions: `fromJson` in, `toJson` with the camel-case action name, `toRow` with the
// snake-case one the database holds.
TEST(CareLogEntity, StoredRowsCarryTheDatabaseTextAndMetricsCompareByContent) {
    const Json row{{"id", "l1"},
                   {"tree_id", "t1"},
                   {"user_id", "u1"},
                   {"action_type", "pest_treatment"},
                   {"notes", nullptr},
                   {"metrics", {{"pest_name", "蚜虫"}, {"agent", "皂液"}}},
                   {"performed_at", "2024-03-05T10:00:00.000"},
                   {"created_at", "2024-03-05T02:00:00.000Z"},
                   {"user_seq", 7}};
    const CareLogEntity log = CareLogEntity::fromJson(row);
    EXPECT_EQ(log.actionType, CareActionType::pestTreatment);
    EXPECT_EQ(log.performedAt, QDateTime(QDate(2024, 3, 5), QTime(10, 0)));  // no designator: local time
    EXPECT_EQ(log.toJson()["action_type"], "pestTreatment");
    EXPECT_EQ(log.toRow()["action_type"], "pest_treatment");
    // The time read without a designator is written without one, while `created_at` keeps its Z:
    // each value returns in the form it came in.
    EXPECT_EQ(log.toRow()["performed_at"], "2024-03-05T10:00:00.000");
    EXPECT_EQ(log.toRow()["created_at"], "2024-03-05T02:00:00.000Z");
    // `toJson` wrote "pestTreatment" and the row above had "pest_treatment", so `fromJson` has to
    // accept both spellings.
    EXPECT_EQ(CareLogEntity::fromJson(log.toJson()), log);

    // The same two pairs in another order must still be equal. One changed value must then break
    // the equality, which shows that metrics do take part in the comparison.
    CareLogEntity reordered = log;
    reordered.metrics = Json{{"agent", "皂液"}, {"pest_name", "蚜虫"}};
    EXPECT_EQ(reordered, log);
    reordered.metrics["agent"] = "苦参碱";
    EXPECT_NE(reordered, log);

    // Absent and null metrics both read as an empty object, so code that uses a log need not tell
    // the two apart.
    Json bare = row;
    bare.erase("metrics");
    EXPECT_EQ(CareLogEntity::fromJson(bare).metrics, Json::object());
    bare["metrics"] = nullptr;
    EXPECT_EQ(CareLogEntity::fromJson(bare).metrics, Json::object());
    // Each pass drops one key from a fresh copy of the row, so a failure is down to that key
    // alone; `broken` names it in the output.
    for (const char *broken : {"action_type", "performed_at", "tree_id"}) {
        Json missing = row;
        missing.erase(broken);
        EXPECT_THROW(CareLogEntity::fromJson(missing), ArgumentError) << broken;
    }
    // An action name outside the known set is an error and is not mapped to some default action.
    Json unknown = row;
    unknown["action_type"] = "mulch";
    EXPECT_THROW(CareLogEntity::fromJson(unknown), ArgumentError);
}

#ifdef TL_TEST_HAS_BACKEND

// The repository under test writes to device `a`, whose connection runs through a relay that a
// test can cut and restore.
class CareLogRepositoryTest : public BackendSuite {
protected:
    // The order matters: the device needs the relay's address to start, and the repository takes
    // raw pointers to the started device's database and sync service.
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        // The device is given the relay's address and not the backend's own; with `config.url`
        // here, `cut()` would have no effect on it.
        a.start(relay->url(), config.publishableKey, uniqueEmail("carelogs"), true);
        repo = std::make_unique<CareLogRepository>(
            a.db.get(), a.generic.get(), [this] { return a.client->currentUserId(); },
            [this](QString table) { return a.controller->ensureTableReady(table); });
    }

    // Every log gets a new UUID, so rows from earlier runs in the same backend table are not hit.
    // Notes and metrics stay at their defaults, and the creation time is now even if the performed
    // time lies far back.
    CareLogEntity newLog(const QString &treeId, CareActionType action, QDateTime performedAt) {
        CareLogEntity log;
        log.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        log.treeId = treeId;
        log.userId = a.userId();
        log.actionType = action;
        log.performedAt = performedAt;
        log.createdAt = QDateTime::currentDateTimeUtc();
        return log;
    }
    // Gives a null value when the select finds nothing, whether the row is absent or merely not
    // visible to this client. Callers therefore test with `is_object()` or `is_null()`.
    Json backendRow(BackendClient &client, const QString &id) {
        const Json rows = runTask(client.from("orchard_care_logs").select("*").eq("id", id).execute());
        return rows.empty() ? Json() : rows[0];
    }

    // Pushes run on after a write returns; the device must outlive them, or a later test meets
    // their answers.
    void TearDown() override {
        // Ends as soon as the pending list is empty, or after five seconds; the result is not
        // checked, so a slow push does not fail the test here.
        spinUntil([this] { return runTask(a.db->readPendingKindPrefix(a.userId())).isEmpty(); }, 5000);
        // The condition is never true, so this waits the full half second.
        spinUntil([] { return false; }, 500);
    }

    // Members are destroyed in reverse order: first the repository, which points into `a`, then
    // the device, then the relay it connects through. Keep this order.
    std::unique_ptr<TcpRelay> relay;
    SyncDevice a;
    std::unique_ptr<CareLogRepository> repo;
};

TEST_F(CareLogRepositoryTest, ALogWrittenOfflineListsAtOnceAndReachesTheBackendWithItsDatabaseText) {
    QList<CareLogEntity> watched;
    // `watched` is declared before the watch handle, so the list that the callback fills outlives
    // the handle.
    auto watch = repo->watchLogsForTree(QStringLiteral("tree-1"), [&](const QList<CareLogEntity> &logs) { watched = logs; });
    // The network goes before the write, so the list the watch reports can only come from the
    // local database.
    relay->cut();
    CareLogEntity log = newLog(QStringLiteral("tree-1"), CareActionType::pestTreatment, QDateTime::currentDateTimeUtc());
    log.notes = QStringLiteral("喷了皂液");
    log.metrics = Json{{"pest_name", "蚜虫"}, {"agent", "皂液"}};
    EXPECT_EQ(runTask(repo->createLog(log)), log);
    ASSERT_TRUE(spinUntil([&] { return watched.size() == 1; }));
    EXPECT_EQ(watched[0], log);
    const std::optional<LocalCareLog> local = runTask(a.db->getCareLog(log.id));
    ASSERT_TRUE(local);
    EXPECT_EQ((*parseJson(local->entityJson))["action_type"], "pest_treatment");
    // The upsert has to be queued before the relay is restored, since the drain below is expected
    // to send exactly one operation.
    ASSERT_TRUE(spinUntil([&] {
        return runTask(a.db->readPendingForKinds(a.userId(), {GenericSyncService::opUpsert("orchard_care_logs")})).size() == 1;
    }, 15000));

    relay->restore();
    EXPECT_EQ(runTask(a.generic->drainPending()), 1);
    const Json row = backendRow(*a.client, log.id);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["action_type"], "pest_treatment");
    EXPECT_EQ(row["metrics"], log.metrics);
    EXPECT_EQ(CareLogEntity::fromJson(row), log);
}

// Covers the order, the limit, the tree filter, deleted rows and an unreadable row on one set of
// 30 logs.
TEST_F(CareLogRepositoryTest, ReadsAreNewestPerformedFirstAndLeaveDeletedLogsOut) {
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-40);
    QList<CareLogEntity> all;
    for (int i = 0; i < 30; ++i) {
        // Written out of order, so that the order read back is the performed time's.
        const int day = (i * 7) % 30;
        // 7 and 30 share no factor, so the 30 passes hit each day from 0 to 29 once: 0, 7, 14, 21,
        // 28, 5 and so on. With no two times equal, there is only one correct order. Odd and even
        // passes give 15 logs to each tree.
        all << runTask(repo->createLog(newLog(i % 2 ? QStringLiteral("odd") : QStringLiteral("even"), CareActionType::water, base.addDays(day))));
    }
    std::sort(all.begin(), all.end(), [](const CareLogEntity &x, const CareLogEntity &y) { return x.performedAt > y.performedAt; });
    EXPECT_EQ(runTask(repo->getRecentLogs(20)), all.mid(0, 20));
    // SQLite itself takes a negative LIMIT as no limit, so an empty list here means that the value
    // did not act that way.
    EXPECT_TRUE(runTask(repo->getRecentLogs(-1)).isEmpty());
    const QList<CareLogEntity> even = runTask(repo->getLogsForTree(QStringLiteral("even")));
    EXPECT_EQ(even.size(), 15);
    EXPECT_TRUE(std::is_sorted(even.begin(), even.end(), [](const CareLogEntity &x, const CareLogEntity &y) { return x.performedAt > y.performedAt; }));

    // Marks the newest log as deleted straight in the table.
    runTask(a.db->write({QStringLiteral("local_care_logs")}, [id = all[0].id](SQLite::Database &db) {
        SQLite::Statement s(db, "UPDATE local_care_logs SET deleted_at = 1 WHERE id = ?");
        s.bind(1, id.toStdString());
        s.exec();
    }));
    // The second newest log comes back for a limit of 1, so deleted rows are left out before the
    // limit counts; the other way round the list would be empty.
    EXPECT_EQ(runTask(repo->getRecentLogs(1)), all.mid(1, 1));
    QList<CareLogEntity> recent;
    auto watch = repo->watchRecentLogs(100, [&](const QList<CareLogEntity> &logs) { recent = logs; });
    ASSERT_TRUE(spinUntil([&] { return !recent.isEmpty(); }));
    EXPECT_EQ(recent, all.mid(1));

    // One row that cannot be read fails the read, and the watch says so.
    runTask(a.db->upsertCareLog(LocalCareLogsCompanion::insert(QStringLiteral("bad"), QStringLiteral("even"), a.userId(),
                                                               QStringLiteral("{\"id\":\"bad\"}"), base, base)));
    // The stored text holds nothing but an id, and `fromJson` throws on the missing fields as in
    // the entity test.
    EXPECT_THROW(runTask(repo->getLogsForTree(QStringLiteral("even"))), ArgumentError);
}

TEST_F(CareLogRepositoryTest, AnotherUserCanNeitherReadNorWriteTheDiary) {
    const CareLogEntity log = runTask(repo->createLog(newLog(QStringLiteral("tree-1"), CareActionType::prune, QDateTime::currentDateTimeUtc())));
    // The row must be on the backend before the second user looks for it, or finding nothing would
    // prove nothing.
    ASSERT_TRUE(spinUntil([&] { return backendRow(*a.client, log.id).is_object(); }));

    SyncDevice b;
    b.start(config.url, config.publishableKey, uniqueEmail("carelogs-hostile"), true);
    EXPECT_TRUE(backendRow(*b.client, log.id).is_null());
    // `select()` makes the update return the rows it changed, so an empty answer means that none
    // was.
    EXPECT_TRUE(runTask(b.client->from("orchard_care_logs").update(Json{{"notes", "改"}}).eq("id", toStd(log.id)).select().execute()).empty());
    // The answer is not looked at; whether the row survived shows when its owner reads it below.
    runTask(b.client->from("orchard_care_logs").remove().eq("id", toStd(log.id)).execute());
    // A row written under the owner's id stays the writer's own, or is refused.
    Json forged = log.toRow();
    forged["notes"] = "伪造";
    // Both an error and a normal return are accepted here; what counts is the owner's row, read
    // next.
    try {
        runTask(b.client->from("orchard_care_logs").upsert(forged).execute());
    } catch (const std::exception &) {
    }
    // Read as the owner. The log was created without notes, so a null there shows that neither the
    // update nor the upsert changed it.
    const Json mine = backendRow(*a.client, log.id);
    EXPECT_EQ(mine["notes"], nullptr);
    EXPECT_EQ(mine["deleted_at"], nullptr);
    EXPECT_EQ(mine["user_id"], toStd(a.userId()));
    // B's pull brings nothing of A's.
    CareLogRepository theirs(b.db.get(), b.generic.get(), [&] { return b.client->currentUserId(); },
                             [&](QString table) { return b.controller->ensureTableReady(table); });
    for (const CareLogEntity &seen : runTask(theirs.getLogsForTree(QStringLiteral("tree-1")))) EXPECT_EQ(seen.userId, b.userId());
}

#endif

}  // namespace

}  // namespace TL_UNITY_ID

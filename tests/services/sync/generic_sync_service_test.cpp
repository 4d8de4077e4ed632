// Generic table sync between two devices of one user against the real local backend: the
// outbox while offline, the drain's order and staleness rules, feature gates, permanent
// refusals, paging and the shared projects.
#include <algorithm>
#include <array>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "services/domain_data/episodes.h"
#include "services/orchard/tree_repository.h"
#include "services/sync/application/sync_table_sinks.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "types/timestamp.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// Whether the device lists the row as live.
bool episodeShown(SyncDevice &d, const QString &id) {
    for (const LocalGenericRow &r : runTask(d.db->listGenericRows(kEpisodeTable, d.userId())))
        if (r.id == id) return true;
    return false;
}
bool treeShown(SyncDevice &d, const QString &id) {
    for (const LocalTree &t : runTask(d.db->listTrees(d.userId())))
        if (t.id == id) return true;
    return false;
}

/// A deletion made on a device, and whether that device shows the row.
struct LocalDeletion {
    const char *table;
    std::function<QCoro::Task<void>(SyncDevice &, QString)> remove;
    std::function<bool(SyncDevice &, const QString &)> shown;
};
LocalDeletion episodeDeletion() {
    return {"g_user_episodes",
            [](SyncDevice &d, QString id) -> QCoro::Task<void> {
                EpisodeRepository episodes(d.db.get(), d.generic.get());
                co_await episodes.softDelete(id);
            },
            episodeShown};
}

class GenericSyncTest : public BackendSuite {
protected:
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        const QString email = uniqueEmail("generic");
        a.start(relay->url(), config.publishableKey, email, true);
        b.start(config.url, config.publishableKey, email, false);
    }

    QList<PendingOp> queued(SyncDevice &d, const QString &kind) {
        return runTask(d.db->readPendingForKinds(d.userId(), {kind}));
    }
    Json row(SyncDevice &d, const QString &id, const QString &title, const QString &updatedAt = {}) {
        Json r{{"id", toStd(id)}, {"user_id", toStd(d.userId())}, {"title", toStd(title)}};
        r["updated_at"] = toStd(updatedAt.isEmpty() ? Timestamp::now().toIso8601() : updatedAt);
        return r;
    }
    /// B makes the row and A pulls it; then B edits it: the page A's next pull reads (read now,
    /// for the test to write when it likes).
    Json pageOfAnEditOnB(const QString &table, const QString &id) {
        EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, id, "原样"), table)), GenericPushResult::uploaded);
        runTask(a.generic->pullTable(table));
        EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, id, "改过"), table)), GenericPushResult::uploaded);
        const qint64 cursor = runTask(a.db->readCursor(a.userId(), table));
        return runTask(a.client->from(table).select("*").eq("user_id", toStd(a.userId())).gt("user_seq", cursor).execute());
    }
    /// Pulls the table on the device, noting at the end the pull's error (null for none).
    static QCoro::Task<void> pullUntilEnded(SyncDevice &d, QString table, std::optional<std::exception_ptr> *ended) {
        try {
            co_await d.generic->pullTable(table);
            *ended = nullptr;
        } catch (...) {
            *ended = std::current_exception();
        }
    }
    /// B inserts `count` rows with ids "<prefix><n>", 500 a request: one write of more could pass
    /// the write budget on a loaded machine in the instrumented build.
    void insertRows(const QString &table, const QString &prefix, int count, const QString &title) {
        for (int from = 0; from < count; from += 500) {
            Json rows = Json::array();
            for (int i = from; i < std::min(count, from + 500); ++i) rows.push_back(row(b, prefix + QString::number(i), title));
            runTask(b.client->from(table).insert(rows).execute());
        }
    }
    /// The user_seq of the table's row at `place` in the pull's order.
    qint64 seqAt(const QString &table, int place) {
        const Json row = runTask(b.client->from(table).select("user_seq").order("user_seq", true).offset(place).limit(1).execute());
        EXPECT_EQ(row.size(), 1u) << "no row at " << place;
        return row.empty() ? -1 : row[0]["user_seq"].get<qint64>();
    }
    QStringList titles(SyncDevice &d, const QString &table) {
        QList<LocalGenericRow> rows = runTask(d.db->listGenericRows(table, d.userId()));
        std::sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) { return x.userSeq < y.userSeq; });
        QStringList out;
        for (const auto &r : rows) out << fromStd(parseJson(r.entityJson)->value("title", ""));
        return out;
    }

    std::unique_ptr<TcpRelay> relay;
    SyncDevice a, b;
    static constexpr int kPage = GenericSyncService::pageSize;
};

TEST_F(GenericSyncTest, RowsWrittenOfflineReachTheOtherDeviceInOrderOnceTheNetworkReturns) {
    relay->cut();
    const QString table = "orchard_pest_reports";
    for (const char *t : {"first", "second", "third"})
        EXPECT_EQ(runTask(a.generic->pushUpsert(row(a, QString::fromLatin1(t) + "-id", QString::fromLatin1(t)), table)),
                  GenericPushResult::queued);
    // A second failed push of the same row replaces its queued write.
    EXPECT_EQ(runTask(a.generic->pushUpsert(row(a, "first-id", "first"), table)), GenericPushResult::queued);
    EXPECT_EQ(queued(a, GenericSyncService::opUpsert(table)).size(), 3);
    EXPECT_EQ(runTask(a.generic->drainPending()), 0);  // still offline: attempts grow
    for (const PendingOp &op : queued(a, GenericSyncService::opUpsert(table))) EXPECT_EQ(op.attempts, 1);

    relay->restore();
    EXPECT_EQ(runTask(a.generic->drainPending()), 3);
    EXPECT_TRUE(queued(a, GenericSyncService::opUpsert(table)).isEmpty());
    // The mirror of A now holds the backend's rows (with their sequence numbers).
    EXPECT_EQ(runTask(a.db->getGenericRow("second-id", table))->userSeq.has_value(), true);

    EXPECT_EQ(runTask(b.generic->pullTable(table)), 3);
    EXPECT_EQ(titles(b, table), (QStringList{"second", "third", "first"}));
}

TEST_F(GenericSyncTest, SwitchedOffFeaturesHoldWritesBackUntilEnabled) {
    const QString table = "orchard_manual_care_tasks";
    a.features.removeAll("plant_care");
    relay->clearRequestLines();
    EXPECT_EQ(runTask(a.generic->pushUpsert(row(a, "task-1", "剪枝"), table)), GenericPushResult::queued);
    EXPECT_EQ(runTask(a.generic->drainPending()), 0);
    EXPECT_EQ(runTask(a.generic->pullTable(table)), 0);
    EXPECT_TRUE(relay->requestLines().isEmpty());
    EXPECT_EQ(queued(a, GenericSyncService::opUpsert(table)).size(), 1);

    // Episodes need their own switch as well as the feature.
    a.episodes = false;
    EXPECT_EQ(runTask(a.generic->pushUpsert(row(a, "ep-1", "春天"), "g_user_episodes")), GenericPushResult::queued);

    a.features << "plant_care";
    EXPECT_EQ(runTask(a.generic->drainPending()), 1);
    EXPECT_EQ(queued(a, GenericSyncService::opUpsert("g_user_episodes")).size(), 1);
    EXPECT_EQ(runTask(b.generic->pullTable(table)), 1);
}

TEST_F(GenericSyncTest, PermanentRefusalsAreParkedWithTheirReason) {
    const QString table = "cooking_recipes";
    Json bad = row(a, "r-1", "番茄炒蛋");
    bad["no_such_column"] = 1;
    EXPECT_EQ(runTask(a.generic->pushUpsert(bad, table)), GenericPushResult::error);
    EXPECT_TRUE(queued(a, GenericSyncService::opUpsert(table)).isEmpty());
    const auto parked = queued(a, GenericSyncService::parkedKind(GenericSyncService::opUpsert(table)));
    ASSERT_EQ(parked.size(), 1);
    EXPECT_EQ(parked[0].rowId, "r-1");
    const Json body = *parseJson(parked[0].payloadJson);
    EXPECT_TRUE(fromStd(body.value("reason", "")).contains("PGRST204"));
    EXPECT_EQ(body["payload"]["title"], "番茄炒蛋");

    // A refused queued write is parked by the drain too, not retried forever.
    relay->cut();
    EXPECT_EQ(runTask(a.generic->pushUpsert(bad, "g_user_schedules")), GenericPushResult::queued);
    relay->restore();
    EXPECT_EQ(runTask(a.generic->drainPending()), 0);
    EXPECT_TRUE(queued(a, GenericSyncService::opUpsert("g_user_schedules")).isEmpty());
    EXPECT_EQ(queued(a, GenericSyncService::parkedKind(GenericSyncService::opUpsert("g_user_schedules"))).size(), 1);
    // A delete of a row the backend does not have asks for one row and gets none: refused.
    EXPECT_EQ(runTask(a.generic->pushDelete("never-written", "g_user_schedules")), GenericPushResult::error);
}

TEST_F(GenericSyncTest, TheDrainDropsWritesThatLaterLocalChangesMadeObsolete) {
    const QString table = "g_user_schedules";
    relay->cut();
    // Queued at 10:00 while the local row now says 10:05: dropped. Equal times: sent.
    EXPECT_EQ(runTask(a.generic->pushUpsert(row(a, "old", "旧", "2026-03-01T10:00:00Z"), table)), GenericPushResult::queued);
    EXPECT_EQ(runTask(a.generic->pushUpsert(row(a, "same", "同", "2026-03-01T10:00:00Z"), table)), GenericPushResult::queued);
    EXPECT_EQ(runTask(a.generic->pushUpsert(row(a, "gone", "删", "2026-03-01T10:00:00Z"), table)), GenericPushResult::queued);
    auto local = [&](const char *id, const char *updated, bool deleted) {
        auto c = LocalGenericRowsCompanion::insert(table, id, a.userId(),
                                                   fromStd(Json{{"id", id}, {"updated_at", updated}}.dump()),
                                                   QDateTime::currentDateTimeUtc());
        if (deleted) c.deletedAt = std::optional<QDateTime>(QDateTime::currentDateTimeUtc());
        runTask(a.db->upsertGenericRow(c));
    };
    local("old", "2026-03-01T10:05:00Z", false);
    local("same", "2026-03-01T10:00:00Z", false);
    local("gone", "2026-03-01T09:00:00Z", true);
    relay->restore();
    relay->clearRequestLines();
    EXPECT_EQ(runTask(a.generic->drainPending()), 3);
    int writes = 0;
    for (const QString &line : relay->requestLines()) writes += line.startsWith("POST /rest/v1/g_user_schedules") ? 1 : 0;
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(runTask(b.generic->pullTable(table)), 1);
    EXPECT_EQ(titles(b, table), QStringList{"同"});
}

TEST_F(GenericSyncTest, DeletesReachTheOtherDeviceAsSoftDeletedRows) {
    const QString table = "orchard_trees";
    Json tree = row(a, "tree-1", "苹果树");
    EXPECT_EQ(runTask(a.generic->pushUpsert(tree, table)), GenericPushResult::uploaded);
    EXPECT_EQ(runTask(b.generic->pullTable(table)), 1);
    EXPECT_EQ(runTask(a.generic->pushDelete("tree-1", table)), GenericPushResult::uploaded);
    EXPECT_TRUE(runTask(a.db->getTree("tree-1"))->deletedAt);
    EXPECT_EQ(runTask(b.generic->pullTable(table)), 1);
    EXPECT_TRUE(runTask(b.db->getTree("tree-1"))->deletedAt);
    EXPECT_TRUE(runTask(b.db->listTrees(b.userId())).isEmpty());
}

// The backend keeps the write that arrives last: a second write of a row, made while the first is
// slow on its way (sent at once or drained from the outbox), must not overtake it.
TEST_F(GenericSyncTest, TwoWritesOfOneRowReachTheBackendInTheOrderTheyWereMade) {
    const QString table = "orchard_pest_reports";
    // Local first, as every caller writes: the mirror row, then its push.
    auto written = [&](const QString &id, const QString &title) {
        const Json r = row(a, id, title);
        runTask(a.db->upsertGenericRow(
            LocalGenericRowsCompanion::insert(table, id, a.userId(), fromStd(r.dump()), QDateTime::currentDateTimeUtc())));
        return r;
    };
    auto pushed = [](GenericSyncService *sync, Json r, QString table, std::optional<GenericPushResult> *out) -> QCoro::Task<void> {
        *out = co_await sync->pushUpsert(std::move(r), table);
    };
    auto drained = [](GenericSyncService *sync, std::optional<GenericPushResult> *out) -> QCoro::Task<void> {
        co_await sync->drainPending();
        *out = GenericPushResult::uploaded;
    };
    for (const bool fromOutbox : {false, true}) {
        SCOPED_TRACE(fromOutbox ? "drained" : "pushed");
        const QString id = fromOutbox ? "report-drained" : "report-pushed";
        std::optional<GenericPushResult> first, second;
        relay->keepBackNextRequestContaining({"POST /rest/v1/" + table});
        if (fromOutbox) {
            relay->cut();
            EXPECT_EQ(runTask(a.generic->pushUpsert(written(id, "第一版"), table)), GenericPushResult::queued);
            relay->restore();
            drained(a.generic.get(), &first);
        } else {
            pushed(a.generic.get(), written(id, "第一版"), table, &first);
        }
        ASSERT_TRUE(spinUntil([&] { return relay->isKeepingBack(); }));
        pushed(a.generic.get(), written(id, "第二版"), table, &second);
        ASSERT_TRUE(spinUntil([&] { return second.has_value(); }));
        EXPECT_EQ(*second, GenericPushResult::queued);
        relay->releaseKept();
        ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
        EXPECT_EQ(*first, GenericPushResult::uploaded);

        EXPECT_TRUE(spinUntil([&] { return queued(a, GenericSyncService::opUpsert(table)).isEmpty(); }));
        const Json stored = runTask(a.client->from(table).select("*").eq("id", toStd(id)).execute());
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0]["title"], "第二版");
        EXPECT_EQ(parseJson(runTask(a.db->getGenericRow(id, table))->entityJson)->value("title", ""), "第二版");
    }
    EXPECT_EQ(runTask(b.generic->pullTable(table)), 2);
    EXPECT_EQ(titles(b, table), (QStringList{"第二版", "第二版"}));
}

// A write whose service ends while it is on its way (its user signed out: the scope took the
// services and the local database down, the client stays) ends there with an error, touching
// nothing that went with them: a push as it reads its local row or waits for the backend, a
// deletion and a drained write as they wait for the backend.
TEST_F(GenericSyncTest, AWriteWhoseServiceEndsOnItsWayEndsThere) {
    const QString table = "orchard_pest_reports";
    enum class Write { pushed, deleted, drained };
    struct Case {
        const char *name;
        Write write;
        bool atTheBackend;  // else it ends at once, in its first local read
    };
    const Case cases[] = {{"pushed, ended in its local read", Write::pushed, false},
                          {"pushed, ended while the backend answers", Write::pushed, true},
                          {"deleted, ended while the backend answers", Write::deleted, true},
                          {"drained, ended while the backend answers", Write::drained, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        d.start(relay->url(), config.publishableKey, uniqueEmail("generic-ended"), true);
        if (c.write == Write::drained) {
            relay->cut();
            ASSERT_EQ(runTask(d.generic->pushUpsert(row(d, "report", "queued"), table)), GenericPushResult::queued);
            relay->restore();
        }
        if (c.atTheBackend) relay->keepBackNextRequestContaining({"/rest/v1/" + table});
        std::optional<QString> error;
        bool ended = false;
        [](GenericSyncService *sync, Write write, Json r, QString table, std::optional<QString> *error, bool *ended) -> QCoro::Task<void> {
            try {
                if (write == Write::pushed) co_await sync->pushUpsert(std::move(r), table);
                else if (write == Write::deleted) co_await sync->pushDelete(QStringLiteral("report"), table);
                else co_await sync->drainPending();
            } catch (const std::exception &e) {
                *error = QString::fromUtf8(e.what());
            }
            *ended = true;
        }(d.generic.get(), c.write, row(d, "report", "pushed"), table, &error, &ended);
        if (c.atTheBackend) {
            ASSERT_TRUE(spinUntil([&] { return relay->isKeepingBack(); }));
        }
        d.engine.reset();
        d.controller.reset();
        d.realtime.reset();
        d.generic.reset();
        d.dictionary.reset();
        d.db.reset();
        if (c.atTheBackend) relay->releaseKept();
        ASSERT_TRUE(spinUntil([&] { return ended; }));
        EXPECT_EQ(error, QStringLiteral("The sync service ended while the write was on its way"));
    }
}

// Every user's sandbox project has the id "default-sandbox": each user's push is that user's own
// row, the second push of a user updates it, and each user reads back only its own.
TEST_F(GenericSyncTest, EveryUserKeepsItsOwnProjectOfTheSameId) {
    SyncDevice other;
    other.start(config.url, config.publishableKey, uniqueEmail("generic-other"), true);
    for (SyncDevice *d : {&a, &other}) {
        for (const char *name : {"Sandbox", "Sandbox renamed"}) {
            const Json sandbox{{"id", "default-sandbox"}, {"user_id", toStd(d->userId())}, {"name", name},
                               {"kind", "sandbox"},       {"visibility", "private"},          {"updated_at", toStd(Timestamp::now().toIso8601())}};
            EXPECT_EQ(runTask(d->generic->pushUpsert(sandbox, "projects")), GenericPushResult::uploaded);
        }
    }
    EXPECT_EQ(runTask(b.generic->pullTable("projects")), 1);
    for (SyncDevice *d : {&b, &other}) {
        const auto mirrored = runTask(d->db->getGenericRow("default-sandbox", "projects"));
        ASSERT_TRUE(mirrored);
        EXPECT_EQ(mirrored->userId, d->userId());
        const Json read = runTask(d->client->from("projects").select("user_id,name").eq("id", "default-sandbox").execute());
        EXPECT_EQ(read, Json::array({Json{{"user_id", toStd(d->userId())}, {"name", "Sandbox renamed"}}}));
    }
}

// The first page is asked for alone. Once a full page came, the next page is asked for after its
// last row and the one after that at once, by its place past the page on its way (less one row,
// which is the last of the page before when nothing moved). Only a page asked for after the last
// stored row, holding none, ends the pull.
TEST_F(GenericSyncTest, PullsPagesOfAThousandRowsAfterTheStoredCursor) {
    const QString table = "g_user_episodes";
    insertRows(table, "e-", 2 * kPage, "x");
    const qint64 firstPageEnd = seqAt(table, kPage - 1), lastSeq = seqAt(table, 2 * kPage - 1);
    relay->clearRequestLines();
    EXPECT_EQ(runTask(a.generic->pullTable(table)), 2 * kPage);
    QStringList pages;
    for (const QString &line : relay->requestLines())
        if (line.startsWith("GET /rest/v1/g_user_episodes")) pages << line;
    ASSERT_GE(pages.size(), 3);
    QStringList asked;  // "<after>+<skip>", sorted: two asked for at once may come in either order
    static const QRegularExpression place(QStringLiteral("user_seq=gt\\.(\\d+)&.*limit=(\\d+)(?:&offset=(\\d+))? "));
    for (const QString &p : pages) {
        EXPECT_TRUE(p.contains("order=user_seq.asc.nullslast")) << p.toStdString();
        const QRegularExpressionMatch m = place.match(p);
        ASSERT_TRUE(m.hasMatch()) << p.toStdString();
        EXPECT_EQ(m.captured(2).toInt(), kPage) << p.toStdString();
        asked << m.captured(1) + u'+' + (m.captured(3).isEmpty() ? QStringLiteral("0") : m.captured(3));
    }
    EXPECT_EQ(asked.front(), "0+0") << "the first page is asked for alone, after the stored cursor";
    EXPECT_EQ(asked.back(), QStringLiteral("%1+0").arg(lastSeq)) << "the pull ends with an empty page after the last row";
    const QString first = QString::number(firstPageEnd), second = QString::number(lastSeq);
    QStringList expected{"0+0", first + "+0", first + QStringLiteral("+%1").arg(kPage - 1),
                         second + QStringLiteral("+%1").arg(kPage - 2), second + "+0"};
    asked.sort();
    expected.sort();
    EXPECT_EQ(asked, expected) << "the second page's last row comes again first on the page asked for by its place, "
                                  "which holds no more: the page asked for past it is thrown away";
    const qint64 cursor = runTask(a.db->readCursor(a.userId(), table));
    EXPECT_EQ(cursor, lastSeq);

    // Nothing new: one request, nothing written, the cursor unchanged.
    relay->clearRequestLines();
    EXPECT_EQ(runTask(a.generic->pullTable(table)), 0);
    EXPECT_EQ(relay->requestLines().size(), 1);
    EXPECT_EQ(runTask(a.db->readCursor(a.userId(), table)), cursor);
}

// The backend cuts an answer at its byte bound, so a page of large rows holds fewer than asked
// for: the pull goes on after it until an answer holds none, and brings every row at once.
TEST_F(GenericSyncTest, APageTheBackendCutAtItsByteBoundIsFollowedByTheRest) {
    const QString table = "g_user_episodes";
    const std::string large(1024 * 1024, 'x');
    constexpr int kRows = 12;  // 12 MiB: more than one answer holds
    for (int i = 0; i < kRows; ++i) {
        Json r = row(b, QStringLiteral("large-%1").arg(i), "x");
        r["title"] = large;
        runTask(b.client->from(table).insert(r).execute());
    }
    relay->clearRequestLines();
    EXPECT_EQ(runTask(a.generic->pullTable(table), std::chrono::seconds(60)), kRows);
    QStringList pages;
    for (const QString &line : relay->requestLines())
        if (line.startsWith("GET /rest/v1/g_user_episodes")) pages << line;
    EXPECT_GE(pages.size(), 3) << "a cut page, the rest, and an empty answer";
    EXPECT_EQ(runTask(a.db->listGenericRows(table, a.userId())).size(), kRows);
}

// Rows change on the backend while a pull is between its pages: one of a stored page and one of
// the page on its way. Each takes a new `user_seq` past every row and comes with the last page,
// whether the pull goes on or is cut and run again after its last stored page.
TEST_F(GenericSyncTest, RowsChangedWhileAPullPagesThroughThemArePulledInTheirNewForm) {
    const QString table = "g_user_episodes";
    constexpr int kRows = 4 * kPage + 3;
    insertRows(table, "e-", kRows, "x");
    const auto titleOf = [&](const QString &id) {
        const std::optional<LocalGenericRow> r = runTask(a.db->getGenericRow(id, table));
        return r ? fromStd(parseJson(r->entityJson)->value("title", "")) : QString();
    };
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut and run again" : "uninterrupted");
        runTask(a.db->write({}, [](SQLite::Database &sql) {
            sql.exec("DELETE FROM local_generic_rows");
            sql.exec("DELETE FROM sync_cursors");
        }));
        // Every row moved, 500 at a time: one write of all of them could pass the write budget
        // on a loaded machine in the instrumented build.
        for (int from = 0; from < kRows; from += 500) {
            Json ids = Json::array();
            for (int i = from; i < std::min(kRows, from + 500); ++i) ids.push_back(toStd(QStringLiteral("e-%1").arg(i)));
            runTask(b.client->from(table).update(Json{{"title", "x"}}).in("id", ids).eq("user_id", toStd(b.userId())).execute());
        }
        // The updates moved every row: the pages end where the rows' order now says. The third
        // page, asked for by its place with the second, is kept back on its way there.
        const qint64 firstPageEnd = seqAt(table, kPage - 1), secondPageEnd = seqAt(table, 2 * kPage - 1);
        relay->keepBackNextRequestContaining({QStringLiteral("user_seq=gt.%1&").arg(firstPageEnd) +
                                              QStringLiteral("order=user_seq.asc.nullslast&limit=%1&offset=%2").arg(kPage).arg(kPage - 1)});
        std::optional<std::exception_ptr> ended;
        QCoro::Task<void> pulling = pullUntilEnded(a, table, &ended);
        ASSERT_TRUE(spinUntil([&] { return runTask(a.db->readCursor(a.userId(), table)) == secondPageEnd; }, 10000));
        ASSERT_TRUE(relay->isKeepingBack());
        const QString stored = QStringLiteral("e-100"), onItsWay = QStringLiteral("e-%1").arg(2 * kPage + kPage / 2);
        for (const QString &id : {stored, onItsWay})
            runTask(b.client->from(table).update(Json{{"title", "改过"}}).eq("id", toStd(id)).eq("user_id", toStd(b.userId())).execute());
        if (cut) {
            relay->cut();
            ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }, 10000));
            EXPECT_TRUE(*ended) << "the cut pull reported success";
            EXPECT_EQ(runTask(a.db->readCursor(a.userId(), table)), secondPageEnd);
            EXPECT_EQ(runTask(a.db->listGenericRows(table, a.userId())).size(), 2 * kPage);
            relay->restore();
            relay->clearRequestLines();
            runTask(a.generic->pullTable(table));
            ASSERT_FALSE(relay->requestLines().isEmpty());
            EXPECT_TRUE(relay->requestLines().front().contains(QStringLiteral("user_seq=gt.%1&").arg(secondPageEnd)));
        } else {
            relay->releaseKept();
            ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }, 10000));
            EXPECT_FALSE(*ended) << "the pull failed";
        }
        EXPECT_EQ(runTask(a.db->listGenericRows(table, a.userId())).size(), kRows);
        EXPECT_EQ(titleOf(stored), "改过");
        EXPECT_EQ(titleOf(onItsWay), "改过");
        EXPECT_EQ(titleOf(QStringLiteral("e-%1").arg(4 * kPage - 1)), "x");
        const Json last = runTask(b.client->from(table).select("user_seq").order("user_seq", false).limit(1).execute());
        EXPECT_EQ(runTask(a.db->readCursor(a.userId(), table)), last[0]["user_seq"].get<qint64>());
    }
}

// A row of a stored page changes after the page after it was asked for by its place and before
// the backend answered that request: every row behind it moved up one place, so the answer does
// not begin with the last stored row. It is thrown away, and the page is asked for again after
// that row; taken as it came, its first row would have been left out as the one stored before.
TEST_F(GenericSyncTest, APageAskedForByItsPlaceAfterRowsMovedIsAskedForAgainAfterTheLastStoredRow) {
    const QString table = "g_user_episodes";
    constexpr int kRows = 3 * kPage;
    insertRows(table, "e-", kRows, "x");
    const qint64 firstPageEnd = seqAt(table, kPage - 1), secondPageEnd = seqAt(table, 2 * kPage - 1);
    const QString afterSecondPage = QStringLiteral("user_seq=gt.%1&order=user_seq.asc.nullslast&limit=%2 ").arg(secondPageEnd).arg(kPage);
    relay->keepBackNextRequestContaining({QStringLiteral("user_seq=gt.%1&order=user_seq.asc.nullslast&limit=%2&offset=%3")
                                              .arg(firstPageEnd)
                                              .arg(kPage)
                                              .arg(kPage - 1)});
    relay->clearRequestLines();
    std::optional<std::exception_ptr> ended;
    QCoro::Task<void> pulling = pullUntilEnded(a, table, &ended);
    ASSERT_TRUE(spinUntil([&] { return runTask(a.db->readCursor(a.userId(), table)) == secondPageEnd; }, 10000));
    ASSERT_TRUE(relay->isKeepingBack()) << "the third page was not asked for by its place";
    const QString moved = QStringLiteral("e-%1").arg(kPage + kPage / 2);
    runTask(b.client->from(table).update(Json{{"title", "改过"}}).eq("id", toStd(moved)).eq("user_id", toStd(b.userId())).execute());
    relay->releaseKept();
    ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }, 10000));
    EXPECT_FALSE(*ended) << "the pull failed";

    EXPECT_TRUE(relay->requestLines().join('\n').contains(afterSecondPage)) << "the refused page was not asked for again after its row";
    const QList<LocalGenericRow> stored = runTask(a.db->listGenericRows(table, a.userId()));
    EXPECT_EQ(stored.size(), kRows);
    const auto titleOf = [&](const QString &id) {
        const std::optional<LocalGenericRow> r = runTask(a.db->getGenericRow(id, table));
        return r ? fromStd(parseJson(r->entityJson)->value("title", "")) : QString();
    };
    EXPECT_EQ(titleOf(QStringLiteral("e-%1").arg(2 * kPage)), "x") << "the first row after the stored pages was lost";
    EXPECT_EQ(titleOf(moved), "改过");
    EXPECT_EQ(runTask(a.db->readCursor(a.userId(), table)), seqAt(table, kRows - 1));
}

// The next page is asked for as soon as a page's text has come, after the last row read from that
// text, and the one after it by its place, its first row checked against that last row and left
// out: rows whose texts hold the marks of JSON itself (quotes, brackets, braces, commas, a
// closing backslash) are counted and ended where they end, so the cursor, the count and the
// stored rows are those of a whole parse.
TEST_F(GenericSyncTest, RowsWhoseTextsHoldJsonMarksArePagedAsWholeRows) {
    const QString table = "g_user_episodes";
    const QStringList tricky{QStringLiteral("他说 \"] }, {\" 然后"), QStringLiteral("[{\"user_seq\": 1}]"),
                             QStringLiteral("a, b\\n, \\\""), QStringLiteral("以反斜杠结尾\\")};
    constexpr int kRows = 2 * kPage + 2;
    QStringList expected;
    Json rows = Json::array();
    for (int i = 0; i < kRows; ++i) {
        const bool endsAPage = i == kPage - 1 || i == 2 * kPage - 1 || i == kRows - 1;
        expected << tricky[i % tricky.size()] + QString::number(i / tricky.size()) + (endsAPage ? QStringLiteral("\\") : QString());
        rows.push_back(row(b, QStringLiteral("t-%1").arg(i), expected.back()));
    }
    // Written 500 a request, so that no answer ends where a write did.
    for (int from = 0; from < kRows; from += 500)
        runTask(b.client->from(table).insert(Json(std::vector<Json>(rows.begin() + from, rows.begin() + std::min(kRows, from + 500)))).execute());
    const qint64 lastSeq = seqAt(table, kRows - 1);

    relay->clearRequestLines();
    EXPECT_EQ(runTask(a.generic->pullTable(table)), kRows);
    int pages = 0;
    for (const QString &line : relay->requestLines()) pages += line.startsWith("GET /rest/v1/g_user_episodes") ? 1 : 0;
    EXPECT_EQ(pages, 5) << "two full pages, one of 3 by its place, the page asked for past it, and an answer with none";
    EXPECT_EQ(runTask(a.db->readCursor(a.userId(), table)), lastSeq);
    EXPECT_EQ(titles(a, table), expected);
}

// The next page is asked for while one is written. When the backend stops before answering
// it, the pull fails with the page it wrote and that page's cursor kept, nothing of the next,
// and the next pull goes on after it.
TEST_F(GenericSyncTest, ABackendThatStopsMidPullLosesNoPageAndTheNextPullGoesOn) {
    const QString table = "g_user_episodes";
    insertRows(table, "e-", kPage, "x");
    Json second = Json::array();
    for (int i = 0; i < 3; ++i) second.push_back(row(b, QStringLiteral("f-%1").arg(i), "y"));
    runTask(b.client->from(table).insert(second).execute());
    const Json firstPage = runTask(b.client->from(table).select("user_seq").order("user_seq", true).limit(kPage).execute());
    const qint64 firstPageEnd = firstPage.back()["user_seq"].get<qint64>();

    relay->holdRequestsContaining({QStringLiteral("user_seq=gt.%1").arg(firstPageEnd)});
    std::optional<std::exception_ptr> ended;
    QCoro::Task<void> pulling = pullUntilEnded(a, table, &ended);
    ASSERT_TRUE(spinUntil([&] { return runTask(a.db->readCursor(a.userId(), table)) == firstPageEnd; }, 10000));
    relay->cut();
    ASSERT_TRUE(spinUntil([&] { return ended.has_value(); }, 10000));
    EXPECT_TRUE(*ended) << "the pull reported success without its last page";
    EXPECT_EQ(titles(a, table).count("x"), kPage);
    EXPECT_EQ(titles(a, table).count("y"), 0);
    EXPECT_EQ(runTask(a.db->readCursor(a.userId(), table)), firstPageEnd);

    relay->holdRequestsContaining({});
    relay->restore();
    relay->clearRequestLines();
    EXPECT_EQ(runTask(a.generic->pullTable(table)), 3);
    ASSERT_FALSE(relay->requestLines().isEmpty());
    EXPECT_TRUE(relay->requestLines().front().contains(QStringLiteral("user_seq=gt.%1").arg(firstPageEnd)));
    EXPECT_EQ(titles(a, table).count("y"), 3);
}

// A page is converted while the one before it is written. When a page's write fails, the pull
// fails with the pages before it and their cursor kept, nothing of the pages after it, and the
// next pull stores the rest once, each row once.
TEST_F(GenericSyncTest, APageWhoseWriteFailsStopsThePullAfterThePagesBeforeIt) {
    const QString table = "g_user_episodes";
    insertRows(table, "e-0-", kPage, "x");
    insertRows(table, "e-1-", kPage, "z");
    Json third = Json::array();
    for (int i = 0; i < 3; ++i) third.push_back(row(b, QStringLiteral("f-%1").arg(i), "y"));
    runTask(b.client->from(table).insert(third).execute());
    const Json firstPage = runTask(b.client->from(table).select("user_seq").order("user_seq", true).limit(kPage).execute());
    const qint64 firstPageEnd = firstPage.back()["user_seq"].get<qint64>();

    // The second page's write is refused by the local database itself.
    runTask(a.db->write({}, [](SQLite::Database &sql) {
        sql.exec("CREATE TRIGGER refuse_one BEFORE INSERT ON local_generic_rows WHEN NEW.id = 'e-1-250' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    EXPECT_THROW(runTask(a.generic->pullTable(table)), LocalDatabaseError);
    EXPECT_EQ(runTask(a.db->readCursor(a.userId(), table)), firstPageEnd);
    EXPECT_EQ(titles(a, table).count("x"), kPage);
    EXPECT_EQ(titles(a, table).count("y"), 0) << "a page after the failed one was written";

    runTask(a.db->write({}, [](SQLite::Database &sql) { sql.exec("DROP TRIGGER refuse_one"); }));
    EXPECT_EQ(runTask(a.generic->pullTable(table)), kPage + 3);
    const QStringList stored = titles(a, table);
    EXPECT_EQ(stored.size(), 2 * kPage + 3);
    EXPECT_EQ(stored.count("x"), kPage);
    EXPECT_EQ(stored.count("z"), kPage);
    EXPECT_EQ(stored.count("y"), 3);
}

// Pages are asked for, converted and queued for writing ahead of the one being written. The
// database itself records every row written and, at each cursor write, the rows stored then:
// each row lands once, and a cursor is stored only with every row up to it and none after it.
TEST_F(GenericSyncTest, PagesOnTheirWayAtOnceLandOnceEachAndTheCursorNeverPassesAnUnwrittenRow) {
    const QString table = "g_user_episodes";
    constexpr int kRows = 3 * kPage + 7;
    insertRows(table, "e-", kRows, "x");
    runTask(a.db->write({}, [](SQLite::Database &sql) {
        sql.exec("CREATE TABLE row_writes (id TEXT NOT NULL)");
        sql.exec("CREATE TABLE cursor_writes (\"cursor\" INTEGER NOT NULL, stored INTEGER NOT NULL, last_seq INTEGER)");
        sql.exec("CREATE TRIGGER log_row AFTER INSERT ON local_generic_rows BEGIN INSERT INTO row_writes VALUES (NEW.id); END");
        for (const char *event : {"INSERT", "UPDATE"})
            sql.exec(std::string("CREATE TRIGGER log_cursor_") + event + " AFTER " + event +
                     " ON sync_cursors BEGIN INSERT INTO cursor_writes SELECT NEW.\"cursor\", count(*), max(user_seq)"
                     " FROM local_generic_rows WHERE table_key = NEW.table_key; END");
    }));
    EXPECT_EQ(runTask(a.generic->pullTable(table)), kRows);

    struct Logged {
        int writes = 0, ids = 0;
        std::vector<std::array<qint64, 3>> cursors;
        std::vector<qint64> seqs;  // of the rows stored in the end, ascending
    };
    const Logged logged = runTask(a.db->read<Logged>([](SQLite::Database &sql) {
        Logged l;
        SQLite::Statement stored(sql, "SELECT user_seq FROM local_generic_rows WHERE table_key = 'g_user_episodes' ORDER BY user_seq");
        while (stored.executeStep()) l.seqs.push_back(stored.getColumn(0).getInt64());
        SQLite::Statement rows(sql, "SELECT count(*), count(DISTINCT id) FROM row_writes");
        rows.executeStep();
        l.writes = rows.getColumn(0).getInt();
        l.ids = rows.getColumn(1).getInt();
        SQLite::Statement cursors(sql, "SELECT \"cursor\", stored, last_seq FROM cursor_writes ORDER BY rowid");
        while (cursors.executeStep())
            l.cursors.push_back({cursors.getColumn(0).getInt64(), cursors.getColumn(1).getInt64(), cursors.getColumn(2).getInt64()});
        return l;
    }));
    const std::vector<qint64> &seqs = logged.seqs;
    ASSERT_EQ(int(seqs.size()), kRows);
    EXPECT_EQ(logged.ids, kRows);
    EXPECT_EQ(logged.writes, kRows) << "a row was written more than once";
    ASSERT_EQ(logged.cursors.size(), 4u) << "one cursor write per page";
    qint64 before = 0;
    for (const auto &[cursor, stored, lastSeq] : logged.cursors) {
        const auto upTo = std::upper_bound(seqs.begin(), seqs.end(), cursor) - seqs.begin();
        EXPECT_GT(cursor, before) << "the cursor went back";
        EXPECT_EQ(stored, upTo) << "at cursor " << cursor << ", not every row up to it was stored";
        EXPECT_EQ(lastSeq, cursor) << "rows past the cursor were stored before it";
        before = cursor;
    }
    EXPECT_EQ(before, seqs.back());
}

TEST_F(GenericSyncTest, AWholeDomainPullReportsPerTableCountsOrTheFirstError) {
    EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, "fav-1", "星星"), "fc_chat_sticker_favorites")), GenericPushResult::uploaded);
    EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, "rec-1", "面"), "cooking_recipes")), GenericPushResult::uploaded);
    GenericPullResult result = runTask(a.generic->pull());
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.countFor("fc_chat_sticker_favorites"), 1);
    EXPECT_EQ(result.countFor("cooking_recipes"), 1);
    EXPECT_EQ(result.total(), 2);
    EXPECT_EQ(runTask(a.generic->pull()).toString(), "GenericPullResult(applied=0 {})");

    relay->cut();
    result = runTask(a.generic->pull());
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.toString().startsWith("GenericPullResult(error="));
}

// A deletion made here waits for the backend's confirmation. Meanwhile a pulled copy read before
// the backend took it (here the other device's edit, read by a pull that writes its page while the
// deletion is on its way) keeps the row deleted, also once the backend could not be reached and
// is back again; the deletion then goes through. After that, the other device creating the same
// row again shows here.
TEST_F(GenericSyncTest, ADeletionWaitingForTheBackendIsNotUndoneByAnOlderPulledCopy) {
    using Remove = std::function<QCoro::Task<void>(SyncDevice &, QString)>;
    const LocalDeletion cases[] = {
        episodeDeletion(),
        {"orchard_trees",
         Remove([](SyncDevice &d, QString id) -> QCoro::Task<void> {
             const QString table = QStringLiteral("orchard_trees");
             const qint64 queued = co_await d.generic->markDeleted(id, table);
             co_await d.generic->pushDelete(id, table, queued);
         }),
         treeShown},
    };
    for (const auto &c : cases) {
        const QString table = QString::fromLatin1(c.table);
        SCOPED_TRACE(c.table);
        const QString id = table + QStringLiteral("-row");
        // B edits the row; A's pull reads the edit now and writes its page only later.
        const Json page = pageOfAnEditOnB(table, id);
        ASSERT_TRUE(c.shown(a, id));
        ASSERT_EQ(page.size(), 1u);

        relay->clearRequestLines();
        relay->holdRequestsContaining({QStringLiteral("PATCH /rest/v1/") + table});
        auto removed = std::make_shared<bool>(false);
        [](Remove remove, SyncDevice *d, QString id, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            co_await remove(*d, id);
            *done = true;
        }(c.remove, &a, id, removed);
        const bool sending = spinUntil([&] { return relay->requestLines().join('\n').contains("PATCH /rest/v1/" + table); }, 10000);
        if (sending) {
            runTask(sinkFor(table)->writePage(*a.db, page.get<std::vector<Json>>()));
            EXPECT_FALSE(c.shown(a, id)) << "the pulled copy brought back the row deleted while its deletion was on its way";
        }

        // The backend cannot be reached: the deletion waits in the outbox. (Cutting the relay
        // also ends the push, so that it never outlives the test.)
        relay->cut();
        ASSERT_TRUE(spinUntil([&] { return *removed; }, 10000));
        ASSERT_TRUE(sending) << "the deletion was never sent";
        EXPECT_EQ(queued(a, GenericSyncService::opDelete(table)).size(), 1);
        relay->holdRequestsContaining({});
        relay->restore();
        runTask(a.generic->pullTable(table));  // a pull that runs before the outbox is drained
        EXPECT_FALSE(c.shown(a, id)) << "the pull after the backend came back brought the row back";

        EXPECT_EQ(runTask(a.generic->drainPending()), 1);
        EXPECT_TRUE(queued(a, GenericSyncService::opDelete(table)).isEmpty());
        runTask(a.generic->pullTable(table));
        runTask(b.generic->pullTable(table));
        EXPECT_FALSE(c.shown(a, id));
        EXPECT_FALSE(c.shown(b, id)) << "the deletion did not reach the other device";

        // Confirmed: the same row made again on B is a newer version and shows on A.
        Json again = row(b, id, "重新建");
        again["deleted_at"] = nullptr;
        ASSERT_EQ(runTask(b.generic->pushUpsert(again, table)), GenericPushResult::uploaded);
        EXPECT_EQ(runTask(a.generic->pullTable(table)), 1);
        EXPECT_TRUE(c.shown(a, id)) << "the row made again after the deletion does not show";
    }
}

// A pulled page written right behind a local deletion's mark (queued on the database worker
// before the deletion's own next step) finds the deletion already waiting in the outbox: the
// mark and the queueing are one write, so the other device's older edit does not show the row.
TEST_F(GenericSyncTest, APageLandingRightBehindALocalDeletionDoesNotShowTheRowAgain) {
    using Remove = std::function<QCoro::Task<void>(SyncDevice &, QString)>;
    const LocalDeletion cases[] = {
        episodeDeletion(),
        {"orchard_trees",
         Remove([](SyncDevice &d, QString id) -> QCoro::Task<void> {
             orchard::TreeRepository trees(d.db.get(), d.generic.get(), [&d] { return std::optional<QString>(d.userId()); }, {});
             co_await trees.deleteTree(id);
         }),
         treeShown},
    };
    for (const auto &c : cases) {
        const QString table = QString::fromLatin1(c.table);
        SCOPED_TRACE(c.table);
        const QString id = table + QStringLiteral("-behind");
        const Json page = pageOfAnEditOnB(table, id);
        ASSERT_TRUE(c.shown(a, id));
        ASSERT_EQ(page.size(), 1u);
        const SyncTableSink::PageWrite write = runTask(sinkFor(table)->convertPage(page.get<std::vector<Json>>()));

        auto removing = c.remove(a, id);                        // the mark is queued on the worker
        auto landing = write(*a.db, std::nullopt, nullptr);    // and the page right behind it
        runTask(std::move(landing));
        EXPECT_FALSE(c.shown(a, id)) << "the page written behind the deletion's mark brought the row back";
        runTask(std::move(removing));
        EXPECT_TRUE(spinUntil([&] { return queued(a, GenericSyncService::opDelete(table)).isEmpty(); }))
            << "the deletion was sent and left the outbox";
        runTask(b.generic->pullTable(table));
        EXPECT_FALSE(c.shown(b, id));
    }
}

TEST_F(GenericSyncTest, AnEpisodeReachesADeviceWhoseFeatureListArrivedAfterItsFirstRead) {
    const QString table = "g_user_episodes";
    Json episode = row(a, "ep-late", "柠檬树重度剪枝");
    episode["occurred_at"] = toStd(Timestamp::now().toIso8601());
    episode["attrs"] = Json{{"event_key", "orchard:lemon:prune"}};
    EXPECT_EQ(runTask(a.generic->pushUpsert(episode, table)), GenericPushResult::uploaded);

    // B's episodes page reads before B's settings are loaded: no pull, so not ready either.
    b.features.clear();
    runTask(b.controller->onSignedIn(b.userId()));
    runTask(b.controller->ensureTableReady(table));
    EXPECT_FALSE(b.controller->isTableReady(table));
    EXPECT_TRUE(titles(b, table).isEmpty());

    // The settings arrive: the table the page waited for is pulled.
    b.features << "general_episodes";
    b.controller->onEnabledFeatureIdsChanged(b.features);
    EXPECT_TRUE(spinUntil([&] { return b.controller->isTableReady(table); }, 10000));
    EXPECT_EQ(titles(b, table), QStringList{"柠檬树重度剪枝"});
}

// An episode saved again under the id of one deleted before is live on both devices, not only
// here until the backend's answer or the next pull brings the old deletion back.
TEST_F(GenericSyncTest, AnEpisodeSavedUnderTheIdOfADeletedOneShowsOnBothDevices) {
    EpisodeRepository episodes(a.db.get(), a.generic.get());
    const auto save = [&](const QString &title) {
        return runTask(episodes.save(EpisodeSave{a.userId(), title, Timestamp::now(), Json::object(), QStringLiteral("ep-again")}));
    };
    ASSERT_EQ(save(QStringLiteral("第一次记")), QStringLiteral("ep-again"));
    runTask(episodes.softDelete(QStringLiteral("ep-again")));
    ASSERT_TRUE(queued(a, GenericSyncService::opDelete(kEpisodeTable)).isEmpty());
    runTask(b.generic->pullTable(kEpisodeTable));
    ASSERT_TRUE(titles(b, kEpisodeTable).isEmpty());

    ASSERT_EQ(save(QStringLiteral("又记了一次")), QStringLiteral("ep-again"));
    EXPECT_EQ(titles(a, kEpisodeTable), QStringList{"又记了一次"});
    runTask(a.generic->pullTable(kEpisodeTable));
    runTask(b.generic->pullTable(kEpisodeTable));
    EXPECT_EQ(titles(a, kEpisodeTable), QStringList{"又记了一次"}) << "the backend still holds the episode deleted";
    EXPECT_EQ(titles(b, kEpisodeTable), QStringList{"又记了一次"});
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID

// Realtime watches and table readiness between two devices of one user against the real local
// backend: a change on one device reaches the other as one debounced table pull; a dropped
// realtime connection leads to the retries and then to polling, and back; readiness runs are
// shared; failing table pulls retry once and then hand their domain to the scheduler.
#include <gtest/gtest.h>

#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "types/timestamp.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;
using namespace std::chrono_literals;

#ifdef TL_TEST_HAS_BACKEND
namespace {

struct DomainRequest {
    SyncDomain domain;
    QString reason;
    SyncPriority priority;
};

class RealtimeSyncTest : public BackendSuite {
protected:
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        const QString email = uniqueEmail("realtime");
        GlobalSyncTimings timings;
        timings.tableRetry = 200ms;
        DataSyncTimings watchTimings{100ms, 300ms};
        a.start(relay->url(), config.publishableKey, email, true, timings, watchTimings);
        b.start(config.url, config.publishableKey, email, false);
        QObject::connect(a.controller.get(), &GlobalSyncController::domainRequested, a.controller.get(),
                         [this](SyncDomain d, const QString &reason, SyncPriority p) { requests.push_back({d, reason, p}); });
        QObject::connect(a.controller.get(), &GlobalSyncController::tablePullFinished, a.controller.get(),
                         [this](const QString &table, bool ok) { tablePulls << (table + (ok ? ":ok" : ":failed")); });
        runTask(a.controller->onSignedIn(a.userId()));
    }
    Json row(SyncDevice &d, const QString &id) {
        return Json{{"id", toStd(id)}, {"user_id", toStd(d.userId())}, {"title", "蚜虫"},
                    {"updated_at", toStd(Timestamp::now().toIso8601())}};
    }
    int requestsFor(const QString &reason) const {
        return int(std::count_if(requests.begin(), requests.end(), [&](const DomainRequest &r) { return r.reason == reason; }));
    }
    int getsOf(const QString &table) const {
        int n = 0;
        for (const QString &line : relay->requestLines()) n += line.startsWith("GET /rest/v1/" + table + "?") ? 1 : 0;
        return n;
    }

    std::unique_ptr<TcpRelay> relay;
    SyncDevice a, b;
    std::vector<DomainRequest> requests;
    QStringList tablePulls;
};

TEST_F(RealtimeSyncTest, AChangeOnOneDeviceReachesTheOtherAsOneDebouncedTablePull) {
    a.engine->subscribe();
    a.engine->subscribe();  // a second holder shares the watcher
    LiveTableWatcher *watcher = a.engine->watcher("generic");
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(spinUntil([&] { return watcher->joinedCount() == 8; }));
    // Each joined table is pulled once, for what changed before its channel joined.
    ASSERT_TRUE(spinUntil([&] { return tablePulls.size() == 8; })) << tablePulls.join(' ').toStdString();
    EXPECT_TRUE(tablePulls.contains("orchard_pest_reports:ok"));
    tablePulls.clear();
    relay->clearRequestLines();

    // Three changes in one write: their events come together, within one debounce however
    // loaded the machine (three writes one after the other may be further apart than that).
    runTask(b.client->from("orchard_pest_reports")
                .upsert(Json::array({row(b, "pest-0"), row(b, "pest-1"), row(b, "pest-2")}), GenericSyncService::ownedRowKey())
                .execute());
    // A table outside the eight watched ones produces no event.
    EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, "recipe-1"), "cooking_recipes")), GenericPushResult::uploaded);
    ASSERT_TRUE(spinUntil([&] { return tablePulls.size() >= 1; }));
    // A change to another watched table comes after them on the same connection: once its pull
    // is in, a pull the earlier changes were to bring has come too.
    EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, "tree-1"), "orchard_trees")), GenericPushResult::uploaded);
    ASSERT_TRUE(spinUntil([&] { return tablePulls.contains("orchard_trees:ok"); }));
    EXPECT_EQ(tablePulls, (QStringList{"orchard_pest_reports:ok", "orchard_trees:ok"}));
    EXPECT_EQ(getsOf("orchard_pest_reports"), 2) << "one pull: the page of three rows and the empty answer after it";
    EXPECT_EQ(getsOf("cooking_recipes"), 0);
    EXPECT_EQ(runTask(a.db->listGenericRows("orchard_pest_reports", a.userId())).size(), 3);

    a.engine->unsubscribe();
    EXPECT_EQ(a.engine->watcher("generic"), watcher);
    a.engine->unsubscribe();
    EXPECT_FALSE(a.engine->watcher("generic"));
}

TEST_F(RealtimeSyncTest, ADroppedConnectionRetriesThenPollsUntilTheConnectionReturns) {
    a.engine->subscribe();
    LiveTableWatcher *watcher = a.engine->watcher("generic");
    ASSERT_TRUE(spinUntil([&] { return watcher->joinedCount() == 8; }));
    // The pulls that follow the joins end before the connection goes (a failed one would put the
    // domain in its back-off, where the poll ticks below wait).
    ASSERT_TRUE(spinUntil([&] { return tablePulls.size() == 8; })) << tablePulls.join(' ').toStdString();
    QList<std::pair<int, qint64>> retries;
    QObject::connect(watcher, &LiveTableWatcher::retryScheduled, watcher,
                     [&](int attempt, std::chrono::milliseconds delay) { retries.append({attempt, delay.count()}); });

    relay->cut();
    ASSERT_TRUE(spinUntil([&] { return watcher->isDegraded(); }, 15000));
    ASSERT_EQ(retries.size(), 3);
    EXPECT_EQ(retries[0], std::make_pair(1, qint64(100)));
    EXPECT_EQ(retries[1], std::make_pair(2, qint64(200)));
    EXPECT_EQ(retries[2], std::make_pair(3, qint64(400)));
    // Degraded: every poll tick asks for a low-priority pull of the generic domain (the first
    // runs and fails offline; the later ones fall inside its back-off).
    ASSERT_TRUE(spinUntil([&] { return requestsFor("poll_tick") >= 1; }));
    const auto tick = std::find_if(requests.begin(), requests.end(), [](const auto &r) { return r.reason == "poll_tick"; });
    EXPECT_EQ(tick->domain, SyncDomain::generic);
    EXPECT_EQ(tick->priority, SyncPriority::low);

    relay->restore();
    ASSERT_TRUE(spinUntil([&] { return !watcher->isDegraded() && watcher->joinedCount() == 8; }, 15000));
    EXPECT_EQ(watcher->retryAttempt(), 0);
    const int ticks = requestsFor("poll_tick");
    // A change from the other device arrives over the watch again, and polling has stopped.
    tablePulls.clear();
    EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, "pest-after"), "orchard_pest_reports")), GenericPushResult::uploaded);
    ASSERT_TRUE(spinUntil([&] { return tablePulls.contains("orchard_pest_reports:ok"); }, 10000));
    EXPECT_FALSE(watcher->isDegraded());
    EXPECT_EQ(requestsFor("poll_tick"), ticks);
}

TEST_F(RealtimeSyncTest, ReadinessRunsAreSharedAndFailedTablePullsFallBackToTheDomain) {
    EXPECT_EQ(runTask(b.generic->pushUpsert(row(b, "tree-1"), "orchard_trees")), GenericPushResult::uploaded);
    a.services->generic = [this] { return a.generic.get(); };
    relay->clearRequestLines();
    auto first = a.controller->ensureTableReady("orchard_trees");
    auto second = a.controller->ensureTableReady("orchard_trees");
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_TRUE(a.controller->isTableReady("orchard_trees"));
    EXPECT_EQ(getsOf("orchard_trees"), 2) << "one pull: the page and the empty answer after it";
    runTask(a.controller->ensureTableReady("orchard_trees"));
    EXPECT_EQ(getsOf("orchard_trees"), 2);
    EXPECT_TRUE(runTask(a.db->getTree("tree-1")));

    // A gated table whose features are off is not pulled, so not ready either; it is pulled
    // once the feature list lets it through.
    a.features.clear();
    runTask(a.controller->ensureTableReady("orchard_pest_reports"));
    EXPECT_FALSE(a.controller->isTableReady("orchard_pest_reports"));
    EXPECT_EQ(getsOf("orchard_pest_reports"), 0);
    a.features << "pest_control";
    a.controller->onEnabledFeatureIdsChanged(a.features);
    EXPECT_TRUE(spinUntil([&] { return a.controller->isTableReady("orchard_pest_reports"); }, 5000));
    EXPECT_EQ(getsOf("orchard_pest_reports"), 1);
    tablePulls.clear();

    // Ten events within the debounce: one pull; offline it fails, retries once, then the
    // generic domain goes to the scheduler at low priority.
    relay->cut();
    for (int i = 0; i < 10; ++i) a.controller->requestTablePull("orchard_care_logs");
    ASSERT_TRUE(spinUntil([&] { return requestsFor("table_pull_retry_fallback") == 1; }, 5000));
    EXPECT_EQ(tablePulls, (QStringList{"orchard_care_logs:failed", "orchard_care_logs:failed"}));
    const auto fallback = std::find_if(requests.begin(), requests.end(),
                                       [](const auto &r) { return r.reason == "table_pull_retry_fallback"; });
    EXPECT_EQ(fallback->domain, SyncDomain::generic);
    EXPECT_EQ(fallback->priority, SyncPriority::low);

    // Sign-out forgets the ready tables: the next sign-in pulls again.
    relay->restore();
    a.controller->onSignedOut();
    EXPECT_FALSE(a.controller->isTableReady("orchard_trees"));
}

TEST(TableWatchNames, NameTheTableTheFilterColumnAndTheEvent) {
    EXPECT_EQ((TableWatch{"orchard_trees", TableWatchEvent::all, std::nullopt}).channelName(), "sync_live_orchard_trees_all_all");
    EXPECT_EQ((TableWatch{"profiles", TableWatchEvent::update, std::make_pair(QString("id"), QString("u1"))}).channelName(),
              "sync_live_profiles_id_update");
    EXPECT_EQ((TableWatch{"project_settings", TableWatchEvent::all, std::make_pair(QString("project_id"), QString("p2"))}).channelName(),
              (TableWatch{"project_settings", TableWatchEvent::all, std::make_pair(QString("project_id"), QString("p1"))}).channelName());
}

}  // namespace
#endif

namespace {

/// Channels that join at once, except the first join of each table named in `failOnce`, which
/// throws as a join left unanswered does.
class OnceFailingSource : public SyncRealtimeSource {
public:
    QStringList failOnce;
    QStringList joins;
    QCoro::Task<std::unique_ptr<SyncRealtimeChannel>> join(TableWatch watch, std::function<void()>) override {
        joins << watch.table;
        if (failOnce.removeOne(watch.table)) throw std::runtime_error("no answer to the join");
        co_return std::make_unique<SyncRealtimeChannel>();
    }
};

TEST(LiveTableWatcherJoins, AChannelThatFailsWhileOthersJoinIsRetried) {
    // A loaded machine: the friendships channel's join times out, the messages channel joins.
    OnceFailingSource source;
    source.failOnce = {"fc_friendships"};
    QStringList pulled;
    LiveTableWatcher watcher({TableWatch{"fc_friendships", TableWatchEvent::all, std::nullopt},
                              TableWatch{"fc_chat_messages", TableWatchEvent::insert, std::nullopt}},
                             [&](const QString &table) { pulled << table; },
                             DataSyncTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(60000)});
    QList<int> retries;
    QObject::connect(&watcher, &LiveTableWatcher::retryScheduled, &watcher,
                     [&](int attempt, std::chrono::milliseconds) { retries << attempt; });
    watcher.activate(&source);
    ASSERT_TRUE(spinUntil([&] { return watcher.joinedCount() == 2; }, 10000))
        << source.joins.join(' ').toStdString() << ", failed " << watcher.failedCount();
    EXPECT_EQ(retries, QList<int>{1});
    EXPECT_EQ(source.joins, (QStringList{"fc_friendships", "fc_chat_messages", "fc_friendships"}));
    EXPECT_EQ(watcher.failedCount(), 0);
    EXPECT_FALSE(watcher.isDegraded());
    // A change made before a channel joined reaches nobody: each table is pulled once it joins.
    EXPECT_EQ(pulled, (QStringList{"fc_chat_messages", "fc_friendships"}));
    watcher.deactivate();
}

}  // namespace

}  // namespace TL_UNITY_ID

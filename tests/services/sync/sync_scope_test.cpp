// The signed-in user's sync services: built on the user's own local database, started with
// the sign-in pulls, and gone after disposal. Its chat sessions go up on the flush interval,
// when the backend is reachable again and at the next start after a quit that could not send
// them, and another device's sessions come down when the backend announces them.
#include <gtest/gtest.h>

#include <algorithm>

#include <QElapsedTimer>

#include "services/sync/application/agent_memory_sync_service.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/data/session_remote_data_source.h"
#include "services/sync/local_database.h"
#include "services/sync/session_test_support.h"
#include "services/sync/sync_client_fixture.h"
#include "services/sync/outbox.h"
#include "utils/file_tools_sandbox.h"
#include "types/timestamp.h"
#include "utils/log.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class SyncScopeTest : public BackendSuite {};

TEST_F(SyncScopeTest, StartsTheSignInPullsOnTheUsersDatabaseAndStopsOnDispose) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    BackendClient client(config, QString());
    const QString uid = runTask(client.signUp(uniqueEmail("scope"), "pw-sync-scope")).user.id;
    SyncScopeConfig c;
    c.client = &client;
    c.userId = uid;
    c.enabledFeatureIds = [] { return QStringList{"plant_care"}; };
    SyncScope scope(c);
    scope.start();
    ASSERT_TRUE(scope.generic());
    EXPECT_EQ(scope.controller()->state().userId, uid);
    // The file domains run on the user's own services (a domain without one is only skipped).
    for (SyncDomain files : {SyncDomain::projectFiles, SyncDomain::agentMemory}) {
        ASSERT_TRUE(spinUntil([&] { return scope.controller()->state().statusOf(files).runCount == 1; })) << toString(files).toStdString();
        EXPECT_TRUE(scope.controller()->state().statusOf(files).syncedOnce) << toString(files).toStdString();
    }
    EXPECT_TRUE(scope.agentMemory());
    EXPECT_EQ(runTask(scope.generic()->pushUpsert(Json{{"id", "t1"}, {"user_id", toStd(uid)}, {"title", "x"}},
                                                  "orchard_manual_care_tasks")),
              GenericPushResult::uploaded);
    EXPECT_TRUE(QFile::exists(FileToolsSandbox::localDbPath(uid)));
    scope.dispose();
    EXPECT_TRUE(scope.controller()->isDisposed());
    EXPECT_FALSE(scope.agentMemory());
    EXPECT_EQ(runTask(scope.controller()->requestDomainPull(SyncDomain::generic, "after")), DomainSyncResult::skippedResult());
}

/// One device of a user: its own app-data folder and chat sessions; it reaches the backend
/// through a relay that the test can cut.
QStringList &syncLog() {
    static QStringList lines;
    return lines;
}

class ChatSyncScopeTest : public BackendSuite {
protected:
    QTemporaryDir root;
    std::unique_ptr<TcpRelay> relay;
    std::unique_ptr<BackendClient> client;
    QString uid;
    QString email;
    std::shared_ptr<SessionStore> store;

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        client = std::make_unique<BackendClient>(BackendConfig{relay->url(), config.publishableKey}, QString());
        client->realtime()->setTimings(1000, {100, 200, 400});
        email = uniqueEmail("chats");
        uid = runTask(client->signUp(email, "pw-sync-devices")).user.id;
        store = std::make_shared<SessionStore>(nullptr, uid, SessionFixture::fixedInstallation());
    }
    void TearDown() override {
        setLogSink(nullptr);
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    std::unique_ptr<SyncScope> scope(std::chrono::milliseconds flushInterval) {
        SyncScopeConfig c;
        c.client = client.get();
        c.userId = uid;
        c.sessionStore = store;
        c.chatFlushInterval = flushInterval;
        return std::make_unique<SyncScope>(c);
    }
    /// The user's rows on the backend, read as another device of the user would.
    std::vector<RemoteSessionRow> backendRows() {
        BackendClient other(config, QString());
        runTask(other.signInWithPassword(email, "pw-sync-devices"));
        return runTask(SupabaseSessionRemoteDataSource(other).pullSinceSeq(0, uid));
    }
    int rowsOf(const QString &sessionId) {
        int n = 0;
        for (const RemoteSessionRow &row : backendRows()) n += row.sessionId == sessionId;
        return n;
    }
    void chat(const QString &sessionId, const QString &text) {
        runTask(store->appendEntries(sessionId, MessageList{userMsg(text), assistantMsg(QStringLiteral("answer to ") + text)}));
    }
};

TEST_F(ChatSyncScopeTest, ChangedSessionsGoUpOnTheIntervalAndAnotherDevicesSessionsComeDownWhenAnnounced) {
    auto sync = scope(std::chrono::milliseconds(300));
    sync->start();
    ASSERT_TRUE(sync->sessionSync());
    int pulled = 0;
    // The scope as context: work under way may outlive the test, and `pulled` with it.
    QObject::connect(sync->sessionSync(), &SessionSyncService::sessionsPulled, sync.get(), [&](const QStringList &ids) { pulled += int(ids.size()); });

    const QString mine = newSessionId();
    chat(mine, "hello from this device");
    runTask(sync->sessionSync()->markDirty(mine));
    ASSERT_TRUE(spinUntil([&] { return rowsOf(mine) == 1; }, 10000)) << "the timed flush uploads the session";
    for (const RemoteSessionRow &row : backendRows())
        if (row.sessionId == mine) { EXPECT_TRUE(row.body.contains("hello from this device")); }

    // Another device of the user uploads a session: it arrives long before the periodic pull.
    ASSERT_TRUE(spinUntil([&] { return sync->controller()->state().statusOf(SyncDomain::durevudChat).runCount >= 1; }, 10000));
    const QString theirs = newSessionId();
    const QByteArray line = QByteArray::fromStdString(userMsg("from the laptop")->toJson().dump());
    {
        BackendClient other(config, QString());
        runTask(other.signInWithPassword(email, "pw-sync-devices"));
        RemoteSessionRow row;
        row.sessionId = theirs;
        row.deviceId = "laptop";
        row.body = QString::fromUtf8(line) + "\n";
        row.lineCount = 1;
        row.byteSize = int(line.size()) + 1;
        row.mtime = QDateTime::currentDateTimeUtc();
        runTask(SupabaseSessionRemoteDataSource(other).upsert(row, uid));
    }
    ASSERT_TRUE(spinUntil([&] { return runTask(store->readRawJsonl(theirs)).contains("from the laptop"); }, 10000));
    EXPECT_TRUE(spinUntil([&] { return pulled >= 1; }, 5000)) << "the list and open views are told";
    sync->dispose();
}

TEST_F(ChatSyncScopeTest, UploadsMissedWhileOfflineGoWhenTheBackendIsBackAndAfterAQuitAtTheNextStart) {
    // Offline and back: the upload fails, then goes once the connection returns.
    {
        auto sync = scope(std::chrono::milliseconds(200));
        sync->start();
        ASSERT_TRUE(spinUntil([&] { return sync->controller()->state().statusOf(SyncDomain::durevudChat).runCount >= 1; }, 10000));
        ASSERT_TRUE(spinUntil([&] { return client->realtime()->isConnected(); }, 10000));
        syncLog().clear();
        setLogSink([](const QString &line) { syncLog() << line; });
        relay->cut();
        const QString offline = newSessionId();
        chat(offline, "written offline");
        runTask(sync->sessionSync()->markDirty(offline));
        const QString failed = QStringLiteral("[SessionSync] upload of ") + offline + QStringLiteral(" failed");
        ASSERT_TRUE(spinUntil([&] {
            return std::any_of(syncLog().begin(), syncLog().end(), [&](const QString &l) { return l.startsWith(failed); });
        }, 15000)) << "the timed flush fails";
        relay->restore();
        EXPECT_TRUE(spinUntil([&] { return rowsOf(offline) == 1; }, 15000)) << "sent when the backend is reachable again";
        sync->dispose();
    }

    // A quit while the backend cannot be reached ends within its limit; the next start sends it.
    const QString atQuit = newSessionId();
    {
        auto sync = scope(std::chrono::seconds(600));
        sync->start();
        ASSERT_TRUE(spinUntil([&] { return sync->controller()->state().statusOf(SyncDomain::durevudChat).runCount >= 1; }, 10000));
        relay->cut();
        chat(atQuit, "written just before the quit");
        runTask(sync->sessionSync()->markDirty(atQuit));
        QElapsedTimer clock;
        clock.start();
        runTask(sync->flushChats(std::chrono::milliseconds(1000)));
        EXPECT_LT(clock.elapsed(), 2500 * tl::test::kSlowBuildFactor);
        sync->dispose();
    }
    relay->restore();
    EXPECT_EQ(rowsOf(atQuit), 0);
    {
        auto sync = scope(std::chrono::seconds(600));
        sync->start();
        EXPECT_TRUE(spinUntil([&] { return rowsOf(atQuit) == 1; }, 10000)) << "the next start sends what the quit could not";
        runTask(sync->flushChats(std::chrono::milliseconds(2000)));
        // An upload leaves the outbox once the backend has answered it: with the outbox empty,
        // every copy that was going to be sent has landed.
        ASSERT_TRUE(sync->database());
        EXPECT_TRUE(spinUntil([&] {
            return runTask(sync->database()->readPendingForKinds(uid, QStringList{OutboxKind::chatSessionPush})).isEmpty();
        }, 10000));
        EXPECT_EQ(rowsOf(atQuit), 1) << "nothing doubled";
        sync->dispose();
    }
}

TEST_F(ChatSyncScopeTest, DomainRowsWrittenOfflineOrHeldByAFeatureGoWithoutARestart) {
    QStringList features{"cooking_recipes"};
    SyncScopeConfig c;
    c.client = client.get();
    c.userId = uid;
    c.enabledFeatureIds = [&features] { return features; };
    c.sessionStore = store;  // its watch keeps the realtime connection that tells of a reconnect
    SyncScope sync(c);
    sync.start();
    ASSERT_TRUE(spinUntil([&] { return client->realtime()->isConnected(); }, 10000));
    BackendClient other(config, QString());
    runTask(other.signInWithPassword(email, "pw-sync-devices"));
    const auto onBackend = [&](const char *table, const char *id) {
        QueryBuilder query = other.from(QString::fromLatin1(table));
        query.select().eq("id", id);
        return runTask(query.execute()).size() == 1;
    };
    const auto row = [&](const char *id, const char *title) {
        return Json{{"id", id}, {"user_id", toStd(uid)}, {"title", title}, {"updated_at", toStd(Timestamp::now().toIso8601())}};
    };

    relay->cut();
    EXPECT_EQ(runTask(sync.generic()->pushUpsert(row("recipe-offline", "番茄炒蛋"), "cooking_recipes")), GenericPushResult::queued);
    ASSERT_TRUE(spinUntil([&] { return !client->realtime()->isConnected(); }, 15000));
    relay->restore();
    EXPECT_TRUE(spinUntil([&] { return onBackend("cooking_recipes", "recipe-offline"); }, 15000))
        << "sent once the backend is reachable again";

    EXPECT_EQ(runTask(sync.generic()->pushUpsert(row("schedule-held", "浇水"), "g_user_schedules")), GenericPushResult::queued);
    features << "schedules";
    sync.onEnabledFeatureIdsChanged(features);
    EXPECT_TRUE(spinUntil([&] { return onBackend("g_user_schedules", "schedule-held"); }, 10000))
        << "sent once its feature is switched on";
    sync.dispose();
}

// A device whose session the backend refuses (the account's sessions were ended elsewhere, or
// the account is gone) stops pulling, sending and holding a realtime connection for the user:
// nothing it does then reaches the backend. What it had queued waits in the user's database and
// goes at the user's next sign-in.
TEST_F(ChatSyncScopeTest, ARefusedSessionStopsTheUsersSyncAndItsQueuedWorkGoesAtTheNextSignIn) {
    SyncScopeConfig c;
    c.client = client.get();
    c.userId = uid;
    c.enabledFeatureIds = [] { return QStringList{"cooking_recipes"}; };
    c.sessionStore = store;
    SyncScope sync(c);
    sync.start();
    ASSERT_TRUE(spinUntil([&] { return client->realtime()->isConnected(); }, 10000));
    relay->cut();
    const Json recipe{{"id", "recipe-queued"}, {"user_id", toStd(uid)}, {"title", "番茄炒蛋"},
                      {"updated_at", toStd(Timestamp::now().toIso8601())}};
    EXPECT_EQ(runTask(sync.generic()->pushUpsert(recipe, "cooking_recipes")), GenericPushResult::queued);

    BackendClient other(config, QString());
    runTask(other.signInWithPassword(email, "pw-sync-devices"));
    HttpRequestSpec endEverySession;
    endEverySession.method = "POST";
    endEverySession.url = QUrl(config.url + "/auth/v1/logout?scope=global");
    ASSERT_EQ(runTask(other.sendRaw(endEverySession)).status, 204);
    relay->restore();
    try {
        runTask(client->refreshSession());
    } catch (const std::exception &) {
    }
    ASSERT_FALSE(client->currentSession().has_value()) << "the refresh is refused";

    // What would send or pull: a return to the foreground, a feature switched on, a dropped
    // connection that would be made again.
    relay->clearRequestLines();
    sync.controller()->onResumed();
    sync.onEnabledFeatureIdsChanged({"cooking_recipes", "schedules"});
    client->realtime()->simulateConnectionLoss();
    spin(2000);
    EXPECT_EQ(relay->requestLines(), QStringList()) << "nothing goes out without the user's session";
    EXPECT_FALSE(client->realtime()->isConnected());
    ASSERT_TRUE(sync.database());
    EXPECT_EQ(runTask(sync.database()->readPendingKindPrefix(uid)).size(), 1) << "the write waits in the user's database";

    runTask(client->signInWithPassword(email, "pw-sync-devices"));
    runTask(other.signInWithPassword(email, "pw-sync-devices"));
    const auto onBackend = [&] {
        QueryBuilder query = other.from("cooking_recipes");
        query.select().eq("id", "recipe-queued");
        return runTask(query.execute()).size() == 1;
    };
    EXPECT_TRUE(spinUntil(onBackend, 15000)) << "sent at the next sign-in";
    EXPECT_TRUE(spinUntil([&] { return client->realtime()->isConnected(); }, 10000));
    sync.dispose();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID

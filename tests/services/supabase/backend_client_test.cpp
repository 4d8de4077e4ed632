// The backend client against the real local backend, started by the test on loopback.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/embedded_backend.h"
#include "services/supabase/realtime_client.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/atomic_file.h"
#ifdef TL_TEST_HAS_BACKEND
#include "bootstrap/startup_state.h"
#include "entrypoints/app_init.h"
#include "feature_flags.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#endif
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

#ifdef TL_TEST_HAS_BACKEND
namespace {
class BackendClientTest : public test::BackendSuite {
protected:

    QTemporaryDir sessions;
    std::unique_ptr<BackendClient> client(const QString &file = QStringLiteral("session.json")) {
        return std::make_unique<BackendClient>(config, sessions.filePath(file));
    }
    static QString uniqueEmail() {
        static int n = 0;
        return QStringLiteral("user%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n);
    }
};
}  // namespace

TEST_F(BackendClientTest, SignUpSignInAndSessionRestoredAfterRestart) {
    const QString email = uniqueEmail();
    QString userId;
    {
        auto c = client();
        QList<AuthChangeEvent> events;
        QObject::connect(c.get(), &BackendClient::authStateChanged, [&](const AuthState &s) { events << s.event; });
        const AuthSession session = runTask(c->signUp(email, "correct horse battery"));
        userId = session.user.id;
        EXPECT_FALSE(userId.isEmpty());
        EXPECT_EQ(runTask(c->getUser()).id, userId);
        EXPECT_EQ(events, QList<AuthChangeEvent>{AuthChangeEvent::SignedIn});
        EXPECT_EQ(QFileInfo(sessions.filePath("session.json")).permissions() & 0x0077, 0);  // owner only
    }
    {
        auto c = client();
        runTask(c->initialize());
        ASSERT_TRUE(c->currentSession());
        EXPECT_EQ(c->currentUserId(), userId);
        EXPECT_EQ(c->lastAuthState().event, AuthChangeEvent::InitialSession);
        // A refresh rotates the refresh token; the old one no longer works.
        const QString oldRefresh = c->currentSession()->refreshToken;
        runTask(c->refreshSession());
        EXPECT_NE(c->currentSession()->refreshToken, oldRefresh);
        runTask(c->signOut());
        EXPECT_FALSE(c->currentSession());
        EXPECT_FALSE(QFileInfo::exists(sessions.filePath("session.json")));
    }
    auto c = client("other.json");
    try {
        runTask(c->signInWithPassword(email, "wrong"));
        FAIL() << "a wrong password must fail";
    } catch (const BackendException &e) {
        EXPECT_EQ(e.error().status, 400);
    }
    EXPECT_EQ(runTask(c->signInWithPassword(email, "correct horse battery")).user.id, userId);
}

TEST_F(BackendClientTest, ExpiredStoredSessionIsRefreshedAtStart) {
    auto first = client();
    const AuthSession session = runTask(first->signUp(uniqueEmail(), "pw-123456"));
    AuthSession stale = session;
    stale.expiresAt = QDateTime::currentSecsSinceEpoch() - 10;
    ASSERT_TRUE(writeFileAtomic(sessions.filePath("session.json"), jsonBytes(stale.toJson())));
    first.reset();

    auto c = client();
    runTask(c->initialize());
    ASSERT_TRUE(c->currentSession());
    EXPECT_GT(c->currentSession()->expiresAt, QDateTime::currentSecsSinceEpoch());
    EXPECT_EQ(c->lastAuthState().event, AuthChangeEvent::TokenRefreshed);
}

TEST_F(BackendClientTest, SessionIsRefreshedAutomaticallyBeforeItExpires) {
    auto first = client();
    const AuthSession session = runTask(first->signUp(uniqueEmail(), "pw-auto-refresh"));
    first.reset();
    // A stored session two seconds from expiry: refreshed about a second from now.
    AuthSession nearlyExpired = session;
    nearlyExpired.expiresAt = QDateTime::currentSecsSinceEpoch() + 2;
    ASSERT_TRUE(writeFileAtomic(sessions.filePath("session.json"), jsonBytes(nearlyExpired.toJson())));

    auto c = client();
    c->setAutoRefreshMargin(1);
    QList<AuthChangeEvent> events;
    QObject::connect(c.get(), &BackendClient::authStateChanged, [&](const AuthState &s) { events << s.event; });
    runTask(c->initialize());
    EXPECT_EQ(events, QList<AuthChangeEvent>{AuthChangeEvent::InitialSession});
    ASSERT_TRUE(test::spinUntil([&] { return events.contains(AuthChangeEvent::TokenRefreshed); }, 5000));
    EXPECT_NE(c->currentSession()->refreshToken, session.refreshToken);
    EXPECT_GT(c->currentSession()->expiresAt, QDateTime::currentSecsSinceEpoch() + 60);
}

TEST_F(BackendClientTest, TablesProceduresAndOwnership) {
    auto alice = client("alice.json");
    auto bob = client("bob.json");
    const QString aliceId = runTask(alice->signUp(uniqueEmail(), "pw-alice-1")).user.id;
    const QString bobId = runTask(bob->signUp(uniqueEmail(), "pw-bob-12")).user.id;

    const QString name = QStringLiteral("alice_%1").arg(QCoreApplication::applicationPid());
    Json updated = runTask(alice->from("profiles").update(Json{{"username", name.toStdString()}, {"display_name", "Alice & Co"}}).eq("id", aliceId).execute());
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]["display_name"], "Alice & Co");

    // Filters and single rows.
    const Json own = runTask(alice->from("profiles").select("id,username,display_name").eq("display_name", "Alice & Co").single());
    EXPECT_EQ(own["id"], aliceId.toStdString());
    EXPECT_TRUE(runTask(alice->from("profiles").select("id").in("id", Json::array({aliceId.toStdString(), "x"})).execute()).size() == 1);
    EXPECT_TRUE(runTask(alice->from("profiles").select("id").eq("display_name", "nobody").maybeSingle()).is_null());

    // Bob can neither read nor change Alice's row, not even by id.
    EXPECT_TRUE(runTask(bob->from("profiles").select("*").eq("id", aliceId).execute()).empty());
    EXPECT_TRUE(runTask(bob->from("profiles").update(Json{{"display_name", "hacked"}}).eq("id", aliceId).execute()).empty());
    EXPECT_EQ(runTask(alice->from("profiles").select("display_name").eq("id", aliceId).single())["display_name"], "Alice & Co");

    // Upsert on the key, and a unique violation with the service's code.
    const Json upserted = runTask(bob->from("profiles").upsert(Json::array({Json{{"id", bobId.toStdString()}, {"display_name", "Bob"}}}), "id").execute());
    EXPECT_EQ(upserted[0]["display_name"], "Bob");
    try {
        runTask(bob->from("profiles").update(Json{{"username", name.toStdString()}}).eq("id", bobId).execute());
        FAIL() << "a taken user name must be refused";
    } catch (const BackendException &e) {
        EXPECT_EQ(e.error().code, "23505");
    }

    const Json profiles = runTask(alice->rpc("get_profiles_by_ids", Json{{"p_ids", Json::array({bobId.toStdString()})}}));
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]["display_name"], "Bob");
}

TEST_F(BackendClientTest, StorageUploadSignedUrlAndRemoval) {
    auto c = client();
    const QString uid = runTask(c->signUp(uniqueEmail(), "pw-storage")).user.id;
    const QString path = uid + "/photo one.txt";
    runTask(c->uploadObject("friend-attachments", path, "hello", "text/plain"));
    EXPECT_THROW(runTask(c->uploadObject("friend-attachments", path, "again", "text/plain")), BackendException);

    const QString signedUrl = runTask(c->createSignedUrl("friend-attachments", path, 60));
    HttpRequestSpec get;
    get.url = QUrl(signedUrl);
    const BackendHttpResult download = runTask(c->http().send(get));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "hello");
    EXPECT_TRUE(c->publicUrl("avatars", uid + "/a.png").endsWith("/storage/v1/object/public/avatars/" + uid + "/a.png"));

    runTask(c->removeObjects("friend-attachments", {path}));
    EXPECT_NE(runTask(c->http().send(get)).status, 200);
}

TEST_F(BackendClientTest, RealtimeDeliversChangesAndResumesAfterADroppedSocket) {
    auto c = client();
    const QString uid = runTask(c->signUp(uniqueEmail(), "pw-realtime")).user.id;
    RealtimeClient *rt = c->realtime();
    rt->setTimings(1000, {100, 200});
    QList<PostgresChange> changes;
    RealtimeChannel *channel = rt->channel("sync_live_profiles");
    channel->onPostgresChanges("*", "profiles", "id=eq." + uid, [&](const PostgresChange &ch) { changes << ch; });
    channel->subscribe();
    ASSERT_TRUE(test::spinUntil([&] { return channel->state() == RealtimeChannelState::Joined; }));

    runTask(c->from("profiles").update(Json{{"display_name", "one"}}).eq("id", uid).execute());
    ASSERT_TRUE(test::spinUntil([&] { return changes.size() == 1; }));
    EXPECT_EQ(changes[0].type, "UPDATE");
    EXPECT_EQ(changes[0].record["display_name"], "one");

    rt->simulateConnectionLoss();
    ASSERT_TRUE(test::spinUntil([&] { return channel->state() == RealtimeChannelState::Joined && rt->isConnected(); }, 8000));
    runTask(c->from("profiles").update(Json{{"display_name", "two"}}).eq("id", uid).execute());
    ASSERT_TRUE(test::spinUntil([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes[1].record["display_name"], "two");
}
#endif

#ifdef TL_TEST_HAS_BACKEND
namespace {
QStringList g_startLog;
void captureStartLog(const QString &line) { g_startLog << line; }
}  // namespace

// Twice in one process, as when a display test builds the window's composition again after the
// first one shut its backend down: each start comes up whole, pre-connection included.
TEST(BackendStartup, WithNoHostedBackendTheEmbeddedServiceComesUp) {
    qputenv("TL_BACKEND_EXECUTABLE", tl::test::backendExe().toUtf8());
    for (const int start : {1, 2}) {
        SCOPED_TRACE(start);
        startup::resetForTesting();
        resetInitForTesting();
        g_startLog.clear();
        setLogSink(captureStartLog);
        installFeatureFlagSource();
        initSeams().initBackendClient = initBackendClient;
        initSeams().preconnectBackend = preconnectBackend;
        runTask(init());
        ASSERT_TRUE(isBackendClientReady());
        // the flag load and the pre-connection run in the background
        test::spinUntil([] { return g_startLog.filter("[feature_flags]").size() > 0 && g_startLog.contains("[init] api preconnect success"); });
        setLogSink(nullptr);

        const QString joined = g_startLog.join('\n');
        EXPECT_TRUE(joined.contains("[init] embedded backend listening at http://127.0.0.1:")) << joined.toStdString();
        EXPECT_TRUE(g_startLog.contains("[init] supabase initialized"));
        EXPECT_TRUE(g_startLog.contains("[init] api preconnect success"));
        EXPECT_TRUE(g_startLog.contains("[feature_flags] loaded 0 flags"));
        EXPECT_TRUE(g_startLog.contains("[init]   checkpoint init_start: 0ms"));
        EXPECT_TRUE(joined.contains("[init]   checkpoint supabase_ready: "));
        EXPECT_TRUE(joined.contains("[init]   checkpoint init_complete: "));
        EXPECT_EQ(supabaseClientProvider().config().url.left(17), "http://127.0.0.1:");
        EXPECT_TRUE(QFileInfo(FileToolsSandbox::appDataRootPathSync() + "/backend/keys.json").exists());
        shutdownBackend();
        EXPECT_FALSE(isBackendClientReady());
        initSeams() = InitSeams{};
        resetFeatureFlagsForTesting();
    }
}
#endif

}  // namespace TL_UNITY_ID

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
#include "support/tcp_relay.h"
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
// Every client a test builds talks to the same backend through the inherited config and differs
// only in the session file it keeps. Two file names therefore act as two devices or users, and the
// same name used twice in a row acts as a restart of one device.
class BackendClientTest : public test::BackendSuite {
protected:

    // GoogleTest builds a new fixture for each test, so each one starts with an empty directory
    // and no session left by another.
    QTemporaryDir sessions;
    // Does not call initialize(): a test that expects a stored session to be picked up has to run
    // that itself.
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
        // The block destroys this client without signing out, so its session file stays behind for
        // the client in the next block to restore.
        auto c = client();
        QList<AuthChangeEvent> events;
        QObject::connect(c.get(), &BackendClient::authStateChanged, [&](const AuthState &s) { events << s.event; });
        const AuthSession session = runTask(c->signUp(email, "correct horse battery"));
        userId = session.user.id;
        EXPECT_FALSE(userId.isEmpty());
        EXPECT_EQ(runTask(c->getUser()).id, userId);
        // Comparing the whole list also proves that getUser() announced nothing.
        EXPECT_EQ(events, QList<AuthChangeEvent>{AuthChangeEvent::SignedIn});
        // Qt stores permissions as hexadecimal digits: 0x0070 is the group and 0x0007 is everyone
        // else. An octal 0077 would test other bits and miss the group's read permission.
        EXPECT_EQ(QFileInfo(sessions.filePath("session.json")).permissions() & 0x0077, 0);  // owner only
    }
    {
        auto c = client();
        runTask(c->initialize());
        ASSERT_TRUE(c->currentSession());
        EXPECT_EQ(c->currentUserId(), userId);
        // InitialSession, not TokenRefreshed, shows that a token with life left is restored as it
        // is, without a refresh.
        EXPECT_EQ(c->lastAuthState().event, AuthChangeEvent::InitialSession);
        // A refresh rotates the refresh token; the old one no longer works.
        const QString oldRefresh = c->currentSession()->refreshToken;
        runTask(c->refreshSession());
        EXPECT_NE(c->currentSession()->refreshToken, oldRefresh);
        // Signing out has to clear both copies of the session, the one in memory and the file. A
        // file left behind would sign the user in again at the next start.
        runTask(c->signOut());
        EXPECT_FALSE(c->currentSession());
        EXPECT_FALSE(QFileInfo::exists(sessions.filePath("session.json")));
    }
    // A separate file gives this client no earlier session, so what follows depends on the
    // password alone.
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
    // Only the access token's recorded expiry is moved, to ten seconds ago. The refresh token is
    // untouched and never signed out, so the service still accepts it.
    stale.expiresAt = QDateTime::currentSecsSinceEpoch() - 10;
    ASSERT_TRUE(writeFileAtomic(sessions.filePath("session.json"), jsonBytes(stale.toJson())));
    first.reset();

    auto c = client();
    runTask(c->initialize());
    ASSERT_TRUE(c->currentSession());
    EXPECT_GT(c->currentSession()->expiresAt, QDateTime::currentSecsSinceEpoch());
    // When the stored token is out of date, the refresh takes place within initialize(), and the
    // last event is TokenRefreshed in place of InitialSession.
    EXPECT_EQ(c->lastAuthState().event, AuthChangeEvent::TokenRefreshed);
}

TEST_F(BackendClientTest, SessionIsRefreshedAutomaticallyBeforeItExpires) {
    auto first = client();
    const AuthSession session = runTask(first->signUp(uniqueEmail(), "pw-auto-refresh"));
    first.reset();
    // The client's clock stands still: the stored session is two seconds from expiry however
    // long the machine takes to get to the start, and is refreshed about a second after it.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    AuthSession nearlyExpired = session;
    nearlyExpired.expiresAt = now + 2;
    ASSERT_TRUE(writeFileAtomic(sessions.filePath("session.json"), jsonBytes(nearlyExpired.toJson())));

    auto c = client();
    // The clock and the margin are set before initialize(), which judges the stored session by
    // them. With two seconds left and a margin of one, the token is still good at the start and
    // falls due one second later.
    c->setClock([now] { return now; });
    c->setAutoRefreshMargin(1);
    QList<AuthChangeEvent> events;
    QObject::connect(c.get(), &BackendClient::authStateChanged, [&](const AuthState &s) { events << s.event; });
    runTask(c->initialize());
    // Two seconds left is more than the margin of one, so the start itself must not refresh; the
    // refresh waited for next comes from the timer.
    EXPECT_EQ(events, QList<AuthChangeEvent>{AuthChangeEvent::InitialSession});
    ASSERT_TRUE(test::spinUntil([&] { return events.contains(AuthChangeEvent::TokenRefreshed); }, 5000));
    EXPECT_NE(c->currentSession()->refreshToken, session.refreshToken);
    // The stored expiry was now + 2, so a value beyond now + 60 can only belong to the new token.
    EXPECT_GT(c->currentSession()->expiresAt, now + 60);
}

// Two devices of one user whose clocks are an hour off the backend's, one ahead and one behind.
TEST_F(BackendClientTest, ADeviceWhoseClockIsAnHourOffRefreshesItsTokenOnlyWhenItsLifeRunsOut) {
    const QString email = uniqueEmail();
    // The temporary client lives until the end of the full expression, so runTask finishes the
    // sign-up before the client is destroyed.
    runTask(client("owner.json")->signUp(email, "pw-skewed-clock"));
    for (const qint64 skew : {qint64(3600), qint64(-3600)}) {
        SCOPED_TRACE(skew);
        const QString file = QStringLiteral("skewed%1.json").arg(skew);
        qint64 passed = 0;  // seconds the test lets pass on the device's clock
        // The clock captures `passed` by reference, so raising it further down moves the device's
        // time without another setClock().
        const BackendClient::Clock deviceClock = [&] { return QDateTime::currentSecsSinceEpoch() + skew + passed; };
        auto device = client(file);
        device->setClock(deviceClock);
        int refreshes = 0;
        bool signedOut = false;
        QObject::connect(device.get(), &BackendClient::authStateChanged, [&](const AuthState &s) {
            // The comparison adds 1 for a refresh and 0 for any other event.
            refreshes += s.event == AuthChangeEvent::TokenRefreshed;
            signedOut = signedOut || s.event == AuthChangeEvent::SignedOut;
        });
        runTask(device->signInWithPassword(email, "pw-skewed-clock"));
        // A fresh token lives an hour from when it arrived here, whatever the device's clock says.
        test::spin(1500);
        // On the clock that runs 3600 seconds ahead, an hour-long token judged by the backend's
        // own expiry time would look used up on arrival and be refreshed at once.
        EXPECT_EQ(refreshes, 0) << "a fresh token was taken for an expired one";
        EXPECT_FALSE(runTask(device->getUser()).id.isEmpty());

        // Several refreshes asked for at once send the refresh token once and share its answer.
        const QString before = device->currentSession()->refreshToken;
        // All three calls are made before any of them is waited for. Awaiting each before making
        // the next would give three separate refreshes and prove nothing about sharing.
        auto one = device->refreshSession();
        auto two = device->refreshSession();
        auto three = device->refreshSession();
        const AuthSession a = runTask(std::move(one)), b = runTask(std::move(two)), c = runTask(std::move(three));
        EXPECT_EQ(refreshes, 1);
        EXPECT_NE(a.refreshToken, before);
        // Equal sessions show that the callers got the same answer, not merely three valid ones.
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
        EXPECT_FALSE(signedOut);
        ASSERT_TRUE(device->currentSession());
        EXPECT_FALSE(runTask(device->getUser()).id.isEmpty());
        // The first client has to be gone before another opens the same session file, as it would
        // be after a real restart.
        device.reset();

        // Next start, all but half a minute of the token's life later on the device's clock: the
        // stored session is refreshed once, then left alone.
        passed = 3600 - 30;
        auto again = client(file);
        again->setClock(deviceClock);
        QList<AuthChangeEvent> events;
        QObject::connect(again.get(), &BackendClient::authStateChanged, [&](const AuthState &s) { events << s.event; });
        runTask(again->initialize());
        test::spin(500);
        // Thirty seconds of life is too little to start with, so initialize() refreshes and
        // announces that alone. The half second of spinning before this gives a mistaken second
        // refresh time to show up.
        EXPECT_EQ(events, QList<AuthChangeEvent>{AuthChangeEvent::TokenRefreshed});
        ASSERT_TRUE(again->currentSession());
        EXPECT_FALSE(runTask(again->getUser()).id.isEmpty());
    }
}

TEST_F(BackendClientTest, OnlyARefusedSessionSignsOutAFailedRefresh) {
    const QString email = uniqueEmail();
    const AuthSession session = runTask(client("first.json")->signUp(email, "pw-refusal"));
    {
        // The backend cannot be reached: the session stays, to be refreshed later.
        ASSERT_TRUE(writeFileAtomic(sessions.filePath("offline.json"), jsonBytes(session.toJson())));
        // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
        // quickly. The stored token is fresh, so initialize() needs no answer from the backend.
        BackendClient offline(BackendConfig{QStringLiteral("http://127.0.0.1:1"), config.publishableKey}, sessions.filePath("offline.json"));
        runTask(offline.initialize());
        EXPECT_THROW(runTask(offline.refreshSession()), BackendException);
        // The whole session is compared, so a failed refresh may not alter even one of its tokens.
        EXPECT_EQ(offline.currentSession(), session);
        EXPECT_TRUE(QFileInfo::exists(sessions.filePath("offline.json")));
    }
    {
        // The service refuses the refresh token (its session was signed out): signed out.
        auto ended = client("ended.json");
        runTask(ended->signInWithPassword(email, "pw-refusal"));
        // The copy has to be taken before signOut(), which clears the current session. It keeps a
        // refresh token that the service will then refuse.
        const AuthSession gone = *ended->currentSession();
        runTask(ended->signOut());
        auto c = client("refused.json");
        // Writing the file after the client is built still works, because initialize() is the step
        // that picks it up.
        ASSERT_TRUE(writeFileAtomic(sessions.filePath("refused.json"), jsonBytes(gone.toJson())));
        runTask(c->initialize());
        // Connected only after initialize(), so the list holds just what the refused refresh
        // announces.
        QList<AuthState> states;
        QObject::connect(c.get(), &BackendClient::authStateChanged, [&](const AuthState &s) { states << s; });
        try {
            runTask(c->refreshSession());
            FAIL() << "a refused refresh must fail";
        } catch (const BackendException &e) {
            EXPECT_EQ(e.error().status, 400);
        }
        EXPECT_FALSE(c->currentSession());
        ASSERT_EQ(states.size(), 1);
        EXPECT_EQ(states[0].event, AuthChangeEvent::SignedOut);
        // The reason matters to listeners: CurrentUserIdCache keeps the last user id on
        // SessionExpired and drops it on UserInitiated.
        EXPECT_EQ(states[0].reason, SignOutReason::SessionExpired);
    }
}

TEST_F(BackendClientTest, ARefreshWhoseAnswerIsLostIsTriedAgainWithoutSigningOut) {
    test::TcpRelay relay(QUrl(config.url));
    // This client reaches the backend through the relay, which is declared first and so outlives
    // it. The sign-up passes because no answers are being dropped yet.
    BackendClient c(BackendConfig{relay.url(), config.publishableKey}, sessions.filePath("lost.json"));
    const AuthSession before = runTask(c.signUp(uniqueEmail(), "pw-lost-answer"));
    QList<AuthState> states;
    QObject::connect(&c, &BackendClient::authStateChanged, [&](const AuthState &s) { states << s; });

    // The service rotates the refresh token, but its answer never comes back: the client gives
    // up on it and keeps the session it has.
    relay.loseAnswersToRequestsContaining({QStringLiteral("grant_type=refresh_token")});
    EXPECT_ANY_THROW(runTask(c.refreshSession()));
    EXPECT_EQ(c.currentSession(), before);
    EXPECT_TRUE(states.isEmpty());

    // Its next try presents the same token again and carries the session on.
    relay.loseAnswersToRequestsContaining({});
    // This works only if the service accepts the token it has already rotated once more, since the
    // client never learned of its successor.
    const AuthSession after = runTask(c.refreshSession());
    EXPECT_NE(after.refreshToken, before.refreshToken);
    EXPECT_EQ(runTask(c.getUser()).id, before.user.id);
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states[0].event, AuthChangeEvent::TokenRefreshed);
    // And the token it holds now is the session's one live token.
    EXPECT_NE(runTask(c.refreshSession()).refreshToken, after.refreshToken);
    EXPECT_TRUE(c.currentSession());
}

TEST_F(BackendClientTest, TablesProceduresAndOwnership) {
    auto alice = client("alice.json");
    auto bob = client("bob.json");
    const QString aliceId = runTask(alice->signUp(uniqueEmail(), "pw-alice-1")).user.id;
    const QString bobId = runTask(bob->signUp(uniqueEmail(), "pw-bob-12")).user.id;

    // User names are unique across accounts, so the process id keeps this one from clashing with
    // another run's.
    const QString name = QStringLiteral("alice_%1").arg(QCoreApplication::applicationPid());
    // The test inserts no profile: the row already exists after sign-up. The update returns the
    // rows it changed as an array, which is how the tests count them.
    Json updated = runTask(alice->from("profiles").update(Json{{"username", name.toStdString()}, {"display_name", "Alice & Co"}}).eq("id", aliceId).execute());
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]["display_name"], "Alice & Co");

    // Filters and single rows.
    const Json own = runTask(alice->from("profiles").select("id,username,display_name").eq("display_name", "Alice & Co").single());
    EXPECT_EQ(own["id"], aliceId.toStdString());
    // The "x" in the list matches no row and is simply passed over, so one row comes back.
    EXPECT_TRUE(runTask(alice->from("profiles").select("id").in("id", Json::array({aliceId.toStdString(), "x"})).execute()).size() == 1);
    EXPECT_TRUE(runTask(alice->from("profiles").select("id").eq("display_name", "nobody").maybeSingle()).is_null());

    // Bob can neither read nor change Alice's row, not even by id.
    EXPECT_TRUE(runTask(bob->from("profiles").select("*").eq("id", aliceId).execute()).empty());
    // A row that belongs to someone else is filtered out, not reported as an error, so the refused
    // update looks like one that matched nothing. Reading the row again as Alice is what proves it
    // unchanged.
    EXPECT_TRUE(runTask(bob->from("profiles").update(Json{{"display_name", "hacked"}}).eq("id", aliceId).execute()).empty());
    EXPECT_EQ(runTask(alice->from("profiles").select("display_name").eq("id", aliceId).single())["display_name"], "Alice & Co");

    // Upsert on the key, and a unique violation with the service's code.
    const Json upserted = runTask(bob->from("profiles").upsert(Json::array({Json{{"id", bobId.toStdString()}, {"display_name", "Bob"}}}), "id").execute());
    // Bob's row already exists, so the conflict on "id" turns the insert into an update of his
    // display name.
    EXPECT_EQ(upserted[0]["display_name"], "Bob");
    try {
        runTask(bob->from("profiles").update(Json{{"username", name.toStdString()}}).eq("id", bobId).execute());
        FAIL() << "a taken user name must be refused";
    } catch (const BackendException &e) {
        // 23505 is PostgreSQL's code for a unique violation; it tells a taken name apart from
        // other refused updates.
        EXPECT_EQ(e.error().code, "23505");
    }

    // The procedure gives Alice Bob's profile, although a plain select on another user's row came
    // back empty above.
    const Json profiles = runTask(alice->rpc("get_profiles_by_ids", Json{{"p_ids", Json::array({bobId.toStdString()})}}));
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]["display_name"], "Bob");
}

TEST_F(BackendClientTest, StorageUploadSignedUrlAndRemoval) {
    auto c = client();
    const QString uid = runTask(c->signUp(uniqueEmail(), "pw-storage")).user.id;
    // The space in the name makes the upload, the signed URL and the removal all depend on correct
    // percent-encoding.
    const QString path = uid + "/photo one.txt";
    runTask(c->uploadObject("friend-attachments", path, "hello", "text/plain"));
    // An upload never replaces an object already at that path; the download below still reads
    // "hello".
    EXPECT_THROW(runTask(c->uploadObject("friend-attachments", path, "again", "text/plain")), BackendException);

    const QString signedUrl = runTask(c->createSignedUrl("friend-attachments", path, 60));
    HttpRequestSpec get;
    get.url = QUrl(signedUrl);
    // Sent through the bare HTTP client, which returns a failing status in its result where the
    // calls above throw. The last check of this test relies on that.
    const BackendHttpResult download = runTask(c->http().send(get));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "hello");
    EXPECT_TRUE(c->publicUrl("avatars", uid + "/a.png").endsWith("/storage/v1/object/public/avatars/" + uid + "/a.png"));

    runTask(c->removeObjects("friend-attachments", {path}));
    // The same URL was signed for 60 seconds and has just worked, so its failure now comes from
    // the removal.
    EXPECT_NE(runTask(c->http().send(get)).status, 200);
}

TEST_F(BackendClientTest, RealtimeDeliversChangesAndResumesAfterADroppedSocket) {
    auto c = client();
    const QString uid = runTask(c->signUp(uniqueEmail(), "pw-realtime")).user.id;
    RealtimeClient *rt = c->realtime();
    // Short timings let the reconnection finish well inside the eight-second wait below.
    rt->setTimings(1000, {100, 200});
    QList<PostgresChange> changes;
    RealtimeChannel *channel = rt->channel("sync_live_profiles");
    // The listener is registered before subscribe(), because the join request tells the service
    // which changes to send. The "*" takes inserts, updates and deletes, and the filter narrows
    // them to this user's row.
    channel->onPostgresChanges("*", "profiles", "id=eq." + uid, [&](const PostgresChange &ch) { changes << ch; });
    channel->subscribe();
    ASSERT_TRUE(test::spinUntil([&] { return channel->state() == RealtimeChannelState::Joined; }));

    // The update waits for the join, since a change made before it would not be delivered.
    runTask(c->from("profiles").update(Json{{"display_name", "one"}}).eq("id", uid).execute());
    ASSERT_TRUE(test::spinUntil([&] { return changes.size() == 1; }));
    EXPECT_EQ(changes[0].type, "UPDATE");
    EXPECT_EQ(changes[0].record["display_name"], "one");

    rt->simulateConnectionLoss();
    // Both conditions are needed: the socket can be back before the channel has joined again, and
    // an update made in between would be missed.
    ASSERT_TRUE(test::spinUntil([&] { return channel->state() == RealtimeChannelState::Joined && rt->isConnected(); }, 8000));
    runTask(c->from("profiles").update(Json{{"display_name", "two"}}).eq("id", uid).execute());
    ASSERT_TRUE(test::spinUntil([&] { return changes.size() == 2; }));
    // The second entry being "two" shows that the listener survived the reconnect without being
    // registered again, and that "one" was not delivered twice.
    EXPECT_EQ(changes[1].record["display_name"], "two");
}

// A watch often ends from a callback of its own channel: once its join is answered, or when its
// socket drops (while the client goes through every channel). The channel lives until that
// callback has returned, the other channels go on, and a new channel of the name joins.
TEST_F(BackendClientTest, AChannelRemovedFromItsOwnCallbackLivesUntilTheCallbackHasReturned) {
    for (const RealtimeChannelState removedAt : {RealtimeChannelState::Joined, RealtimeChannelState::Closed}) {
        SCOPED_TRACE(int(removedAt));
        auto c = client();
        runTask(c->signUp(uniqueEmail(), "pw-realtime"));
        RealtimeClient *rt = c->realtime();
        rt->setTimings(1000, {100, 200});
        // A QPointer turns null when its object is destroyed, so the test can watch the channels
        // die without touching freed memory.
        std::vector<QPointer<RealtimeChannel>> channels;
        int aliveAfterRemoval = 0;
        for (const QString &name : {QStringLiteral("sync_live_a"), QStringLiteral("sync_live_b")}) {
            RealtimeChannel *channel = rt->channel(name);
            channel->onPostgresChanges("*", "profiles", QString(), [](const PostgresChange &) {});
            // The channel is also the context object, so the connection ends with it. `rt` and
            // `channel` are captured by value because `channel` belongs to one pass of the loop,
            // which is over when the callback runs.
            QObject::connect(channel, &RealtimeChannel::stateChanged, channel, [&, rt, channel](RealtimeChannelState state) {
                if (state != removedAt) return;
                const QPointer<RealtimeChannel> guard(channel);
                rt->removeChannel(channel);
                // Counts 1 if the channel still exists straight after its removal. Deleting it
                // inside removeChannel() would leave this callback running on a destroyed sender.
                aliveAfterRemoval += !guard.isNull();
            });
            channel->subscribe();
            channels.push_back(channel);
        }
        // In the Joined round the callbacks fire by themselves. In the Closed round both channels
        // must have joined before the connection is cut, so that both see it drop in the same
        // pass.
        if (removedAt == RealtimeChannelState::Closed) {
            ASSERT_TRUE(test::spinUntil([&] {
                return std::all_of(channels.begin(), channels.end(), [](auto &ch) { return ch && ch->state() == RealtimeChannelState::Joined; });
            }));
            rt->simulateConnectionLoss();
        }
        // The deletion is put off until after the callback, so the event loop has to run before
        // the pointers become null.
        EXPECT_TRUE(test::spinUntil([&] { return std::all_of(channels.begin(), channels.end(), [](auto &ch) { return ch.isNull(); }); }));
        EXPECT_EQ(aliveAfterRemoval, 2);
        RealtimeChannel *again = rt->channel(QStringLiteral("sync_live_a"));
        again->subscribe();
        EXPECT_TRUE(test::spinUntil([&] { return again->state() == RealtimeChannelState::Joined; }, 8000));
    }
}
#endif

#ifdef TL_TEST_HAS_BACKEND
namespace {
// The log sink is a free function with no state of its own, so the lines are gathered here; each
// start clears the list first.
QStringList g_startLog;
void captureStartLog(const QString &line) { g_startLog << line; }
}  // namespace

// Twice in one process, as when a display test builds the window's composition again after the
// first one shut its backend down: each start comes up whole, pre-connection included.
TEST(BackendStartup, WithNoHostedBackendTheEmbeddedServiceComesUp) {
    // Set before init(), which starts the backend from this executable.
    qputenv("TL_BACKEND_EXECUTABLE", tl::test::backendExe().toUtf8());
    for (const int start : {1, 2}) {
        SCOPED_TRACE(start);
        startup::resetForTesting();
        resetInitForTesting();
        g_startLog.clear();
        // Installed before init() so that the earliest checkpoint lines are caught too.
        setLogSink(captureStartLog);
        installFeatureFlagSource();
        InitSeams seams;
        seams.initBackendClient = initBackendClient;
        seams.preconnectBackend = preconnectBackend;
        runTask(init(seams));
        ASSERT_TRUE(isBackendClientReady());
        // the flag load and the pre-connection run in the background
        test::spinUntil([] { return g_startLog.filter("[feature_flags]").size() > 0 && g_startLog.contains("[init] api preconnect success"); });
        // Detached before the checks, so that later background lines cannot change the list while
        // it is being read.
        setLogSink(nullptr);

        // contains() on the list needs a whole line to match, while the joined text allows a
        // partial match for lines that end in a varying port or number of milliseconds.
        const QString joined = g_startLog.join('\n');
        EXPECT_TRUE(joined.contains("[init] embedded backend listening at http://127.0.0.1:")) << joined.toStdString();
        EXPECT_TRUE(g_startLog.contains("[init] supabase initialized"));
        EXPECT_TRUE(g_startLog.contains("[init] api preconnect success"));
        EXPECT_TRUE(g_startLog.contains("[feature_flags] loaded 0 flags"));
        EXPECT_TRUE(g_startLog.contains("[init]   checkpoint init_start: 0ms"));
        EXPECT_TRUE(joined.contains("[init]   checkpoint supabase_ready: "));
        EXPECT_TRUE(joined.contains("[init]   checkpoint init_complete: "));
        // The prefix is 17 characters long, colon included; the port after it changes from start
        // to start.
        EXPECT_EQ(supabaseClientProvider().config().url.left(17), "http://127.0.0.1:");
        EXPECT_TRUE(QFileInfo(FileToolsSandbox::appDataRootPathSync() + "/backend/keys.json").exists());
        // The second round needs this shutdown: without it the backend of the first would still be
        // running and the next start would not be a real one.
        shutdownBackend();
        EXPECT_FALSE(isBackendClientReady());
        resetFeatureFlagsForTesting();
    }
}
#endif

}  // namespace TL_UNITY_ID

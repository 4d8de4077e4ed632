/*
 * Checks the startup helpers that keep state for the whole process: checkpoint times, the session
 * id, crash markers, cleanup callbacks, the cost sink and the one-time init. Because that state
 * outlives a single test, the tests that depend on a fresh start call resetForTesting() first.
 * Crash markers also live in the preferences file, so that test reloads or edits the file to tell
 * memory from disk. Log output is checked by installing capture() as the sink for a short stretch
 * and then searching g_lines.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "bootstrap/startup_state.h"
#include "services/state/session_cost_accumulator.h"
#include "entrypoints/app_init.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// Shared by the tests that read the log, so each of them clears it before installing the sink.
QStringList g_lines;
void capture(const QString &line) { g_lines << line; }
}  // namespace

TEST(StartupState, CheckpointsStartAtZeroAndReportDifferences) {
    startup::resetForTesting();
    qint64 clockMs = 90000;
    // The clock reads clockMs by reference, so adding to the variable moves time forward without
    // any waiting.
    startup::setClockForTesting([&clockMs] { return clockMs; });
    startup::profileCheckpoint("init_start");
    clockMs += 20;
    startup::profileCheckpoint("supabase_ready");
    clockMs += 35;
    startup::profileCheckpoint("init_complete");
    // The report is held by value and taken before the reset, so the checks below still have the
    // entries.
    const auto report = startup::profileReport();
    startup::resetForTesting();
    ASSERT_EQ(report.size(), 3u);
    // Times count from the first checkpoint, not from the clock's own zero: 90000 becomes 0, 90020
    // becomes 20 and 90055 becomes 55.
    EXPECT_EQ(report[0].elapsedMs, 0);
    EXPECT_EQ(report[1].elapsedMs, 20);
    EXPECT_EQ(report[2].elapsedMs, 55);
    const Json payload = startup::startupPerfPayload(report);
    EXPECT_EQ(payload["supabase_init_ms"].get<qint64>(), report[1].elapsedMs);
    EXPECT_EQ(payload["init_total_ms"].get<qint64>(), report[2].elapsedMs);
    // The first checkpoint alone gives no durations, so the payload is an empty object and not one
    // filled with zeros.
    EXPECT_EQ(startup::startupPerfPayload({{5, "init_start"}}), Json::object());
}

TEST(StartupState, SessionIdAndCrashMarkers) {
    startup::resetForTesting();
    // Before an id is set, sessionId() throws while rawSessionId() returns an empty value, so code
    // that may run early needs the second one.
    EXPECT_THROW(startup::sessionId(), StateError);
    EXPECT_FALSE(startup::rawSessionId());
    startup::setSessionId(QString("s1"));
    EXPECT_EQ(startup::sessionId(), "s1");

    // Preferences persist on disk, so a user id left by an earlier run is removed before its
    // absence is checked.
    Preferences::instance().remove("cr_last_user_id");
    EXPECT_FALSE(startup::getLastUserId());
    startup::markSessionStart("s1", std::nullopt);
    EXPECT_EQ(startup::getLastSessionId(), "s1");
    EXPECT_FALSE(startup::getLastUserId());
    // The marker turns false as soon as a session starts, so a process that dies without a further
    // write is found as not cleanly ended.
    EXPECT_EQ(Preferences::instance().getBool("cr_last_clean_exit"), false);
    startup::markSessionStart("s2", QString("u2"));
    Preferences::instance().reload();  // read back from disk, as the next process would
    EXPECT_EQ(startup::getLastSessionId(), "s2");
    EXPECT_EQ(startup::getLastUserId(), "u2");

    // Opening the same conversation again leaves the file alone (a rewrite waits for the disk);
    // another one rewrites it from the markers now held.
    const QString path = Preferences::instance().filePath();
    // Reads the file directly, past the values Preferences holds in memory. A file that cannot be
    // opened gives an empty array.
    const auto fileText = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QByteArray untouched = fileText();
    // Adds an extra key just before the last closing brace, so the file stays valid JSON.
    // Preferences does not know of the key, so any rewrite from memory drops it.
    untouched.insert(untouched.lastIndexOf('}'), ", \"untouched\": true");
    {
        // The inner block closes the file, and so flushes it, before markSessionStart runs.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(untouched);
    }
    startup::markSessionStart("s2", QString("u2"));
    // Session and user are both unchanged, so the bytes must match exactly, added key included.
    EXPECT_EQ(fileText(), untouched);
    startup::markSessionStart("s3", QString("u2"));
    // The new id s3 forces a write, and the added key disappears because it was never in memory.
    EXPECT_FALSE(fileText().contains("untouched"));
    // Reloading makes the next checks read what was written for s3, not what was cached.
    Preferences::instance().reload();
    EXPECT_EQ(startup::getLastSessionId(), "s3");
    EXPECT_EQ(startup::getLastUserId(), "u2");
    EXPECT_EQ(Preferences::instance().getBool("cr_last_clean_exit"), false);
}

TEST(StartupState, ErrorClassification) {
    // The cast gives nullptr the exception pointer type. No error at all counts as not transient.
    EXPECT_FALSE(startup::isTransientNetworkError(static_cast<const std::exception *>(nullptr)));
    SocketError socket("Connection refused");
    AuthRetryableFetchError retryable("fetch failed");
    // This and the next error have the same plain type, so only the message text can make one
    // transient and the other not.
    std::runtime_error lookup("ClientException: Failed host lookup: 'x'");
    std::runtime_error other("boom");
    EXPECT_TRUE(startup::isTransientNetworkError(&socket));
    EXPECT_TRUE(startup::isTransientNetworkError(&retryable));
    EXPECT_TRUE(startup::isTransientNetworkError(&lookup));
    EXPECT_FALSE(startup::isTransientNetworkError(&other));

    // An expired JWT alone keeps the user signed in, while a missing refresh token, a missing user
    // or a missing sub claim ends the session.
    const struct { const char *message; bool signOut; } cases[] = {
        {"Invalid Refresh Token: Refresh Token Not Found", true},
        {"User from sub claim in JWT does not exist", true},
        {"JWT expired", false},
        {"invalid JWT: missing sub claim", true},
        {"network down", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(startup::shouldForceSignOutForAuthError(QString::fromUtf8(c.message)), c.signOut);
    }
}

TEST(StartupState, CleanupRegistryAndGracefulShutdownOnce) {
    startup::resetForTesting();
    QStringList ran;
    // registerCleanup returns a function that takes the registration back; the second call ignores
    // it, so "b" stays registered.
    auto removeA = startup::registerCleanup([&]() -> QCoro::Task<void> { ran << "a"; co_return; });
    startup::registerCleanup([&]() -> QCoro::Task<void> { ran << "b"; co_return; });
    EXPECT_EQ(startup::cleanupCount(), 2u);
    removeA();
    test::runTask(startup::runCleanups());
    // Two callbacks were counted, "a" was withdrawn, and only "b" runs.
    EXPECT_EQ(ran, QStringList({"b"}));

    g_lines.clear();
    setLogSink(capture);
    startup::setupGracefulShutdown();
    // The repeated call is the point of the check: the log line must appear exactly once, neither
    // missing nor doubled.
    startup::setupGracefulShutdown();
    setLogSink(nullptr);
    EXPECT_EQ(g_lines.count("[shutdown] registered"), 1);
}

TEST(StartupState, TheProcessCostSinkOutlivesEveryConversation) {
    const std::shared_ptr<SessionCostAccumulator> sink = startup::globalCost();
    ASSERT_TRUE(sink);
    auto conversation = std::make_shared<SessionCostAccumulator>();
    // Making a conversation's accumulator the current one must not replace the process-wide sink,
    // which is compared by pointer here and again after a reset.
    startup::setCurrentCost(conversation);
    EXPECT_EQ(startup::globalCost(), sink);
    startup::resetForTesting();
    EXPECT_EQ(startup::globalCost(), sink) << "never reset";
    EXPECT_NE(startup::globalCost(), conversation);
}

TEST(AppInit, RunsOnceAndLogsCheckpoints) {
    startup::resetForTesting();
    resetInitForTesting();  // another test of this process may have run it already
    g_lines.clear();
    setLogSink(capture);
    int backendInits = 0;
    InitSeams seams;
    // Replaces the backend client's start with a counter, so the test needs no backend and can see
    // how often init() reaches this step.
    seams.initBackendClient = [&]() -> QCoro::Task<void> { ++backendInits; co_return; };
    test::runTask(init(seams));
    // The second call must return without repeating the work, which the count of 1 below confirms.
    test::runTask(init(seams));
    setLogSink(nullptr);

    EXPECT_EQ(backendInits, 1);
    ASSERT_TRUE(g_lines.contains("[init] start"));
    EXPECT_TRUE(g_lines.contains("[init] supabase initialized"));
    EXPECT_TRUE(g_lines.contains("[init] complete"));
    EXPECT_TRUE(g_lines.contains("[init]   checkpoint init_start: 0ms"));
    const auto report = startup::profileReport();
    // Stops the test before the indexing below if checkpoints are missing. Later checkpoints are
    // allowed, as only the first three are named.
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[0].name, "init_start");
    EXPECT_EQ(report[1].name, "supabase_ready");
    EXPECT_EQ(report[2].name, "init_complete");
    // The known message is found inside a longer line, so text before or after it does not matter.
    EXPECT_TRUE(shouldDropDebugMessage("x Access token is expired and refreshing failed y"));
    EXPECT_FALSE(shouldDropDebugMessage("other"));
}

}  // namespace TL_UNITY_ID

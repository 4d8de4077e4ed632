// When a dream runs and what it leaves behind: the gates in their order (flag, back-off, time
// gate, scan throttle, session count, lock), the events it logs, the dream task's hooks, and
// the lock finished, or rolled back on failure. The lock's procedures are exercised against
// the real local backend with two devices of one user.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/qt_gtest_printers.h"
#include "memdir/application/memory_consolidator.h"
#include "services/supabase/backend_client.h"
#include "support/backend_suite.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Drives the consolidator through its gates with a fake gateway, a clock set by hand and recorded
// hooks, then tests the real lock with two devices of one user. An attempt reads the last time,
// scans for sessions, takes the lock, runs the agent, and finishes or rolls back; the fake notes
// the lock calls as text so their order can be compared. It leaves its own last time unchanged by
// acquire, finish and rollback, so a gate that closes after a run is remembered by the
// consolidator. That memory outlives a single consolidator, so it has to be reset around each
// test. The backend tests need a local server and are compiled only when one is configured.
class FakeGateway : public ConsolidationGateway {
public:
    // Empty means the user's memory was never consolidated.
    std::optional<QDateTime> last;
    bool failRead = false;
    // False plays another device holding the lock.
    bool grant = true;
    int reads = 0;
    QStringList calls;
    // Records the prior time handed to rollback, to compare it with the time before the run.
    std::optional<QDateTime> rolledBackTo;

    QCoro::Task<std::optional<QDateTime>> readLastConsolidatedAt() override {
        // Counted before the failure is thrown, so reads is the number of attempts, not of
        // answers.
        ++reads;
        if (failRead) throw StateError(QStringLiteral("offline"));
        const std::optional<QDateTime> answer = last;  // a member in co_return would be moved out
        co_return answer;
    }
    QCoro::Task<ConsolidationLock> tryAcquireLock(QString holder, qint64 minHours, int lifetime) override {
        calls << QStringLiteral("acquire %1 %2 %3").arg(holder).arg(minHours).arg(lifetime);
        // A refusal is a default lock with acquired unset, not an exception.
        if (!grant) co_return ConsolidationLock{};
        const std::optional<QDateTime> prior = last;
        co_return ConsolidationLock{true, prior};
    }
    QCoro::Task<void> completeSuccess(QString holder) override {
        calls << QStringLiteral("finish ") + holder;
        co_return;
    }
    QCoro::Task<void> rollbackLock(QString holder, std::optional<QDateTime> prior) override {
        calls << QStringLiteral("rollback ") + holder;
        rolledBackTo = prior;
        co_return;
    }
};

// Held by shared pointer and copied into the callbacks, so the hooks can write to it independently
// of the consolidator that carries them.
struct Recorded {
    QList<QPair<QString, Json>> events;
    QStringList hooks;
    QList<DreamRunRequest> runs;
    QList<QDateTime> scans;

    QStringList eventNames() const {
        QStringList names;
        for (const auto &e : events) names << e.first;
        return names;
    }
};

class MemoryConsolidatorTest : public ::testing::Test {
protected:
    // The remembered gate times, scan times and back-offs are shared across consolidators, and
    // these tests use the same folders. Without the reset, a test could be stopped by a gate that
    // an earlier one had closed.
    void SetUp() override { resetConsolidationStateForTesting(); }
    void TearDown() override { resetConsolidationStateForTesting(); }

    // An empty runner means a run that succeeds at once and does nothing.
    MemoryConsolidator make(std::function<QCoro::Task<void>(DreamRunRequest)> runner = {}) {
        MemoryConsolidatorConfig c;
        c.gateway = gateway;
        c.lockHolderId = QStringLiteral("app-dev1");
        c.memoryDir = QStringLiteral("/u/projects/p/memory");
        c.sessionsDir = QStringLiteral("/u/projects/p/sessions");
        c.currentConversationId = QStringLiteral("current");
        c.minHours = 24;
        c.minSessions = 2;
        // Reads the fixture's clock at the time of each call, so a test moves time on by changing
        // the member between attempts.
        c.now = [this] { return clock; };
        // The list is returned as it stands at the call, and the scan is recorded before a failure
        // is thrown, so failed scans count too.
        c.sessionLister = [this](const QDateTime &since) {
            rec->scans << since;
            if (scanFails) throw StateError(QStringLiteral("unreadable"));
            return sessions;
        };
        c.digestBuilder = [this](QStringList, QDateTime) { return readyText(digest); };
        // The empty middle block checks that blanks are dropped when the prompt is joined.
        c.systemPromptBuilder = [] { return readyBlocks({QStringLiteral("persona"), QString(), QStringLiteral("memory")}); };
        c.analytics = [r = rec](const QString &name, Json props) { r->events.append({name, props}); };
        // The returned id is what the later hooks receive as their first argument; seeing "d1"
        // there proves it was passed on. The token and the rollback function are ignored here.
        c.taskHooks.onStart = [r = rec](int count, qint64 priorMs, std::shared_ptr<TurnCancelToken> token, DreamRollback) {
            r->hooks << QStringLiteral("start %1 %2").arg(count).arg(priorMs);
            Q_UNUSED(token);
            return QStringLiteral("d1");
        };
        c.taskHooks.onTurn = [r = rec](const QString &id, const QString &text, int uses, const QStringList &paths) {
            r->hooks << QStringLiteral("turn %1 %2 %3 %4").arg(id, text).arg(uses).arg(paths.join(','));
        };
        c.taskHooks.onComplete = [r = rec](const QString &id) { r->hooks << QStringLiteral("complete ") + id; };
        c.taskHooks.onFail = [r = rec](const QString &id, const QString &error) { r->hooks << QStringLiteral("fail %1 %2").arg(id, error); };
        c.agentRunner = [r = rec, runner](DreamRunRequest request) {
            // Noted before the runner starts, so a run that fails is recorded as well.
            r->runs << request;
            return runner ? runner(request) : readyNothing();
        };
        return MemoryConsolidator(std::move(c));
    }
    static QCoro::Task<void> readyNothing() { co_return; }
    static QCoro::Task<QString> readyText(QString text) { co_return text; }
    static QCoro::Task<QStringList> readyBlocks(QStringList blocks) { co_return blocks; }
    // Without an argument the system prompt is empty, and the one used comes from the config's
    // builder.
    ConsolidationResult attempt(MemoryConsolidator &c, const QString &systemPrompt = {}) {
        return test::runTask(c.maybeConsolidate(systemPrompt));
    }

    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
    QDateTime clock = QDateTime(QDate(2026, 7, 5), QTime(12, 0));
    // The current conversation is in the list but does not count: three names make two sessions,
    // exactly the minimum set above.
    QStringList sessions{QStringLiteral("a"), QStringLiteral("current"), QStringLiteral("b")};
    bool scanFails = false;
    QString digest;
};

}  // namespace

TEST_F(MemoryConsolidatorTest, AFirstDreamRunsOverEverySessionAndFinishesTheLock) {
    {
        // Takes the usual config and changes the flag, so nothing else can explain the skip.
        MemoryConsolidatorConfig disabled = make().config();
        disabled.enabled = false;
        MemoryConsolidator flagOff(disabled);
        EXPECT_EQ(attempt(flagOff), ConsolidationResult::skippedFlagOff);
        // The flag is checked ahead of the gateway, so a disabled feature costs no request.
        EXPECT_EQ(gateway->reads, 0);
    }

    MemoryConsolidator c = make([](DreamRunRequest request) -> QCoro::Task<void> {
        request.onProgress(QStringLiteral("merged notes"), 2, {QStringLiteral("/m/tea.md")});
        co_return;
    });
    EXPECT_EQ(attempt(c), ConsolidationResult::completed);
    // Never consolidated: everything since the epoch, the current conversation not counted.
    ASSERT_EQ(rec->scans.size(), 1);
    EXPECT_EQ(rec->scans[0].toMSecsSinceEpoch(), 0);
    // The arguments are the holder, the minimum of 24 hours and the lock's lifetime of 60. Passing
    // the hours along lets the lock check the time gate again at the moment it is taken.
    EXPECT_EQ(gateway->calls, (QStringList{"acquire app-dev1 24 60", "finish app-dev1"}));
    // The prior time is given as 0 milliseconds when there was no earlier run, and the progress
    // call arrives under the task's id.
    EXPECT_EQ(rec->hooks, (QStringList{"start 2 0", "turn d1 merged notes 2 /m/tea.md", "complete d1"}));
    EXPECT_EQ(rec->eventNames(), (QStringList{"d_consolidate_fired", "d_consolidate_completed"}));
    // -1 stands for "never", since 0 would look like a run within the last hour.
    EXPECT_EQ(rec->events[0].second, (Json{{"hours_since", -1}, {"sessions_since", 2}}));
    EXPECT_EQ(rec->events[1].second["sessions_reviewed"], 2);

    // The prompt: the builder's non-empty blocks, the session list, no digest section.
    ASSERT_EQ(rec->runs.size(), 1);
    const DreamRunRequest &run = rec->runs[0];
    EXPECT_EQ(run.systemPrompt, QStringLiteral("persona\n\nmemory"));
    EXPECT_TRUE(run.userPrompt.startsWith(QStringLiteral("# Dream: Memory Consolidation\n\n")));
    EXPECT_TRUE(run.userPrompt.contains(QStringLiteral("Memory directory: `/u/projects/p/memory`")));
    EXPECT_TRUE(run.userPrompt.contains(QStringLiteral("2. **Transcript search** \u2014 if you need specific context")));
    // "current" is missing from the prompt's list as well as from the count.
    EXPECT_TRUE(run.userPrompt.endsWith(QStringLiteral("no need to probe.\n\nSessions since last consolidation (2):\n- a\n- b")));
    EXPECT_FALSE(run.userPrompt.contains(QStringLiteral("## Conversation digest")));
    // The gate is now closed for a day from this run.
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedTimeGate);
}

TEST_F(MemoryConsolidatorTest, TheTimeGateIsRememberedUntilItOpens) {
    // 23 hours and 59 minutes ago, which is 12:01 on the day before. One more minute makes exactly
    // 24 hours, and the gate opens at that limit, not after it.
    gateway->last = clock.addSecs(-(23 * 3600 + 59 * 60));
    MemoryConsolidator c = make();
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedTimeGate);
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedTimeGate);
    EXPECT_EQ(gateway->reads, 1);  // the second answer came from the table
    clock = clock.addSecs(60);
    digest = QStringLiteral("<conversation_history/>");
    EXPECT_EQ(attempt(c), ConsolidationResult::completed);
    // The scan starts at the last run itself, with no margin taken off.
    EXPECT_EQ(rec->scans.value(0), *gateway->last);
    EXPECT_EQ(rec->events[0].second["hours_since"], 24);
    // With a digest the second source in the prompt is the digest; without one that place goes to
    // the transcript search.
    EXPECT_TRUE(rec->runs[0].userPrompt.contains(QStringLiteral("2. **The conversation digest below**")));
    EXPECT_TRUE(rec->runs[0].userPrompt.endsWith(QStringLiteral("- b\n\n## Conversation digest\n\n<conversation_history/>")));
}

TEST_F(MemoryConsolidatorTest, VolumeGateThrottleAndLockEachStopTheAttempt) {
    // One session is left after the current one is taken out, which is below the minimum of two.
    sessions = {QStringLiteral("a"), QStringLiteral("current")};
    MemoryConsolidator c = make();
    // The scan has already happened when this gate answers, and that scan starts the ten-minute
    // throttle checked next.
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedVolumeGate);
    EXPECT_EQ(rec->events.last().second, (Json{{"reason", "session_gate"}, {"sessions_since", 1}, {"min_sessions", 2}}));
    // Five minutes later the scan is not repeated.
    clock = clock.addSecs(5 * 60);
    // Now there would be enough sessions, so the throttle alone explains the skip.
    sessions << QStringLiteral("b");
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedThrottle);
    // Still the first scan: a throttled attempt does not list the folder again.
    EXPECT_EQ(rec->scans.size(), 1);
    // Ten minutes after the scan: another device holds the lock; nothing logged, nothing set.
    clock = clock.addSecs(5 * 60);
    // At 12:10, exactly ten minutes after the first scan, scanning is allowed again and the
    // attempt gets as far as the lock.
    gateway->grant = false;
    const int eventsBefore = int(rec->events.size());
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedLocked);
    EXPECT_EQ(rec->events.size(), eventsBefore);
    // The task hooks start after the lock is granted, so a refused device shows no dream task to
    // the user.
    EXPECT_TRUE(rec->hooks.isEmpty());

    // A failing scan and a failing gate read are logged with their reasons.
    clock = clock.addSecs(10 * 60);
    scanFails = true;
    // A failed scan gives the same result as too few sessions; the logged reason is what tells
    // them apart.
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedVolumeGate);
    EXPECT_EQ(rec->events.last().second, (Json{{"reason", "scan_error"}, {"error_type", "StateError"}}));
    gateway->failRead = true;
    // The clock has not moved since the failed scan, yet the answer is the read error and not the
    // throttle, because the last time is read before the scan is considered. The result is the one
    // a held lock gives, again told apart by the event.
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedLocked);
    EXPECT_EQ(rec->events.last().second, (Json{{"reason", "gate_read_error"}, {"error_type", "StateError"}}));
}

TEST_F(MemoryConsolidatorTest, AFailedRunRollsTheLockBackAndBacksOffForAnHour) {
    gateway->last = clock.addDays(-3);
    const QDateTime prior = *gateway->last;
    // The co_return after the throw makes the lambda a coroutine, so the error comes out when the
    // task is awaited, as it would from a real run, and not from the call itself.
    MemoryConsolidator c = make([](DreamRunRequest) -> QCoro::Task<void> {
        throw StateError(QStringLiteral("model unavailable"));
        co_return;
    });
    EXPECT_EQ(attempt(c), ConsolidationResult::failed);
    EXPECT_EQ(gateway->calls, (QStringList{"acquire app-dev1 24 60", "rollback app-dev1"}));
    // The rollback gets the time that acquiring the lock returned, three days back, so the failed
    // run does not count as a consolidation.
    EXPECT_TRUE(gateway->rolledBackTo == prior);
    // The hook receives the error's message, while the event carries just its type.
    EXPECT_EQ(rec->hooks.last(), QStringLiteral("fail d1 model unavailable"));
    EXPECT_EQ(rec->eventNames().last(), QStringLiteral("d_consolidate_failed"));
    EXPECT_EQ(rec->events.last().second, (Json{{"error_type", "StateError"}}));
    // The time gate was reopened by the rollback, but the back-off holds for 60 minutes.
    clock = clock.addSecs(59 * 60);
    // Three days have passed since the last run, so the time gate is open, and 59 minutes are one
    // short of the back-off.
    EXPECT_EQ(attempt(c), ConsolidationResult::skippedThrottle);
    clock = clock.addSecs(2 * 60);
    // After 61 minutes the runner is called again and fails again, which shows that the back-off
    // and the scan throttle have both run out.
    EXPECT_EQ(attempt(c), ConsolidationResult::failed);
}

TEST_F(MemoryConsolidatorTest, AStoppedDreamIsAbortedWithoutFinishingTheLock) {
    MemoryConsolidator c = make([](DreamRunRequest request) -> QCoro::Task<void> {
        // The runner returns normally after the cancel, so the result depends on the token being
        // checked after the run and not on an exception.
        request.cancelToken->cancel();  // the user stops the dream task
        co_return;
    });
    EXPECT_EQ(attempt(c), ConsolidationResult::aborted);
    // After a stop the consolidator itself neither finishes nor rolls back. The onStart hook is
    // handed a rollback function for the task's owner, and this fixture does not call it.
    EXPECT_EQ(gateway->calls, (QStringList{"acquire app-dev1 24 60"}));
    // A stop is logged neither as completed nor as failed.
    EXPECT_EQ(rec->eventNames(), (QStringList{"d_consolidate_fired"}));
}

#ifdef TL_TEST_HAS_BACKEND
namespace {

// The two clients are signed in as one user and stand for two devices, so they compete for the
// same lock.
class ConsolidationLockBackendTest : public test::BackendSuite {
protected:
    void SetUp() override {
        static int n = 0;
        // The process id and a counter give every test its own user, who starts without any
        // consolidation; a user left from an earlier test could already hold a lock.
        const QString email = QStringLiteral("dream%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n);
        a = std::make_unique<BackendClient>(config, QString());
        b = std::make_unique<BackendClient>(config, QString());
        test::runTask(a->signUp(email, QStringLiteral("pw-dream-lock")));
        // The sign-in has to follow the sign-up, which creates the account.
        test::runTask(b->signInWithPassword(email, QStringLiteral("pw-dream-lock")));
        gwA = std::make_shared<SupabaseConsolidationGateway>(a.get());
        gwB = std::make_shared<SupabaseConsolidationGateway>(b.get());
        resetConsolidationStateForTesting();
    }
    void TearDown() override { resetConsolidationStateForTesting(); }

    // The clients are declared before the gateways, which hold raw pointers to them; members are
    // destroyed in reverse order, so the fixture lets go of its gateways first.
    std::unique_ptr<BackendClient> a, b;
    std::shared_ptr<SupabaseConsolidationGateway> gwA, gwB;
};

}  // namespace

TEST_F(ConsolidationLockBackendTest, OneDeviceAtATimeAndOnlyTheHolderFinishesOrRollsBack) {
    EXPECT_FALSE(test::runTask(gwA->readLastConsolidatedAt()).has_value());
    const ConsolidationLock first = test::runTask(gwA->tryAcquireLock("app-a", 24, 60));
    EXPECT_TRUE(first.acquired);
    // No prior time means "never", and it is the value a rollback has to hand back.
    EXPECT_FALSE(first.prior.has_value());
    // While A dreams the gate reads as closed and B is refused.
    EXPECT_TRUE(test::runTask(gwB->readLastConsolidatedAt()).has_value());
    // Zero minimum hours switch the time condition off, so the held lock is the only reason left
    // for the refusal.
    EXPECT_FALSE(test::runTask(gwB->tryAcquireLock("app-b", 0, 60)).acquired);
    // B cannot end A's run; A's rollback restores "never".
    test::runTask(gwB->rollbackLock("app-b", std::nullopt));
    // A rollback by a device that is not the holder changes nothing: the run still reads as under
    // way.
    EXPECT_TRUE(test::runTask(gwA->readLastConsolidatedAt()).has_value());
    test::runTask(gwA->rollbackLock("app-a", std::nullopt));
    EXPECT_FALSE(test::runTask(gwA->readLastConsolidatedAt()).has_value());

    // A finishes a run: the last time is the finish time, and 24 hours must pass again.
    EXPECT_TRUE(test::runTask(gwA->tryAcquireLock("app-a", 24, 60)).acquired);
    test::runTask(gwA->completeSuccess("app-a"));
    const std::optional<QDateTime> finished = test::runTask(gwB->readLastConsolidatedAt());
    ASSERT_TRUE(finished.has_value());
    // The finish time is the backend's, so a minute of difference between the clocks is allowed in
    // either direction.
    EXPECT_LE(qAbs(finished->secsTo(QDateTime::currentDateTimeUtc())), 60);
    // The lock is free by now and the 24 hours are what refuses it. With 0 hours the next call
    // succeeds, which separates the two conditions.
    EXPECT_FALSE(test::runTask(gwB->tryAcquireLock("app-b", 24, 60)).acquired);
    const ConsolidationLock second = test::runTask(gwB->tryAcquireLock("app-b", 0, 60));
    ASSERT_TRUE(second.acquired);
    ASSERT_TRUE(second.prior.has_value());
    // Compared as milliseconds since the epoch, so the time zone the values are expressed in does
    // not matter.
    EXPECT_EQ(second.prior->toMSecsSinceEpoch(), finished->toMSecsSinceEpoch());
    test::runTask(gwB->rollbackLock("app-b", second.prior));
    // The prior time went to the client and back through the rollback without losing a
    // millisecond.
    EXPECT_EQ(test::runTask(gwA->readLastConsolidatedAt())->toMSecsSinceEpoch(), finished->toMSecsSinceEpoch());

    // A malformed prior is refused, not stored.
    EXPECT_THROW(test::runTask(a->rpc("rollback_consolidation_lock", Json{{"p_device", "app-a"}, {"p_prior", "yesterday"}})),
                 std::exception);
}

TEST_F(ConsolidationLockBackendTest, AConsolidatorTakesTheLockAndRollsItBackWhenTheRunFails) {
    // The clock, hooks and digest builder are left unset, so this also runs the consolidator with
    // its defaults for them.
    MemoryConsolidatorConfig c;
    c.gateway = gwA;
    c.lockHolderId = QStringLiteral("app-a");
    c.memoryDir = QStringLiteral("/tmp/dream-lock-memory");
    // The lister returns a single session, so the minimum has to be lowered to one.
    c.minSessions = 1;
    c.sessionLister = [](const QDateTime &) { return QStringList{QStringLiteral("s1")}; };
    bool sawLockHeld = false;
    auto gwB2 = gwB;
    // The second gateway is captured by value and the flag by reference; the flag is a local of
    // the test, which waits for the run to end before it reads it.
    c.agentRunner = [gwB2, &sawLockHeld](DreamRunRequest) -> QCoro::Task<void> {
        // Asks for the lock from the other device in the middle of the run, with 0 hours so that
        // the time gate cannot be the cause of a refusal. The task is kept in a variable and then
        // moved into the await.
        auto probing = gwB2->tryAcquireLock(QStringLiteral("app-b"), 0, 60);
        sawLockHeld = !(co_await std::move(probing)).acquired;
        throw StateError(QStringLiteral("no model"));
    };
    MemoryConsolidator failing(c);
    // The prompt is passed directly because this config has no prompt builder.
    EXPECT_EQ(test::runTask(failing.maybeConsolidate(QStringLiteral("sys"))), ConsolidationResult::failed);
    // Makes sure the probe really ran and was refused; otherwise a failure before the runner would
    // look the same.
    EXPECT_TRUE(sawLockHeld);
    EXPECT_FALSE(test::runTask(gwA->readLastConsolidatedAt()).has_value());  // rolled back to "never"
    // The lock is free again: B may take it at once.
    EXPECT_TRUE(test::runTask(gwB->tryAcquireLock("app-b", 24, 60)).acquired);
}
#endif

}  // namespace TL_UNITY_ID

// The global sync scheduler with scripted domain runs: one run per waiting request, priority
// order, back-off, the run time limit, resume throttling, sign-in and sign-out.
#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include "services/sync/application/global_sync_controller.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;
using namespace std::chrono_literals;

namespace {

/// Scripted domains: each run is logged and answers after `delayMs` with the next scripted
/// result (ok by default).
struct ScriptedDomains {
    QList<SyncDomain> runs;
    QHash<int, QList<DomainSyncResult>> results;
    QHash<int, int> delayMs;
    int active = 0;  // runs not finished yet (a run past its time limit goes on)

    std::shared_ptr<SyncServiceContainer> container() {
        auto c = std::make_shared<SyncServiceContainer>();
        c->external = [this](SyncDomain d) -> std::optional<DomainRunner> {
            return DomainRunner([this, d]() -> QCoro::Task<DomainSyncResult> { return run(this, d); });
        };
        return c;
    }
    static QCoro::Task<DomainSyncResult> run(ScriptedDomains *self, SyncDomain d) {
        self->runs << d;
        ++self->active;
        const int delay = self->delayMs.value(int(d), 20);
        co_await QCoro::sleepFor(std::chrono::milliseconds(delay));
        --self->active;
        auto &list = self->results[int(d)];
        co_return list.isEmpty() ? DomainSyncResult::done(true) : list.takeFirst();
    }
};

class GlobalSyncControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        timings.backoffBase = 200ms;
        timings.runTimeout = 500ms;
        timings.resumeThrottle = 300ms;
        timings.periodicChat = 600s;
        // Back-off and resume windows are measured on a clock the tests step by hand.
        timings.clockMs = [this] { return clockMs; };
        controller = std::make_unique<GlobalSyncController>(domains.container(), timings);
    }
    void TearDown() override {
        controller.reset();
        spinUntil([&] { return domains.active == 0; });
    }
    void signIn(const QString &user = "u1") {
        runTask(controller->onSignedIn(user));
        spinUntil([&] { return domains.runs.size() == 5 && !controller->state().statusOf(SyncDomain::projectFiles).inFlight; });
        domains.runs.clear();
    }
    int runsOf(SyncDomain d) const { return int(domains.runs.count(d)); }

    ScriptedDomains domains;
    qint64 clockMs = 1'000'000;
    GlobalSyncTimings timings;
    std::unique_ptr<GlobalSyncController> controller;
};

TEST_F(GlobalSyncControllerTest, SignInQueuesFiveDomainsInPriorityOrderOnceAndSignedOutRequestsAreSkipped) {
    timings.periodicChat = 400ms;
    controller = std::make_unique<GlobalSyncController>(domains.container(), timings);
    EXPECT_EQ(runTask(controller->requestDomainPull(SyncDomain::memory, "x")), DomainSyncResult::skippedResult());
    runTask(controller->onSignedIn("u1"));
    runTask(controller->onSignedIn("u1"));  // the same user again changes nothing
    ASSERT_TRUE(spinUntil([&] { return domains.runs.size() == 5; }));
    // A low-priority request made now runs after whatever the second sign-in could have queued.
    EXPECT_TRUE(runTask(controller->requestDomainPull(SyncDomain::dictionary, "marker", SyncPriority::low)).ok);
    EXPECT_EQ(domains.runs, (QList<SyncDomain>{SyncDomain::friendChat, SyncDomain::durevudChat, SyncDomain::memory,
                                                SyncDomain::agentMemory, SyncDomain::projectFiles, SyncDomain::dictionary}));
    EXPECT_TRUE(controller->state().statusOf(SyncDomain::memory).syncedOnce);
    EXPECT_FALSE(controller->state().statusOf(SyncDomain::generic).syncedOnce);
    EXPECT_EQ(controller->state().userId, "u1");

    // The periodic chat pull.
    domains.runs.clear();
    ASSERT_TRUE(spinUntil([&] { return runsOf(SyncDomain::durevudChat) == 1; }));
}

TEST_F(GlobalSyncControllerTest, WaitingCallersShareOneRunAndAHigherPriorityJumpsTheQueue) {
    signIn();
    domains.delayMs[int(SyncDomain::friendChat)] = 150;
    std::optional<DomainSyncResult> r1, r2, r3;
    auto track = [](QCoro::Task<DomainSyncResult> t, std::optional<DomainSyncResult> *out) -> QCoro::Task<void> {
        *out = co_await std::move(t);
    };
    auto blocker = controller->requestDomainPull(SyncDomain::friendChat, "block", SyncPriority::high);
    ASSERT_TRUE(spinUntil([&] { return domains.active == 1; }));
    domains.results[int(SyncDomain::memory)] = {DomainSyncResult::done(true)};
    auto t1 = track(controller->requestDomainPull(SyncDomain::memory, "a", SyncPriority::low), &r1);
    auto t2 = track(controller->requestDomainPull(SyncDomain::memory, "b", SyncPriority::low), &r2);
    auto t3 = track(controller->requestDomainPull(SyncDomain::memory, "c", SyncPriority::normal), &r3);
    auto chat = controller->requestDomainPull(SyncDomain::durevudChat, "low", SyncPriority::low);
    EXPECT_TRUE(spinUntil([&] { return controller->queuedReason(SyncDomain::memory) == "c"; }))
        << controller->queuedReason(SyncDomain::memory).toStdString();
    auto raise = controller->requestDomainPull(SyncDomain::durevudChat, "raised", SyncPriority::high);
    ASSERT_TRUE(spinUntil([&] { return r1 && r2 && r3; }));
    EXPECT_EQ(runsOf(SyncDomain::memory), 1);
    EXPECT_EQ(*r1, *r3);
    // The chat request, raised to high, ran before the earlier normal memory request.
    EXPECT_EQ(domains.runs, (QList<SyncDomain>{SyncDomain::friendChat, SyncDomain::durevudChat, SyncDomain::memory}));
}

TEST_F(GlobalSyncControllerTest, ARequestWhileItsDomainRunsGetsOneMoreRunAfterIt) {
    signIn();
    domains.delayMs[int(SyncDomain::friendChat)] = 150;
    auto first = controller->requestDomainPull(SyncDomain::friendChat, "first event", SyncPriority::high);
    ASSERT_TRUE(spinUntil([&] { return domains.active == 1; }));
    // The change these announce may lie past what the running pull has read already.
    auto second = controller->requestDomainPull(SyncDomain::friendChat, "second event", SyncPriority::high);
    auto third = controller->requestDomainPull(SyncDomain::friendChat, "third event", SyncPriority::high);
    EXPECT_TRUE(runTask(std::move(first)).ok);
    EXPECT_TRUE(runTask(std::move(second)).ok);
    EXPECT_TRUE(runTask(std::move(third)).ok);
    EXPECT_EQ(runsOf(SyncDomain::friendChat), 2) << "the requests made during the run share the one after it";
}

TEST_F(GlobalSyncControllerTest, FailuresBackOffLowPriorityRequestsOnly) {
    // Windows of 1 s and 2 s.
    timings.backoffBase = 1000ms;
    controller = std::make_unique<GlobalSyncController>(domains.container(), timings);
    signIn();
    domains.results[int(SyncDomain::memory)] = {DomainSyncResult::done(false, QString("boom")), DomainSyncResult::done(false)};
    EXPECT_FALSE(runTask(controller->requestDomainPull(SyncDomain::memory, "x")).ok);
    EXPECT_EQ(controller->state().statusOf(SyncDomain::memory).lastError, "boom");
    EXPECT_EQ(runTask(controller->requestDomainPull(SyncDomain::memory, "low", SyncPriority::low)), DomainSyncResult::skippedResult());
    EXPECT_EQ(runsOf(SyncDomain::memory), 1);
    // A normal request runs at once; its failure (without a text) doubles the back-off.
    EXPECT_FALSE(runTask(controller->requestDomainPull(SyncDomain::memory, "normal")).ok);
    EXPECT_EQ(controller->state().statusOf(SyncDomain::memory).lastError, "unknown_error");
    clockMs += 1300;  // past the first back-off (1 s), inside the second (2 s)
    EXPECT_TRUE(runTask(controller->requestDomainPull(SyncDomain::memory, "low", SyncPriority::low)).skipped);
    clockMs += 800;
    EXPECT_TRUE(runTask(controller->requestDomainPull(SyncDomain::memory, "low", SyncPriority::low)).ok);
    const DomainSyncStatus s = controller->state().statusOf(SyncDomain::memory);
    EXPECT_EQ(s.runCount, 4);  // the sign-in run and three here
    EXPECT_FALSE(s.lastError);
    EXPECT_TRUE(s.lastSuccessAt);
}

TEST_F(GlobalSyncControllerTest, ARunPastTheTimeLimitFailsAndTheNextRunsAtOnce) {
    signIn();
    domains.delayMs[int(SyncDomain::memory)] = 3000;
    const DomainSyncResult r = runTask(controller->requestDomainPull(SyncDomain::memory, "slow"));
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->contains("TimeoutException")) << r.error->toStdString();
    domains.delayMs[int(SyncDomain::friendChat)] = 10;
    EXPECT_TRUE(runTask(controller->requestDomainPull(SyncDomain::friendChat, "next")).ok);
    EXPECT_EQ(domains.active, 1) << "the next run waited for the late one";
    // The late run still ends; its outcome is ignored.
    ASSERT_TRUE(spinUntil([&] { return domains.active == 0; }, 10000));
    EXPECT_EQ(controller->state().statusOf(SyncDomain::memory).lastError.value_or("").contains("Timeout"), true);
}

TEST_F(GlobalSyncControllerTest, ResumesAreThrottledAndActivatedDomainsOnlyAreCompensated) {
    signIn();
    controller->onResumed();
    clockMs += 299;
    controller->onResumed();  // inside the throttle window
    ASSERT_TRUE(spinUntil([&] { return domains.runs.size() == 5; }));
    EXPECT_EQ(runsOf(SyncDomain::generic), 0);
    // Low priority: it runs after whatever a second round would have queued.
    EXPECT_TRUE(runTask(controller->requestDomainPull(SyncDomain::generic, "first", SyncPriority::low)).ok);
    EXPECT_EQ(domains.runs.size(), 6);
    EXPECT_EQ(domains.runs.last(), SyncDomain::generic);
    domains.runs.clear();
    clockMs += 1;  // the window has passed
    controller->onResumed();
    ASSERT_TRUE(spinUntil([&] { return domains.runs.size() == 6; }));
    // A marker queued now runs after every compensation pull the resume queued.
    EXPECT_TRUE(runTask(controller->requestDomainPull(SyncDomain::memory, "marker", SyncPriority::low)).ok);
    EXPECT_EQ(domains.runs.size(), 7);
    EXPECT_EQ(domains.runs.last(), SyncDomain::memory);
    EXPECT_EQ(runsOf(SyncDomain::generic), 1);
    EXPECT_EQ(runsOf(SyncDomain::dictionary), 0);
}

TEST_F(GlobalSyncControllerTest, SignOutSkipsWaitingCallersAndForgetsStatuses) {
    signIn();
    domains.delayMs[int(SyncDomain::friendChat)] = 100;
    auto running = controller->requestDomainPull(SyncDomain::friendChat, "busy", SyncPriority::high);
    ASSERT_TRUE(spinUntil([&] { return domains.active == 1; }));
    std::optional<DomainSyncResult> waiting;
    auto t = [](GlobalSyncController *c, std::optional<DomainSyncResult> *out) -> QCoro::Task<void> {
        auto task = c->requestDomainPull(SyncDomain::memory, "waiting");
        *out = co_await std::move(task);
    }(controller.get(), &waiting);
    ASSERT_TRUE(spinUntil([&] { return controller->queuedReason(SyncDomain::memory) == "waiting"; }));
    controller->onSignedOut();
    ASSERT_TRUE(spinUntil([&] { return waiting.has_value(); }));
    EXPECT_EQ(*waiting, DomainSyncResult::skippedResult());
    EXPECT_FALSE(controller->state().userId);
    EXPECT_FALSE(controller->state().statusOf(SyncDomain::memory).syncedOnce);
    EXPECT_EQ(runsOf(SyncDomain::memory), 0);
}

TEST_F(GlobalSyncControllerTest, TablesOfNoDomainAreReadyAtOnceWithoutBeingMarked) {
    signIn();
    runTask(controller->ensureTableReady("no_such_table"));
    EXPECT_FALSE(controller->isTableReady("no_such_table"));
    // A generic table while the generic service is absent: not marked, a later call runs again.
    runTask(controller->ensureTableReady("orchard_trees"));
    EXPECT_FALSE(controller->isTableReady("orchard_trees"));
    // A dictionary table is marked ready once its domain request ended, whatever its result.
    runTask(controller->ensureTableReady("orchard_species"));
    EXPECT_TRUE(controller->isTableReady("orchard_species"));
    EXPECT_EQ(controller->domainOfTable("orchard_species"), SyncDomain::dictionary);
    EXPECT_EQ(controller->domainOfTable("g_photos"), SyncDomain::generic);
}

TEST(DomainSyncTypes, TextForms) {
    EXPECT_EQ(toString(SyncDomain::agentMemory), "SyncDomain.agentMemory");
    EXPECT_EQ(toString(SyncPriority::high), "SyncPriority.high");
}

}  // namespace

}  // namespace TL_UNITY_ID

// The calls to one model provider as a shared part: who runs, who waits, who goes next.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <optional>
#include <vector>

#include "service/provider_calls.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using Outcome = ProviderCalls::Outcome;

/// One call's admission as it is decided.
struct Call {
    std::optional<Outcome> outcome;
    std::unique_ptr<ProviderCalls::Slot> slot;
    std::shared_ptr<ClientPresence> client = std::make_shared<ClientPresence>();
};

QCoro::Task<void> admitInto(ProviderCalls &calls, QString provider, Owner owner, std::shared_ptr<ClientPresence> client, Call *into) {
    ProviderCalls::Admission admission = co_await calls.admit(provider, owner, client);
    into->outcome = admission.outcome;
    into->slot = std::move(admission.slot);
}

class ProviderCallsTest : public ::testing::Test {
protected:
    /// At most two running calls of one owner, two waiting, three in all.
    ProviderCalls calls{{.perOwner = 2, .waitingPerOwner = 2, .total = 3}, nullptr, std::chrono::milliseconds(0)};
    const QString provider = QStringLiteral("http://127.0.0.1:1");
    const Owner heavy = Owner::user(QStringLiteral("heavy")), light = Owner::user(QStringLiteral("light")),
                third = Owner::user(QStringLiteral("third"));
    std::vector<std::unique_ptr<Call>> made;
    std::vector<QCoro::Task<void>> tasks;

    Call &admit(const Owner &owner) {
        made.push_back(std::make_unique<Call>());
        Call *call = made.back().get();
        tasks.push_back(admitInto(calls, provider, owner, call->client, call));
        return *call;
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
};

// At the provider's total, a freed place goes to a waiting owner below its share before the one
// holding more, though that one came first and has used the provider less; an owner at its own
// cap waits for one of its own calls to end, and past its queue is refused at once. A waiting call
// whose client goes is dropped at once.
TEST_F(ProviderCallsTest, AFreedPlaceGoesToTheOwnerBelowItsShare) {
    Call &light1 = admit(light);
    EXPECT_EQ(light1.outcome, Outcome::Started);
    light1.slot.reset();  // light has used the provider a while, heavy not yet
    Call &heavy1 = admit(heavy);
    Call &third1 = admit(third);
    Call &third2 = admit(third);
    for (Call *call : {&heavy1, &third1, &third2}) EXPECT_EQ(call->outcome, Outcome::Started);
    EXPECT_NE(&heavy1.slot->network(), &third1.slot->network()) << "two owners share a connection pool";
    EXPECT_EQ(&third1.slot->network(), &third2.slot->network());

    Call &heavy2 = admit(heavy);  // at the total
    Call &light2 = admit(light);
    EXPECT_FALSE(heavy2.outcome);
    EXPECT_FALSE(light2.outcome);
    third1.slot.reset();
    settle();
    EXPECT_EQ(light2.outcome, Outcome::Started);
    EXPECT_FALSE(heavy2.outcome);

    Call &heavy3 = admit(heavy);
    Call &heavy4 = admit(heavy);  // past its queue of two
    EXPECT_EQ(heavy4.outcome, Outcome::Refused);
    heavy3.client->markGone();
    settle();
    EXPECT_EQ(heavy3.outcome, Outcome::ClientGone);
    EXPECT_EQ(calls.waiting(provider, heavy), 1);

    third2.slot.reset();
    settle();
    EXPECT_EQ(heavy2.outcome, Outcome::Started);
    Call &heavy5 = admit(heavy);  // at its own cap of two
    light2.slot.reset();
    settle();
    EXPECT_FALSE(heavy5.outcome) << "room in all, but not within its own cap";
    heavy1.slot.reset();
    settle();
    EXPECT_EQ(heavy5.outcome, Outcome::Started);
    EXPECT_EQ(calls.running(provider, heavy), 2);
    EXPECT_EQ(calls.waiting(provider, heavy), 0);
}

// Sixteen places, of which one is kept for owners running no call: seven owners each running their
// two and an eighth its first leave the last place to a ninth's first call, not the eighth's
// second, which goes once a place not kept is free.
TEST_F(ProviderCallsTest, APlaceIsKeptForAnOwnerRunningNoCall) {
    ProviderCalls sixteen{{.perOwner = 2, .waitingPerOwner = 2, .total = 16, .keptForNone = 1}, nullptr, std::chrono::milliseconds(0)};
    std::vector<std::unique_ptr<Call>> running;
    auto admitTo = [&](const Owner &owner) -> Call & {
        running.push_back(std::make_unique<Call>());
        Call *call = running.back().get();
        tasks.push_back(admitInto(sixteen, provider, owner, call->client, call));
        return *call;
    };
    for (int o = 0; o < 7; ++o)
        for (int i = 0; i < 2; ++i) EXPECT_EQ(admitTo(Owner::user(QString::number(o))).outcome, Outcome::Started);
    EXPECT_EQ(admitTo(Owner::user(QStringLiteral("7"))).outcome, Outcome::Started);
    Call &second = admitTo(Owner::user(QStringLiteral("7")));
    EXPECT_FALSE(second.outcome) << "an owner running a call took the place kept";
    EXPECT_EQ(admitTo(Owner::user(QStringLiteral("victim"))).outcome, Outcome::Started);
    // The victim's call holds the place kept now: the eighth's second waits for one more to end.
    running[0]->slot.reset();
    settle();
    EXPECT_FALSE(second.outcome);
    running[1]->slot.reset();
    settle();
    EXPECT_EQ(second.outcome, Outcome::Started);
    sixteen.stop();
}

// A service that stops answers every waiting call at once; an owner's connection pool is let go
// once it has run no call for its idle time.
TEST_F(ProviderCallsTest, StoppingEndsTheWaitsAndIdlePoolsAreLetGo) {
    Call &first = admit(heavy);
    Call &second = admit(heavy);
    Call &next = admit(heavy);
    Call &queued = admit(heavy);
    EXPECT_EQ(calls.networks(), 1);
    first.slot.reset();  // next's turn is decided; it resumes from the event loop
    calls.stop();
    EXPECT_EQ(next.outcome, Outcome::Stopping);
    EXPECT_EQ(queued.outcome, Outcome::Stopping);
    EXPECT_EQ(admit(light).outcome, Outcome::Stopping);
    settle();
    EXPECT_EQ(next.outcome, Outcome::Stopping);
    EXPECT_EQ(calls.networks(), 1) << "a pool was let go while a call of its owner ran";
    second.slot.reset();
    EXPECT_TRUE(test::spinUntil([&] { return calls.networks() == 0; }));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

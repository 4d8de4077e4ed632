#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "scheduler/fair_queue.h"
#include "scheduler/owner_shares.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using namespace std::chrono_literals;

struct Work {
    QString name;
    bool gone = false;
};

/// Takes every item in turn, checking that each is the one `peek` showed (none gone before it).
std::vector<QString> drain(FairQueue<Work> &queue, std::chrono::nanoseconds each = 0ns) {
    std::vector<QString> order;
    for (const Work *shown = queue.peek(); shown; shown = queue.peek()) {
        const QString expected = shown->gone ? QString() : shown->name;
        auto next = queue.pop([](const Work &w) { return w.gone; });
        if (!next) break;
        if (!expected.isEmpty()) {
            EXPECT_EQ(next->item.name, expected) << "peek showed another item than pop gave";
        }
        order.push_back(next->item.name);
        if (each > 0ns) queue.charge(next->owner, each);
    }
    return order;
}

TEST(FairQueue, AnOwnerThatUsedLittleGoesNextHoweverManyAccountsTheOthersHold) {
    FairQueue<Work> queue({.perOwner = 64, .tokenless = 64, .total = 4096});
    // Sixteen accounts have each used the part for a while and keep work queued.
    for (int a = 0; a < 16; ++a) {
        const Owner heavy = Owner::user(QString::number(a));
        queue.charge(heavy, 200ms);
        for (int i = 0; i < 10; ++i) queue.push(heavy, {QStringLiteral("heavy")});
    }
    queue.push(Owner::user(QStringLiteral("victim")), {QStringLiteral("victim")});
    const auto order = drain(queue, 50ms);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), QStringLiteral("victim"));
}

TEST(FairQueue, OwnersOfEqualUseTakeTurnsAndEachKeepsItsOrder) {
    FairQueue<Work> queue({});
    const Owner a = Owner::user(QStringLiteral("a")), b = Owner::user(QStringLiteral("b"));
    for (const char *n : {"a1", "a2", "a3"}) queue.push(a, {QString::fromLatin1(n)});
    for (const char *n : {"b1", "b2"}) queue.push(b, {QString::fromLatin1(n)});
    // Charged alike, they alternate; each owner's own work keeps the order it came in.
    EXPECT_EQ(drain(queue, 1ms), (std::vector<QString>{"a1", "b1", "a2", "b2", "a3"}));
}

TEST(FairQueue, AnOwnerWithWorkRunningGoesBehindOneThatHasUsedNothing) {
    FairQueue<Work> queue({});
    const Owner crowd = Owner::user(QStringLiteral("crowd")), victim = Owner::user(QStringLiteral("victim"));
    queue.push(crowd, {QStringLiteral("crowd 1")});
    queue.push(crowd, {QStringLiteral("crowd 2")});
    EXPECT_EQ(queue.pop()->item.name, QStringLiteral("crowd 1"));  // still running: nothing charged when it ends
    queue.push(victim, {QStringLiteral("victim")});
    EXPECT_EQ(queue.pop()->item.name, QStringLiteral("victim"));
}

TEST(FairQueue, TimeNotCountDecidesTheTurns) {
    FairQueue<Work> queue({});
    const Owner slow = Owner::user(QStringLiteral("slow")), quick = Owner::user(QStringLiteral("quick"));
    for (int i = 0; i < 4; ++i) queue.push(slow, {QStringLiteral("slow")});
    for (int i = 0; i < 8; ++i) queue.push(quick, {QStringLiteral("quick")});
    std::vector<QString> order;
    while (auto next = queue.pop()) {
        order.push_back(next->item.name);
        queue.charge(next->owner, next->owner == slow ? 40ms : 5ms);
    }
    // One slow request costs eight quick ones: after the slow owner's first, the quick owner's
    // whole queue goes before its second.
    ASSERT_EQ(order.size(), 12u);
    EXPECT_EQ(order[0], QStringLiteral("slow"));
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(order[i], QStringLiteral("quick")) << i;
}

TEST(FairQueue, CallersWithoutATokenAreOneGroupAgainstAUser) {
    FairQueue<Work> queue({});
    for (int i = 0; i < 20; ++i) queue.push(Owner::address(QStringLiteral("127.0.0.%1").arg(i)), {QStringLiteral("anon")});
    queue.push(Owner::user(QStringLiteral("u")), {QStringLiteral("user")});
    queue.push(Owner::user(QStringLiteral("u")), {QStringLiteral("user")});
    const auto order = drain(queue, 1ms);
    // Twenty addresses are one group: the user's two go within the first four, not after twenty.
    const auto second = std::find(std::find(order.begin(), order.end(), QStringLiteral("user")) + 1, order.end(), QStringLiteral("user"));
    EXPECT_LT(second - order.begin(), 4);
}

TEST(FairQueue, CapsRefuseAtOnceAndAFullQueueTakesFromTheOwnerHoldingMost) {
    FairQueue<Work> queue({.perOwner = 3, .tokenless = 2, .total = 5});
    const Owner a = Owner::user(QStringLiteral("a")), b = Owner::user(QStringLiteral("b"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.push(a, {QStringLiteral("a%1").arg(i)}).refusal, FairQueue<Work>::Refusal::None);
    const auto fourth = queue.push(a, {QStringLiteral("a3")});
    EXPECT_EQ(fourth.refusal, FairQueue<Work>::Refusal::OwnerFull);
    ASSERT_TRUE(fourth.refused);
    EXPECT_EQ(fourth.refused->name, QStringLiteral("a3"));

    EXPECT_EQ(queue.push(Owner::address("x"), {QStringLiteral("x")}).refusal, FairQueue<Work>::Refusal::None);
    EXPECT_EQ(queue.push(Owner::address("y"), {QStringLiteral("y")}).refusal, FairQueue<Work>::Refusal::None);
    EXPECT_EQ(queue.push(Owner::address("z"), {QStringLiteral("z")}).refusal, FairQueue<Work>::Refusal::TokenlessFull);

    // Full (5): b holds nothing, so a (holding the most) gives up its newest.
    const auto made = queue.push(b, {QStringLiteral("b0")});
    EXPECT_EQ(made.refusal, FairQueue<Work>::Refusal::None);
    ASSERT_TRUE(made.refused);
    EXPECT_EQ(made.refused->name, QStringLiteral("a2"));
    EXPECT_EQ(*made.refusedOwner, a);
    EXPECT_EQ(queue.size(), 5u);
}

TEST(FairQueue, WorkOfAGoneClientIsDroppedBeforeItRuns) {
    FairQueue<Work> queue({});
    const Owner a = Owner::user(QStringLiteral("a"));
    queue.push(a, {QStringLiteral("kept")});
    queue.push(a, {QStringLiteral("dropped"), true});
    queue.push(Owner::user(QStringLiteral("b")), {QStringLiteral("dropped too"), true});
    EXPECT_EQ(drain(queue), (std::vector<QString>{"kept"}));
    EXPECT_TRUE(queue.empty());
    queue.push(a, {QStringLiteral("x"), true});
    queue.push(a, {QStringLiteral("y")});
    EXPECT_EQ(queue.dropGone([](const Work &w) { return w.gone; }), 1u);
    EXPECT_EQ(queue.size(), 1u);
}

TEST(FairQueue, AnOwnerHeldBackKeepsItsPlace) {
    FairQueue<Work> queue({});
    const Owner a = Owner::user(QStringLiteral("a")), b = Owner::user(QStringLiteral("b"));
    queue.push(a, {QStringLiteral("a1")});
    queue.push(a, {QStringLiteral("a2")});
    queue.push(b, {QStringLiteral("b1")});
    // a is at its cap of the part: b is served, and a's work goes first once a may run again.
    const auto notA = [&a](const Owner &owner) { return !(owner == a); };
    EXPECT_EQ(queue.pop({}, notA)->item.name, QStringLiteral("b1"));
    EXPECT_FALSE(queue.pop({}, notA));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(drain(queue), (std::vector<QString>{"a1", "a2"}));
}

TEST(OwnerShares, AnOwnerBelowItsShareIsNeverRefusedAndTheOneHoldingMostGivesUp) {
    OwnerShares shares({.total = 10, .perOwner = 8, .tokenless = 4});
    const Owner heavy = Owner::user(QStringLiteral("heavy")), light = Owner::user(QStringLiteral("light"));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(shares.take(heavy));
    EXPECT_EQ(shares.take(heavy).refusal, OwnerShares::Refusal::OwnerCap);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(shares.take(light));
    // Full: light (2 of a share of 5) is told to make room from heavy; heavy itself is refused.
    const auto asked = shares.take(light);
    ASSERT_FALSE(asked);
    ASSERT_TRUE(asked.makeRoomFrom);
    EXPECT_EQ(*asked.makeRoomFrom, heavy);
    shares.give(heavy);
    EXPECT_TRUE(shares.take(light, 1, true));
    const auto refused = shares.take(heavy);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(refused.makeRoomFrom);
    EXPECT_EQ(shares.heldInAll(), 10);
}

// Room that cannot be given back at once (bodies being received) is taken regardless by owners
// below their shares only as far as `pastTotal`: a crowd of such owners takes no more.
TEST(OwnerShares, TakesRegardlessPassTheTotalByAtMostItsBoundTogether) {
    OwnerShares shares({.total = 100, .perOwner = 60, .tokenless = 100, .pastTotal = 30});
    ASSERT_TRUE(shares.take(Owner::user(QStringLiteral("heavy")), 60));
    ASSERT_TRUE(shares.take(Owner::user(QStringLiteral("other")), 40));
    int granted = 0;
    for (int i = 0; i < 10; ++i) {
        const Owner light = Owner::user(QStringLiteral("light-%1").arg(i));
        const auto asked = shares.take(light, 20);
        ASSERT_TRUE(asked.makeRoomFrom) << i;
        if (shares.take(light, 20, true)) ++granted;
    }
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(shares.heldInAll(), 120);
    shares.give(Owner::user(QStringLiteral("heavy")), 60);
    EXPECT_TRUE(shares.take(Owner::user(QStringLiteral("light-9")), 20, true)) << "room given back is taken again";
}

TEST(OwnerShares, CallersWithoutATokenShareTheirGroupsRoomAndMoveToAUser) {
    OwnerShares shares({.total = 100, .perOwner = 50, .tokenless = 4});
    const Owner crowd = Owner::address(QStringLiteral("127.0.0.2")), other = Owner::address(QStringLiteral("127.0.0.3"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(shares.take(crowd));
    const auto asked = shares.take(other);
    ASSERT_TRUE(asked.makeRoomFrom);
    EXPECT_EQ(*asked.makeRoomFrom, crowd);
    // A connection that shows a user's token leaves the group's room.
    ASSERT_TRUE(shares.move(crowd, Owner::user(QStringLiteral("u"))));
    EXPECT_EQ(shares.heldWithoutToken(), 3);
    EXPECT_TRUE(shares.take(other));
    EXPECT_EQ(shares.heldInAll(), 5);
}

TEST(OwnerShares, AnOwnerWithACapOfItsOwnIsHeldToItAndZeroMeansNone) {
    OwnerShares shares({.total = 100, .perOwner = 2, .tokenless = 50});
    const Owner room{QStringLiteral("(room)"), false, {}}, open{QStringLiteral("(open)"), false, {}}, user = Owner::user(QStringLiteral("u"));
    shares.setOwnerCap(room, 4);
    shares.setOwnerCap(open, 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(shares.take(room));
    EXPECT_EQ(shares.take(room).refusal, OwnerShares::Refusal::OwnerCap);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(shares.take(open));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(shares.move(open, user));
    EXPECT_EQ(shares.move(open, user).refusal, OwnerShares::Refusal::OwnerCap);
    EXPECT_EQ(shares.held(open), 8);
}

// New accounts are free to make, so they hold a part as one owner: capped together at one
// owner's cap, counted as one holder in the shares, and, holding the most, the one that gives room
// up to an older account below its share (which, holding the most alone, a crowd of them would
// otherwise take from).
TEST(OwnerShares, NewAccountsHoldAPartAsOneOwner) {
    OwnerShares shares({.total = 12, .perOwner = 8, .tokenless = 12});
    const Owner older = Owner::user(QStringLiteral("older"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shares.take(older));
    std::vector<Owner> crowd;
    for (int i = 0; i < 8; ++i) crowd.push_back(Owner::user(QStringLiteral("new-%1").arg(i), true));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(shares.take(crowd[size_t(i)])) << i;
    const Owner late = Owner::user(QStringLiteral("new-late"), true);
    EXPECT_EQ(shares.take(late).refusal, OwnerShares::Refusal::OwnerCap) << "the new accounts passed one owner's cap together";
    EXPECT_EQ(shares.held(late), 8);
    EXPECT_EQ(shares.held(older), 3);

    const Owner another = Owner::user(QStringLiteral("another"));
    ASSERT_TRUE(shares.take(another));
    // Full (12): an older account below its share (12 / 3 holders) is told to take room from the
    // new accounts, never from the older one holding three, which keeps all of them.
    const auto asked = shares.take(another);
    ASSERT_TRUE(asked.makeRoomFrom);
    EXPECT_TRUE(asked.makeRoomFrom->young());
    EXPECT_EQ(shares.holdingMost()->holder(), Owner::youngGroup());
    shares.give(crowd[0]);
    ASSERT_TRUE(shares.take(another, 1, true));
    // The new accounts, at 7 of a share of 4, are refused, however little one of them holds.
    EXPECT_EQ(shares.take(Owner::user(QStringLiteral("new-9"), true)).refusal, OwnerShares::Refusal::Full);
    EXPECT_EQ(shares.heldInAll(), 12);
}

// Room kept for small takes past the total: large ones fill the part to its total and pass it
// only by their bound; small ones still find the kept room, and pass that by the same bound.
TEST(OwnerShares, LargeTakesLeaveTheRoomKeptForSmallOnes) {
    OwnerShares shares({.total = 100, .perOwner = 100, .tokenless = 100, .pastTotal = 10, .keptForSmall = 20, .smallAt = 2});
    // As a body's bytes are taken: below its share, regardless once room is being made.
    const auto take = [&](const QString &name, qint64 amount) {
        auto taken = shares.take(Owner::user(name), amount);
        if (!taken && taken.makeRoomFrom) taken = shares.take(Owner::user(name), amount, true);
        return bool(taken);
    };
    int large = 0;
    for (int i = 0; i < 20; ++i) large += take(QStringLiteral("large-%1").arg(i), 10);
    EXPECT_EQ(large, 11) << "ten within the total, one past it";
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(take(QStringLiteral("small-%1").arg(i), 2)) << i;
    EXPECT_FALSE(take(QStringLiteral("small-late"), 2)) << "small takes passed the kept room by more than their bound";
    EXPECT_EQ(shares.heldInAll(), 130);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

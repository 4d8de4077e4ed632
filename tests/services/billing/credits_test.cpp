// Credit displays, ledger rows, paging and the live balance against the real local backend.
#include <gtest/gtest.h>

#include "services/billing/credits.h"
#include "services/supabase/realtime_client.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// A balance is low from 1 to 499 credits. Zero and negative balances are not low, and 500 is the
// first amount above the range. The thousands separator also has to survive a minus sign: -1234
// gives "-1,234".
TEST(Credits, FormattedAndLowBalances) {
    const struct { qint64 n; QString text; bool low; } cases[] = {
        {0, "0", false}, {1, "1", true}, {499, "499", true}, {500, "500", false}, {999, "999", false},
        {1000, "1,000", false}, {1234567, "1,234,567", false}, {-1234, "-1,234", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CreditBalance{c.n}.formatted(), c.text);
        EXPECT_EQ(CreditBalance{c.n}.isLow(), c.low) << c.n;
    }
    EXPECT_EQ(CreditBalance::fromRow(Json::object()).credits, 0);
    // Fractions are cut off, not rounded: 12.9 gives 12. A row without the column counts as 0.
    EXPECT_EQ(CreditBalance::fromRow(Json{{"credits", 12.9}}).credits, 12);
}

TEST(Credits, LedgerRowsWithMissingOrBrokenColumns) {
    // Lenient columns fall back instead of failing: the id 7.8 is cut to 7, a null type reads as
    // "usage", an unparsable date becomes the epoch, and an absent token count stays unset.
    const LedgerEntry entry = LedgerEntry::fromRow(Json{{"id", 7.8}, {"type", nullptr}, {"created_at", "not a date"}, {"session_id", nullptr}});
    EXPECT_EQ(entry.id, 7);
    EXPECT_EQ(entry.type, QStringLiteral("usage"));
    EXPECT_EQ(entry.createdAt.toSecsSinceEpoch(), 0);
    EXPECT_EQ(entry.tokensIn, std::nullopt);
    // A null session id is accepted above, but a number in that column throws, so a wrong type is
    // not silently dropped.
    EXPECT_ANY_THROW(LedgerEntry::fromRow(Json{{"session_id", 5}}));
}

#ifdef TL_TEST_HAS_BACKEND
class CreditsBackendTest : public test::ModelBackendFixture {};

TEST_F(CreditsBackendTest, LedgerPagesNewestFirstAndBalanceFollowsTheRow) {
    auto user = newUser();
    const QString userId = *user->currentUserId();
    auto service = serviceClient();
    Json rows = Json::array();
    // Ids 1001 to 1060 make ten rows more than the 50 that one fetch returns, so the second page
    // is short.
    for (int i = 1; i <= 60; ++i)
        rows.push_back(Json{{"id", 1000 + i}, {"user_id", toStd(userId)}, {"type", "usage"}, {"amount", -i}, {"credits_after", 100 - i}});
    // Rows go in through the service client, because the user's own client may not write to these
    // tables.
    runTask(service->from("billing_ledger").insert(rows).execute());

    BillingLedgerRepository ledger(user.get());
    const auto first = runTask(ledger.fetch(userId));
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.front().id, 1060);
    // The last id of a page is the exclusive cursor for the next one: page one ends at 1011, so
    // page two runs from 1010 down to 1001.
    const auto second = runTask(ledger.fetch(userId, first.back().id));
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(second.front().id, 1010);
    EXPECT_EQ(second.back().id, 1001);
    // Users cannot write balances or ledger entries.
    EXPECT_ANY_THROW(runTask(user->from("user_balances").insert(Json{{"user_id", toStd(userId)}, {"credits", 1e9}}).execute()));

    {
        // A new user has no balance row yet: that is a balance of 0, not one that never loads.
        BalanceStream fresh(user.get(), user->realtime(), userId);
        ASSERT_TRUE(test::spinUntil([&] { return fresh.value().has_value(); }, 5000));
        EXPECT_EQ(fresh.value()->credits, 0);
        EXPECT_EQ(fresh.error(), std::nullopt);
    }
    runTask(service->from("user_balances").insert(Json{{"user_id", toStd(userId)}, {"credits", 800}}).execute());
    {
        BalanceStream stream(user.get(), user->realtime(), userId);
        ASSERT_TRUE(test::spinUntil([&] { return stream.value().has_value(); }, 5000));
        EXPECT_EQ(stream.value()->credits, 800);
        // A change reaches the stream live (or at the latest by the next seed).
        stream.setPollIntervalMs(300);
        runTask(service->from("user_balances").update(Json{{"credits", 120}}).eq("user_id", toStd(userId)).execute());
        // The value is tested for presence before it is read, as the predicate runs repeatedly
        // while the stream updates. 120 also lies in the low range, which the next check uses.
        ASSERT_TRUE(test::spinUntil([&] { return stream.value() && stream.value()->credits == 120; }, 5000));
        EXPECT_TRUE(stream.value()->isLow());
        EXPECT_TRUE(stream.isActive());
    }
    // Signed out: one none, no channel, no timer.
    BalanceStream signedOut(user.get(), user->realtime(), std::nullopt);
    EXPECT_FALSE(signedOut.value().has_value());
    EXPECT_FALSE(signedOut.isActive());
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID

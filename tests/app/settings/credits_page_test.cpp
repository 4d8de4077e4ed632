// The credit views: balance status lines and colours, ledger row texts, and the ledger's paging
// at 50 rows against the real local backend.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "app/settings/credit_display.h"
#include "app/settings/credits_card.h"
#include "app/state/preference_stores.h"
#include "app/settings/credits_page.h"
#include "app/settings/settings_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::spinUntil;

namespace {

// Credit texts are checked with tables of balances and ledger entries, the card model without a
// backend, and the ledger page with rows seeded into a real one. Paging works with a cursor: each
// loadMore continues below the oldest row shown, and a page shorter than 50 rows ends the list.
// Both loadMore and refresh return before their rows arrive, so the tests wait for the page's
// state before they look at the rows. The stored switch for the top bar is shared by the whole
// process and is reset around its test.
TEST(CreditDisplay, StatusAndLinesByBalance) {
    // The rows sit on the boundaries: no balance is "none", 0 and below is "empty", 1 to 499 is
    // "low" and 500 upwards is "ok". The card warns of a low balance while the summary stays
    // blank.
    const struct {
        std::optional<qint64> credits;
        QString status, amount, card, summary;
    } cases[] = {
        {std::nullopt, "none", "—", "加载中…", "加载中…"},
        {-20, "empty", "-20 积分", "积分已用完，内置模型暂停使用", "积分已用完，内置模型暂时无法使用"},
        {0, "empty", "0 积分", "积分已用完，内置模型暂停使用", "积分已用完，内置模型暂时无法使用"},
        {1, "low", "1 积分", "积分即将用完", ""},
        {499, "low", "499 积分", "积分即将用完", ""},
        {500, "ok", "500 积分", "", ""},
        {1234567, "ok", "1,234,567 积分", "", ""},
    };
    for (const auto &c : cases) {
        // The trace needs a number, so a missing balance is shown as -999999, which is not a
        // balance in the table.
        SCOPED_TRACE(c.credits ? *c.credits : -999999);
        const std::optional<CreditBalance> b = c.credits ? std::optional<CreditBalance>(CreditBalance{*c.credits}) : std::nullopt;
        EXPECT_EQ(creditStatus(b), c.status);
        EXPECT_EQ(creditsAmountText(b), c.amount);
        EXPECT_EQ(creditsCardSubtitle(b), c.card);
        EXPECT_EQ(creditsSummarySubtitle(b), c.summary);
    }
}

TEST(CreditDisplay, LedgerRowTitlesAndDetailLines) {
    // Built without a time zone, so it is local time and the detail line reads 05:06 on any
    // machine.
    const QDateTime at(QDate(2026, 3, 4), QTime(5, 6));
    LedgerEntry usage;
    usage.type = "usage";
    usage.amount = -12;
    usage.creditsAfter = 5000;
    usage.createdAt = at;
    usage.modelId = "claude-x";
    usage.tokensIn = 1200;
    usage.tokensOut = 34;
    // The copy keeps the model and token counts of the usage entry. The expected top-up line has
    // neither, which shows that a top-up leaves them out even when they are set.
    LedgerEntry topup = usage;
    topup.type = "topup";
    topup.amount = 10000;
    topup.meta = Json{{"currency", "CNY"}, {"amount_paid", 99}};
    // The amount stays at its default, which the table expects as "+0": zero takes the plus sign.
    LedgerEntry bare;
    bare.type = "usage";
    bare.createdAt = at;
    bare.creditsAfter = 1234567;
    LedgerEntry refund = bare;
    refund.type = "refund";
    refund.amount = 7;
    LedgerEntry adjustment = bare;
    adjustment.type = "adjustment";
    adjustment.amount = -3000;

    // The token figure is the sum of both directions, 1200 in plus 34 out, and has no thousands
    // separator, while balances and amounts do. The payment text is put together from the meta
    // keys, "CNY" and 99 giving "CNY 99".
    const struct {
        const char *name;
        LedgerEntry entry;
        QString title, detail, amount;
    } cases[] = {
        {"usage with a model and tokens", usage, "claude-x", "2026-03-04 05:06 · claude-x · 1234 tokens · 余额 5,000", "-12"},
        {"top-up paid in a currency", topup, "充值", "2026-03-04 05:06 · CNY 99 · 余额 5,000", "+10,000"},
        {"usage without a model or tokens", bare, "模型用量", "2026-03-04 05:06 · 余额 1,234,567", "+0"},
        {"refund", refund, "退款", "2026-03-04 05:06 · 余额 1,234,567", "+7"},
        {"adjustment", adjustment, "调整", "2026-03-04 05:06 · 余额 1,234,567", "-3,000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ledgerRowTitle(c.entry), c.title);
        EXPECT_EQ(ledgerRowDetail(c.entry), c.detail);
        EXPECT_EQ(ledgerRowAmount(c.entry), c.amount);
    }
}

TEST(CreditDisplay, LedgerTimesShowInLocalTime) {
    // A row stamped in UTC is shown at the reader's local clock time.
    const LedgerEntry e = LedgerEntry::fromRow(Json{{"id", 1}, {"created_at", "2026-03-04T05:06:00Z"}});
    const QDateTime utc(QDate(2026, 3, 4), QTime(5, 6), Qt::UTC);
    // The expected text goes through toLocalTime as well, so the test holds in any time zone; at
    // UTC+8 both sides read 13:06.
    EXPECT_EQ(ledgerTimeText(e.createdAt), utc.toLocalTime().toString("yyyy-MM-dd HH:mm"));
}

TEST(CreditsCard, SignedOutShowsLoadingAndTheSwitchStoresThePreference) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);  // no backend: no balance stream
    ShowTopBarCreditsStore::resetForTesting();
    InterfacePreferences preferences;
    // The context only holds a pointer. The card is declared later than the preferences and is
    // therefore destroyed before them.
    env.context->preferences = &preferences;
    CreditsCardModel card(env.context.get());
    EXPECT_EQ(card.status(), QStringLiteral("none"));
    EXPECT_EQ(card.amountText(), QStringLiteral("—"));
    EXPECT_EQ(card.subtitle(), QStringLiteral("加载中…"));
    EXPECT_FALSE(card.showTopBarCredits());
    card.setShowTopBarCredits(true);
    // Storing the switch takes a turn of the event loop. After it the preferences, the shared
    // store and the card must all agree.
    ASSERT_TRUE(spinUntil([&] { return preferences.showTopBarCredits(); }));
    EXPECT_TRUE(ShowTopBarCreditsStore::value());
    EXPECT_TRUE(card.showTopBarCredits());
    ShowTopBarCreditsStore::resetForTesting();
}

#ifdef TL_TEST_HAS_BACKEND
class CreditsPagingTest : public test::ModelBackendFixture {
protected:
    /// `count` ledger rows of the user with ids from `firstId` up.
    void seedLedger(const QString &userId, qint64 firstId, int count) {
        // Ids go up while balances go down by one: seedLedger(uid, 1, 149) writes ids 1 to 149
        // with balances 1000 to 852.
        Json rows = Json::array();
        for (int i = 0; i < count; ++i)
            rows.push_back(Json{{"id", firstId + i}, {"user_id", toStd(userId)}, {"type", "usage"}, {"amount", -1},
                                {"credits_after", 1000 - i}, {"model_id", "m"}});
        // The rows are written by the service client and not by the user. A count of 0 sends no
        // insert, which gives the empty ledger case.
        if (count > 0) test::runTask(serviceClient()->from("billing_ledger").insert(rows).execute());
    }
    // Returns once the first page has left "loading", which a failed load would do too, so callers
    // still check for "loaded". The page uses env's context, so env must outlive the returned
    // page.
    std::unique_ptr<CreditsSettingsPageModel> openPage(test::SettingsPagesEnv &env, BackendClient *user) {
        env.start({}, std::nullopt, user, *user->currentUserId());
        auto page = std::make_unique<CreditsSettingsPageModel>(env.context.get());
        EXPECT_TRUE(spinUntil([&] { return page->firstPageState() != QStringLiteral("loading"); }, 10000));
        return page;
    }
    static void waitPage(CreditsSettingsPageModel &page, int count) {
        QSignalSpy spy(&page, &CreditsSettingsPageModel::pageFinished);
        ASSERT_TRUE(spinUntil([&] { return spy.count() >= count; }, 10000));
    }
};

TEST_F(CreditsPagingTest, FiftyRowsPagesWithACursorUntilAShortPage) {
    auto user = newUser();
    const QString uid = *user->currentUserId();
    seedLedger(uid, 1, 149);  // pages of 50, 50, 49
    test::SettingsPagesEnv env;
    auto page = openPage(env, user.get());
    ASSERT_EQ(page->firstPageState(), QStringLiteral("loaded"));
    EXPECT_EQ(page->rowCount(), 50);
    EXPECT_TRUE(page->moreAvailable());
    EXPECT_EQ(page->rows()->entries().front().id, 149);  // newest first

    // A row added meanwhile does not shift the older pages.
    seedLedger(uid, 500, 1);
    // Comparing with the count so far keeps the check independent of how many fetches the opening
    // took.
    const int fetchesBefore = page->fetchCount();
    page->loadMore();
    page->loadMore();  // a second press while the first runs fetches nothing
    EXPECT_TRUE(page->loadingMore());
    EXPECT_EQ(page->fetchCount(), fetchesBefore + 1);
    ASSERT_TRUE(spinUntil([&] { return !page->loadingMore(); }, 10000));
    EXPECT_EQ(page->rowCount(), 100);
    // Index 50 is the first row of the second page. The first page held 149 to 100, so the cursor
    // continues at 99; skipping 50 rows instead would show 100 twice, because the new row 500 has
    // pushed the others down by one.
    EXPECT_EQ(page->rows()->entries()[50].id, 99);
    EXPECT_TRUE(page->moreAvailable());  // a further page of exactly 50 keeps the button

    page->loadMore();
    ASSERT_TRUE(spinUntil([&] { return !page->loadingMore(); }, 10000));
    // Row 500 is still missing from the count: it is newer than the first page, and older pages
    // never reach it.
    EXPECT_EQ(page->rowCount(), 149);
    EXPECT_EQ(page->rows()->entries().back().id, 1);
    EXPECT_FALSE(page->moreAvailable());  // 49 came back: the end
    page->loadMore();
    EXPECT_FALSE(page->loadingMore());

    // The refresh starts over from the newest row.
    page->refresh();
    // The state alone could still be "loaded" from the earlier load, so the row count is what
    // tells the new list from the old 149 rows.
    ASSERT_TRUE(spinUntil([&] { return page->firstPageState() == QStringLiteral("loaded") && page->rowCount() == 50; }, 10000));
    EXPECT_EQ(page->rows()->entries().front().id, 500);
    EXPECT_TRUE(page->moreAvailable());
    // In Fatal mode a breach of the item model rules ends the run at once.
    QAbstractItemModelTester tester(page->rows(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(page->rows()->data(page->rows()->index(0), LedgerListModel::TitleRole).toString(), QStringLiteral("m"));
}

TEST_F(CreditsPagingTest, FirstPageSizesDecideTheButton) {
    // 49 and 50 lie on both sides of the page size. With exactly 50 rows the button stays although
    // nothing is left, since a full page counts as a sign that more may follow.
    const struct { int rows; bool more; } cases[] = {{0, false}, {49, false}, {50, true}};
    qint64 nextId = 10000;  // ledger ids are unique across users
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows);
        auto user = newUser();
        seedLedger(*user->currentUserId(), nextId, c.rows);
        // Steps of 100 leave room for the largest case of 50 rows: the users start at 10000, 10100
        // and 10200.
        nextId += 100;
        test::SettingsPagesEnv env;
        auto page = openPage(env, user.get());
        EXPECT_EQ(page->firstPageState(), QStringLiteral("loaded"));
        EXPECT_EQ(page->rowCount(), c.rows);
        EXPECT_EQ(page->moreAvailable(), c.more);
    }
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID

#include "utils/token_budget.h"

#include <gtest/gtest.h>

#include <limits>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(TokenBudgetGrammar, ParsesMarkersAtStartEndAndInWords) {
    const struct {
        QString text;
        std::optional<qint64> budget;
    } cases[] = {
        {"+500K fix the parser", 500000},               // unit is case-insensitive
        {"  \t+500k fix it", 500000},                   // leading white space
        {"+1.5k", 1500},
        {"+0.0005k", 1},                                // 0.5 rounds away from zero
        {"+2b", 2000000000},
        {"refactor the module +2m", 2000000},
        {"refactor the module\t+1.5m.  ", 1500000},     // trailing punctuation and blanks
        {"refactor the module+2m", std::nullopt},       // "+" right after a letter is no end marker
        {"please use 3 m tokens for this", 3000000},    // blank between number and unit
        {"Spend 2M token here", 2000000},
        {"use 2m tokensx", std::nullopt},               // needs a word boundary after "token(s)"
        {"reuse 2m tokens", std::nullopt},              // ... and before "use"
        {"+500kb", std::nullopt},                       // the unit must end a word
        {"+.5k", std::nullopt},                         // not a valid decimal
        {"+1.k", std::nullopt},
        {"+5x", std::nullopt},
        {"no budget here", std::nullopt},
        {"", std::nullopt},
        {"+1k then use 5k tokens and +3m", 1000},       // the start marker decides first
        {"use 5k tokens, finish with +3m", 3000000},    // then the end marker
        {"+99999999999999999999b", std::numeric_limits<qint64>::max()},  // saturates, never wraps
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(parseTokenBudget(c.text), c.budget);
    }
}

TEST(TokenBudgetGrammar, FindsMarkerPositionsInUtf16Units) {
    using P = TokenBudgetPosition;
    const struct {
        QString text;
        std::vector<P> positions;
    } cases[] = {
        {"+500k", {{0, 5}}},
        // The end pattern matches the same "+" too; the start record covers it.
        {" +500k", {{1, 6}}},
        {"do it +2m.", {{6, 10}}},
        {"+1k fix it +2k", {{0, 3}, {11, 14}}},  // both ends, each its own record
        {"+1k and use 2k tokens then +3m", {{0, 3}, {8, 21}, {27, 30}}},
        {"use 1k tokens, spend 2k tokens", {{0, 13}, {15, 30}}},
        // A surrogate pair counts as two units.
        {QString::fromUtf8("\xF0\x9F\x98\x80 +5k"), {{3, 6}}},
        {"nothing", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto found = findTokenBudgetPositions(c.text);
        ASSERT_EQ(found.size(), c.positions.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].start, c.positions[i].start) << "record " << i;
            EXPECT_EQ(found[i].end, c.positions[i].end) << "record " << i;
        }
    }
}

TEST(TokenBudgetMessage, FormatsNumbersWithCommasAndIsRecognised) {
    const QString message = getBudgetContinuationMessage(42, 42000, 100000);
    EXPECT_EQ(message, QString::fromUtf8("Stopped at 42% of token target (42,000 / 100,000). Keep working \xE2\x80\x94 do not "
                                         "summarize."));
    EXPECT_EQ(getBudgetContinuationMessage(0, 999, 1234567),
              QString::fromUtf8("Stopped at 0% of token target (999 / 1,234,567). Keep working \xE2\x80\x94 do not summarize."));

    EXPECT_TRUE(isBudgetContinuationMessage(message));
    EXPECT_TRUE(isBudgetContinuationMessage("\n  Stopped at 7% of token target (anything"));
    EXPECT_FALSE(isBudgetContinuationMessage("stopped at 7% of token target ("));  // case-sensitive
    EXPECT_FALSE(isBudgetContinuationMessage("Note: Stopped at 7% of token target ("));
    EXPECT_FALSE(isBudgetContinuationMessage("Stopped at 7 % of token target ("));
}

TEST(TokenBudgetCheck, NoBudgetStopsQuietlyAndLeavesTheTrackerAlone) {
    for (std::optional<qint64> budget : {std::optional<qint64>(), std::optional<qint64>(0), std::optional<qint64>(-5)}) {
        BudgetTracker tracker = createBudgetTracker();
        const BudgetTracker before = tracker;
        const auto decision = checkTokenBudget(tracker, budget, 10);
        ASSERT_TRUE(std::holds_alternative<TokenBudgetStop>(decision));
        EXPECT_FALSE(std::get<TokenBudgetStop>(decision).completionEvent.has_value());
        EXPECT_EQ(tracker, before);
    }
}

TEST(TokenBudgetCheck, ContinuesBelowNinetyPercentAndStopsAtIt) {
    BudgetTracker tracker = createBudgetTracker();
    EXPECT_TRUE(tracker.startedAt.isValid());

    // The model reached 90 % by itself: stop, nothing to report.
    {
        BudgetTracker fresh = createBudgetTracker();
        const auto decision = checkTokenBudget(fresh, 100000, 90000);
        ASSERT_TRUE(std::holds_alternative<TokenBudgetStop>(decision));
        EXPECT_FALSE(std::get<TokenBudgetStop>(decision).completionEvent.has_value());
        EXPECT_EQ(fresh.continuationCount, 0);
    }

    const auto first = checkTokenBudget(tracker, 100000, 89999);
    ASSERT_TRUE(std::holds_alternative<TokenBudgetContinue>(first));
    const auto &cont = std::get<TokenBudgetContinue>(first);
    EXPECT_EQ(cont.continuationCount, 1);
    EXPECT_EQ(cont.pct, 90);
    EXPECT_EQ(cont.turnTokens, 89999);
    EXPECT_EQ(cont.budget, 100000);
    EXPECT_EQ(cont.nudgeMessage, getBudgetContinuationMessage(90, 89999, 100000));
    EXPECT_EQ(tracker.continuationCount, 1);
    EXPECT_EQ(tracker.lastDeltaTokens, 89999);
    EXPECT_EQ(tracker.lastGlobalTurnTokens, 89999);

    // After a continuation the stop reports how the budget went.
    const auto stop = checkTokenBudget(tracker, 100000, 90000);
    ASSERT_TRUE(std::holds_alternative<TokenBudgetStop>(stop));
    EXPECT_EQ(std::get<TokenBudgetStop>(stop).completionEvent, (TokenBudgetCompletionEvent{1, 90, false}));
    EXPECT_EQ(tracker.continuationCount, 1);  // a stop leaves the tracker as it was
}

TEST(TokenBudgetCheck, StopsOnDiminishingReturnsAfterThreeContinuations) {
    const qint64 budget = 100000;
    // Two small outputs in a row after three nudges: give up below 90 %.
    {
        BudgetTracker tracker = createBudgetTracker();
        for (qint64 t : {1000, 1100, 1200}) ASSERT_TRUE(std::holds_alternative<TokenBudgetContinue>(checkTokenBudget(tracker, budget, t)));
        EXPECT_EQ(tracker.lastDeltaTokens, 100);
        const auto decision = checkTokenBudget(tracker, budget, 1300);
        ASSERT_TRUE(std::holds_alternative<TokenBudgetStop>(decision));
        EXPECT_EQ(std::get<TokenBudgetStop>(decision).completionEvent, (TokenBudgetCompletionEvent{3, 1, true}));
    }
    // A large output for the newest continuation keeps going, even with a small one now.
    {
        BudgetTracker tracker = createBudgetTracker();
        for (qint64 t : {1000, 2000, 3000}) ASSERT_TRUE(std::holds_alternative<TokenBudgetContinue>(checkTokenBudget(tracker, budget, t)));
        const auto decision = checkTokenBudget(tracker, budget, 3100);
        ASSERT_TRUE(std::holds_alternative<TokenBudgetContinue>(decision));
        EXPECT_EQ(std::get<TokenBudgetContinue>(decision).continuationCount, 4);
        EXPECT_EQ(tracker.lastDeltaTokens, 100);
    }
    // Fewer than three continuations never count as diminishing.
    {
        BudgetTracker tracker = createBudgetTracker();
        for (qint64 t : {10, 20}) ASSERT_TRUE(std::holds_alternative<TokenBudgetContinue>(checkTokenBudget(tracker, budget, t)));
        EXPECT_TRUE(std::holds_alternative<TokenBudgetContinue>(checkTokenBudget(tracker, budget, 30)));
    }
}

}  // namespace TL_UNITY_ID

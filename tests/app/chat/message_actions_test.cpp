// The action bars' rules: which user messages may be rewound, and the token-budget and
// elapsed-time texts of a turn's pills.
#include <gtest/gtest.h>

#include "app/chat/cc_message_action_bar.h"
#include "types/message.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The first half builds each message from text alone, so the wrapper tag decides: typed input such
// as a bash-input line can be rewound, while command output, task notices and blank text cannot.
TEST(MessageActions, RewindableMessages) {
    const struct { const char *content; bool rewindable; } cases[] = {
        {"fix the bug", true},
        {"   \n ", false},
        {"<bash-input>ls</bash-input>", true},
        {"<bash-stdout>x</bash-stdout><bash-stderr></bash-stderr>", false},
        {"<local-command-stdout>done</local-command-stdout>", false},
        {"<task-notification>t</task-notification>", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(isRewindableMessage(UserMessage(QString::fromUtf8(c.content))), c.rewindable);
    }
    // From here the text is plain and would pass on its own. One field per message, a meta flag, a
    // tool call id or a summary flag, is enough to refuse it.
    UserMessage meta(QStringLiteral("hi"));
    meta.isMeta = true;
    EXPECT_FALSE(isRewindableMessage(meta));
    UserMessage result(QStringLiteral("ok"));
    result.toolCallId = QStringLiteral("t1");
    EXPECT_FALSE(isRewindableMessage(result));
    UserMessage summary(QStringLiteral("summary"));
    summary.isCompactSummary = true;
    EXPECT_FALSE(isRewindableMessage(summary));
}

// The form depends on the raw count and not on the rounded percentage: 999 of 1,000 rounds to 100%
// yet still reads as below budget.
TEST(MessageActions, BudgetAndElapsedTexts) {
    EXPECT_EQ(formatTokenBudget(12345, 50000, 0), QStringLiteral("12,345 / 50,000 (25%)"));
    EXPECT_EQ(formatTokenBudget(60000, 50000, 2), QStringLiteral("60,000 used (50,000 min) · 2 nudges"));
    EXPECT_EQ(formatTokenBudget(999, 1000, 1), QStringLiteral("999 / 1,000 (100%) · 1 nudge"));
    EXPECT_EQ(formatTokenBudget(1234567, 1000, 0), QStringLiteral("1,234,567 used (1,000 min)"));
    // Rounding happens after the unit is picked, so 9960 ms gives 10.0s and 59600 ms gives 60s.
    // Hours drop the seconds: 3:59:59 stays 3h 59m.
    const struct { qint64 ms; const char *text; } cases[] = {
        {999, "<1s"}, {9960, "10.0s"}, {4200, "4.2s"}, {12300, "12s"}, {59600, "60s"},
        {61000, "1m 01s"}, {3600000, "1h 00m"}, {(3 * 3600 + 59 * 60 + 59) * 1000LL, "3h 59m"},
    };
    for (const auto &c : cases) EXPECT_EQ(formatElapsed(c.ms), QString::fromUtf8(c.text)) << c.ms;
}

}  // namespace

}  // namespace TL_UNITY_ID

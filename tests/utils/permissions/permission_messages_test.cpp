/*
 * Pins the exact wording and default fields used when a tool call is asked about or refused.
 * Titles and descriptions run from tables, one row per input shape. The outcome test builds an ask
 * from a title, a description, a message and a reason, then reads the decision back out of its
 * variant. The rejection test expects one shared guidance text inside both longer messages, so a
 * change to that text reaches them together.
 */
#include <gtest/gtest.h>

#include "utils/permissions/permission_messages.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// A non-empty rendering is appended in brackets; an empty one counts as absent, so no bare "()"
// appears. The raw tool name stands in for an empty user-facing name only when there is no
// rendering: with "mcp__srv__tool", "" and "x" the title is " (x)", leading blank included.
TEST(PermissionMessages, PromptTitle) {
    const struct {
        QString name;
        QString userFacing;
        std::optional<QString> rendering;
        QString title;
    } cases[] = {
        {"Bash", "Bash", "npm test", "Bash (npm test)"},
        {"Read", "Read", "", "Read"},
        {"Read", "Read", std::nullopt, "Read"},
        {"mcp__srv__tool", "", std::nullopt, "mcp__srv__tool"},
        {"mcp__srv__tool", "", "", "mcp__srv__tool"},
        {"mcp__srv__tool", "", "x", " (x)"},
        {"Write", "写入", "/a.txt", "写入 (/a.txt)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(buildPermissionTitle(c.name, c.userFacing, c.rendering), c.title);
    }
}

// The text is trimmed, so "  List files \n" gives "List files" and a blank one gives no value. A
// number, null, a missing key and an array input also give no value rather than an error. The tool
// name must be "Bash" in that exact case.
TEST(PermissionMessages, DescriptionOnlyForBashWithTextualDescription) {
    const struct {
        const char *tool;
        Json input;
        std::optional<QString> description;
    } cases[] = {
        {"Bash", Json{{"command", "ls"}, {"description", "  List files \n"}}, "List files"},
        {"Bash", Json{{"command", "ls"}, {"description", "   "}}, std::nullopt},
        {"Bash", Json{{"command", "ls"}, {"description", 5}}, std::nullopt},
        {"Bash", Json{{"command", "ls"}, {"description", nullptr}}, std::nullopt},
        {"Bash", Json{{"command", "ls"}}, std::nullopt},
        {"Bash", Json::array(), std::nullopt},
        {"PowerShell", Json{{"description", "List files"}}, std::nullopt},
        {"bash", Json{{"description", "List files"}}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(llmDescription(c.tool, c.input), c.description);
    }
}

TEST(PermissionMessages, AskOutcomeDefaults) {
    const PermissionOutcome out = askOutcome("Bash (rm x)", "Remove x", "AI wants to run rm.", "ask rule (user)");
    // Stops the test on a wrong kind, since std::get below throws when the variant holds another
    // alternative.
    ASSERT_TRUE(isAsk(out.decision));
    const auto &ask = std::get<PermissionAskConfirm>(out.decision);
    EXPECT_EQ(ask.title, "Bash (rm x)");
    EXPECT_EQ(ask.toolDescription, "Remove x");
    EXPECT_EQ(ask.message, "AI wants to run rm.");
    EXPECT_EQ(ask.confirmLabel, "确认");
    EXPECT_EQ(ask.cancelLabel, "取消");
    EXPECT_TRUE(ask.destructive);
    EXPECT_TRUE(ask.extraApprovals.isEmpty());
    EXPECT_FALSE(ask.planFilePath);
    EXPECT_EQ(out.reason, "ask rule (user)");
    EXPECT_TRUE(out.classifierApprovable);
    EXPECT_FALSE(out.explanation);

    // The optional fifth argument overrides classifierApprovable, which was true above when left
    // out.
    EXPECT_FALSE(askOutcome("t", std::nullopt, "m", "r", false).classifierApprovable);
    EXPECT_TRUE(isAsk(PermissionAskChoice{}));
    EXPECT_FALSE(isAsk(PermissionAllow{}));
    EXPECT_FALSE(isAsk(PermissionDeny{"no", std::nullopt}));
    EXPECT_TRUE(isDeny(PermissionDeny{"no", PermissionTexts::ruleDenySuggestion()}));

    const PermissionExplanation &neutral = PermissionExplanation::neutral();
    EXPECT_EQ(neutral.level, RiskLevel::low);
    EXPECT_TRUE(neutral.reason.isEmpty());
    EXPECT_FALSE(neutral.suggestion);
    EXPECT_TRUE(neutral.suggestions.isEmpty());
    EXPECT_EQ(riskLevelDebugText(RiskLevel::medium), "RiskLevel.medium");
}

TEST(PermissionMessages, RejectTexts) {
    // Both ends are checked before the text is used in the expectations below; with an empty
    // guidance those could match without it.
    const QString guidance = PermissionTexts::workAroundGuidance();
    ASSERT_TRUE(guidance.startsWith("IMPORTANT: You *may* attempt"));
    ASSERT_TRUE(guidance.endsWith("Let the user decide how to proceed."));

    EXPECT_EQ(dontAskRejectMessage("Write"),
              "Permission to use Write has been denied because the app is running in don't ask mode. " + guidance);
    EXPECT_EQ(autoModeRejectMessage("Deletes files outside the project"),
              "Permission for this action has been denied. Reason: Deletes files outside the project. If you have "
              "other tasks that don't depend on this action, continue working on those. " +
                  guidance +
                  " To allow this type of action in the future, the user can add a permission rule in the app settings.");
    EXPECT_EQ(PermissionTexts::ruleDenySuggestion(), "可在 Settings → 权限规则中编辑或撤销该规则。");
    EXPECT_EQ(PermissionTexts::backgroundAgentDenyMessage(),
              "Permission prompts are disabled for background agents. This tool needs interactive approval and was "
              "auto-denied.");
}

}  // namespace TL_UNITY_ID

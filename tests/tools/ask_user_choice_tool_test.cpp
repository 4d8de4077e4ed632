// The ask-user tool: its check turns well-formed questions into a choice ask and refuses calls
// that carry answers of their own; execution (the host's re-run with the user's answers) hands
// the answers and a summary to the model, and a call without answers fails as malformed.
#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "tools/ask_user_choice_tool.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

TEST(AskUserChoiceTool, TheCheckAsksOnlyForQuestionsItCanShow) {
    AskUserChoiceTool tool;
    const Json twoOptions = Json::array({Json{{"label", "A"}, {"description", "a"}}, Json{{"title", "B"}}});
    const struct Case {
        const char *name;
        Json input;
        int questions;  // -1: allowed
    } cases[] = {
        {"no questions", Json{{"questions", Json::array()}}, -1},
        {"older keys", Json{{"questions", Json::array({Json{{"prompt", "Q?"}, {"choices", twoOptions}, {"multi_select", true}}})}}, 1},
        {"an unlabelled option drops the question", Json{{"questions", Json::array({Json{{"question", "Q?"}, {"options", Json::array({Json{{"label", "A"}}, Json{{"label", ""}}})}}})}}, -1},
        {"questions that are not a list", Json{{"questions", "Q?"}}, -1},
    };
    for (const Case &c : cases) {
        const PermissionDecision decision = tool.checkPermissions(c.input);
        if (c.questions < 0) {
            EXPECT_TRUE(isAllow(decision)) << c.name;
            continue;
        }
        const auto *ask = std::get_if<PermissionAskChoice>(&decision);
        ASSERT_TRUE(ask) << c.name;
        ASSERT_EQ(int(ask->questions.size()), c.questions) << c.name;
        EXPECT_EQ(ask->questions[0].dump(),
                  R"({"question":"Q?","header":"","options":[{"label":"A","description":"a"},{"label":"B","description":""}],"multiSelect":true})");
    }
    // Answers the model wrote itself are refused: only the user's answers, added by the host
    // after the card, count, and the model is not even offered the keys.
    for (const char *key : {"answers", "annotations"}) {
        const Json input{{"questions", Json::array({Json{{"question", "Q?"}, {"options", twoOptions}}})}, {key, Json::object()}};
        EXPECT_TRUE(std::holds_alternative<PermissionDeny>(tool.checkPermissions(input))) << key;
        EXPECT_FALSE(tool.parametersSchema()["properties"].contains(key)) << key;
    }
    EXPECT_TRUE(tool.requiresUserInteraction());
    EXPECT_FALSE(tool.isActive(SessionToolContext{true}));
    EXPECT_EQ(tool.toAutoClassifierInput(Json{{"questions", Json::array({Json{{"question", "One?"}}, Json{{"question", "Two?"}}})}}),
              std::optional<QString>("One? | Two?"));
}

TEST(AskUserChoiceTool, ExecutionHandsTheAnswersToTheModel) {
    AskUserChoiceTool tool;
    const Json questions = Json::array({Json{{"question", "Which?"}, {"ignored", 1}}});
    ToolOutcome outcome = runTask(tool.execute(Json{{"questions", questions},
                                                    {"answers", {{"Which?", "B, C"}, {"Other?", nullptr}}},
                                                    {"annotations", {{"Which?", {{"notes", "fast"}}}}}}));
    const Json data = outcome.data;
    EXPECT_EQ(data["questions"], questions) << "the model's list as sent";
    EXPECT_EQ(data["answers"], (Json{{"Which?", "B, C"}, {"Other?", ""}}));
    EXPECT_EQ(data["annotations"], (Json{{"Which?", {{"notes", "fast"}}}}));
    EXPECT_EQ(data["human_summary"],
              "User answered: \"Which?\" = \"B, C\", \"Other?\" = \"\". Continue with these answers in mind.");
    const std::optional<ToolCardResult> card = tool.buildToolResultCard(data, false);
    ASSERT_TRUE(card && card->lines);
    EXPECT_EQ(card->lines->at(0).text, QStringLiteral("● User answered the questions:"));
    EXPECT_EQ(card->lines->at(1).text, QStringLiteral("· Which? → B, C"));

    EXPECT_EQ(runTask(tool.execute(Json{{"answers", Json::object()}})).data["human_summary"],
              "User dismissed the question without answering.");
    EXPECT_THROW(runTask(tool.execute(Json{{"questions", questions}})), ToolArgumentError);
}

}  // namespace TL_UNITY_ID

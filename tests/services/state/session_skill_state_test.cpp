/*
 * Checks the record of invoked skills, filled either by direct calls or by replaying the messages
 * of a conversation. Both ways, a repeated skill name overwrites the earlier entry and keeps its
 * first position.
 */
#include "services/state/session_skill_state.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(SessionSkillState, LaterInvocationReplacesEarlier) {
    SessionSkillState state;
    state.addSkill("review", "/skills/review", "v1");
    state.addSkill("deploy", "", "d");
    state.addSkill("review", "/skills/review", "v2");
    const auto skills = state.getInvokedSkillsForAgent();
    ASSERT_EQ(skills.size(), 2u);
    // Keys end in a colon and the skill name; no agent is given here, so nothing precedes the
    // colon.
    EXPECT_EQ(skills[0].first, ":review");
    EXPECT_EQ(skills[0].second.content, "v2");
    EXPECT_EQ(skills[1].first, ":deploy");
    EXPECT_TRUE(skills[0].second.invokedAt.isValid());
}

TEST(SessionSkillState, RestoredFromMessages) {
    auto first = std::make_shared<UserMessage>("one");
    first->invokedSkills = std::vector<InvokedSkill>{{"a", "/p/a", "A1"}, {"b", "", "B"}};
    auto assistant = std::make_shared<AssistantMessage>();
    auto second = std::make_shared<UserMessage>("two");
    second->invokedSkills = std::vector<InvokedSkill>{{"a", "/p/a2", "A2"}};
    SessionSkillState state;
    // Messages are applied in list order, so "a" ends with the root and content from "two". The
    // assistant message in between adds nothing.
    SessionSkillState::restoreInvokedSkillsFromMessages({first, assistant, second}, state);
    const auto skills = state.getInvokedSkillsForAgent();
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills[0].second.commandName, "a");
    EXPECT_EQ(skills[0].second.skillRoot, "/p/a2");
    EXPECT_EQ(skills[0].second.content, "A2");
    EXPECT_EQ(skills[1].second.commandName, "b");
}

}  // namespace TL_UNITY_ID

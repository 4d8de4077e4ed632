// Where a line the user sends goes, and the refusal of a conversation another device owns.
#include <gtest/gtest.h>

#include "chat_session/cc_chat_input_router.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// The table crosses the text, the attachments flag and the busy flag, so changing one input shows
// its effect on the route. "hello" is a turn while idle and a queuedPrompt while busy. "!ls" goes
// from bashTurn to queuedBash, even with attachments. An empty text with no attachments goes
// nowhere in either state.
TEST(ChatInputRouter, RoutesInputByItsFormAndWhetherAnythingRuns) {
    const struct {
        const char *text;
        bool attachments;
        bool busy;
        ChatInputRoute route;
    } cases[] = {
        {"", false, false, ChatInputRoute::nothing},
        {"", false, true, ChatInputRoute::nothing},
        {"", true, false, ChatInputRoute::turn},  // a picture alone is a message
        {"hello", false, false, ChatInputRoute::turn},
        {"/compact", false, false, ChatInputRoute::turn},  // slash commands start as turns
        {"!ls", false, false, ChatInputRoute::bashTurn},
        {"hello", false, true, ChatInputRoute::queuedPrompt},
        {"/compact", false, true, ChatInputRoute::queuedPrompt},
        {"!ls", true, true, ChatInputRoute::queuedBash},
        {"say !ls", false, false, ChatInputRoute::turn},  // only a leading "!" is the shell's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.attachments ? " +attachments" : "") + (c.busy ? " busy" : " idle"));
        EXPECT_EQ(routeChatInput(QString::fromUtf8(c.text), c.attachments, c.busy), c.route);
    }
}

TEST(ChatInputRouter, SlashCommandsHaveTheFormOfACommandName) {
    // The name ends at the first space, so arguments after it do not matter.
    EXPECT_TRUE(chatLooksLikeSlashCommand(u"/compact"_qs));
    EXPECT_TRUE(chatLooksLikeSlashCommand(u"/review the diff"_qs));
    // A second slash inside the first word makes it a path, which must reach the conversation as
    // ordinary text.
    EXPECT_FALSE(chatLooksLikeSlashCommand(u"/usr/bin/env"_qs));
    EXPECT_FALSE(chatLooksLikeSlashCommand(u"compact"_qs));
    EXPECT_FALSE(chatLooksLikeSlashCommand(u"/"_qs));
}

TEST(ChatInputRouter, OnlyAConversationAnotherDeviceOwnsIsRefused) {
    // An empty owner is not a foreign one, so a conversation with no recorded device stays
    // editable.
    EXPECT_FALSE(chatForeignConversationRefusal(QString(), u"me"_qs));
    EXPECT_FALSE(chatForeignConversationRefusal(u"me"_qs, u"me"_qs));
    const std::optional<ChatError> refusal = chatForeignConversationRefusal(u"other"_qs, u"me"_qs);
    // ASSERT rather than EXPECT, because the next lines dereference the optional and must not run
    // when it is empty.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text, u"这是其他设备的会话，请先创建分支再编辑"_qs);
    EXPECT_EQ(refusal->kind, u"StateError"_qs);
}

}  // namespace TL_UNITY_ID

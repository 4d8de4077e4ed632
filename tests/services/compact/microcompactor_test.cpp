#include "services/compact/microcompactor.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

MessagePtr call(const QString &id, const QString &tool) {
    ToolUseBlock use;
    use.toolCallId = id;
    use.toolName = tool;
    return std::make_shared<AssistantMessage>(std::vector<ContentBlock>{use});
}

std::shared_ptr<UserMessage> result(const QString &id, const std::optional<QString> &tool, const QString &text) {
    auto message = std::make_shared<UserMessage>(text);
    message->toolCallId = id;
    message->toolName = tool;
    return message;
}

QString contentAt(const MessageList &messages, std::size_t i) { return *messages[i]->content(); }

}  // namespace

TEST(CompactMicrocompact, ClearsOlderResultsOfBulkyToolsAndKeepsTheTwoNewestResults) {
    auto readResult = result("c1", "Read", "long file");
    readResult->isError = true;
    readResult->toolUseResult = Json{{"ok", true}};
    readResult->parentUuid = QStringLiteral("parent");
    const MessageList original = {
        std::make_shared<UserMessage>("please look"),
        call("c1", "Read"), readResult,
        call("c2", "Agent"), result("c2", "Agent", "agent answer"),      // never cleared
        call("c3", "Bash"), result("c3", std::nullopt, "bash output"),   // name only on the call
        call("c4", "Grep"), result("c4", "Grep", "matches"),
        call("c5", "Agent"), result("c5", "Agent", "second agent answer"),
        call("c6", "WebFetch"), result("c6", "WebFetch", "page"),
    };
    MessageList messages = original;
    const Microcompactor microcompactor;
    microcompactor.clearOldToolResults(messages);

    ASSERT_EQ(messages.size(), original.size());
    EXPECT_EQ(contentAt(messages, 2), "[Old tool result content cleared]");
    EXPECT_EQ(contentAt(messages, 4), "agent answer");
    EXPECT_EQ(contentAt(messages, 6), "[Old tool result content cleared]");
    // The two newest results stay whatever tool they belong to, so the third-newest Grep goes.
    EXPECT_EQ(contentAt(messages, 8), "[Old tool result content cleared]");
    EXPECT_EQ(messages[10], original[10]);
    EXPECT_EQ(messages[12], original[12]);

    // A cleared result is a new message at the same place: new uuid, old time, same call, no flags.
    const auto *cleared = messages[2]->as<UserMessage>();
    EXPECT_NE(cleared->uuid, readResult->uuid);
    EXPECT_EQ(cleared->timestamp, readResult->timestamp);
    EXPECT_EQ(cleared->toolCallId, QStringLiteral("c1"));
    EXPECT_EQ(cleared->toolName, QStringLiteral("Read"));
    EXPECT_FALSE(cleared->isError);
    EXPECT_FALSE(cleared->parentUuid);
    EXPECT_FALSE(cleared->toolUseResult);
    EXPECT_EQ(readResult->content, "long file");  // the shared original is untouched

    // Clearing again changes nothing.
    MessageList again = messages;
    microcompactor.clearOldToolResults(again);
    EXPECT_EQ(again, messages);
}

TEST(CompactMicrocompact, TwoOrFewerResultsAreLeftAlone) {
    MessageList messages = {call("c1", "Read"), result("c1", "Read", "a"), call("c2", "Edit"),
                            result("c2", "Edit", "b"), std::make_shared<UserMessage>("next")};
    const MessageList before = messages;
    Microcompactor().clearOldToolResults(messages);
    EXPECT_EQ(messages, before);
}

}  // namespace TL_UNITY_ID

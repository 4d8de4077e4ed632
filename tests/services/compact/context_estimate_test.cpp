#include "services/compact/context_estimate.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

MessagePtr user(const QString &text) { return std::make_shared<UserMessage>(text); }

MessagePtr boundary() { return std::make_shared<SystemMessage>(SystemSubtype::compactBoundary); }

}  // namespace

TEST(ContextEstimateText, OneMessageOfEachKind) {
    auto toolResult = std::make_shared<UserMessage>("file text");
    toolResult->toolCallId = "c1";

    ToolUseBlock read;
    read.toolCallId = "c1";
    read.toolName = "Read";
    read.arguments = Json{{"path", "/a"}};
    ToolUseBlock grep;
    grep.toolCallId = "c2";
    grep.toolName = "Grep";
    auto assistant = std::make_shared<AssistantMessage>(
        std::vector<ContentBlock>{ThinkingBlock{"hmm"}, TextBlock{"Let me look."}, read, grep});

    auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
    note->content = "done";
    auto silent = std::make_shared<SystemMessage>(SystemSubtype::aiTitle);

    auto photos = std::make_shared<UserMessage>("");
    photos->photoRefs = std::vector<ChatImageRef>{{0, "file:///a.png", std::nullopt}, {1, "file:///b.png", std::nullopt}};
    auto noPhotos = std::make_shared<UserMessage>("hi");
    noPhotos->photoRefs = std::vector<ChatImageRef>{};

    ToolUseBlock odd;
    odd.toolCallId = "c3";
    odd.toolName = "Write";
    odd.arguments = Json{{"text", "say \"hi\"\n\x01 函数 \xF0\x9F\x98\x80"}, {"n", 1.5}, {"list", Json::array({1, nullptr, true})}};
    ToolUseBlock broken;
    broken.toolCallId = "c4";
    broken.toolName = "Bash";
    broken.arguments = Json{{"command", std::string("a\xFF" "b")}};
    ToolUseBlock notObject;
    notObject.toolCallId = "c5";
    notObject.toolName = "Read";
    notObject.arguments = Json::array({"x"});
    auto calls = std::make_shared<AssistantMessage>(
        std::vector<ContentBlock>{TextBlock{"a"}, TextBlock{""}, odd, TextBlock{"函数"}, broken, notObject});
    auto manyPhotos = std::make_shared<UserMessage>("twelve");
    manyPhotos->photoRefs = std::vector<ChatImageRef>(12, ChatImageRef{0, "file:///a.png", std::nullopt});

    Attachment planMode = PlanModeAttachment{};
    const struct {
        const char *name;
        MessagePtr message;
        QString expected;
    } cases[] = {
        {"prompt", user("hello"), "user:hello"},
        {"tool result", toolResult, "tool:file text"},
        {"assistant with calls", assistant, R"(assistant:Let me look. tool=Read args={"path":"/a"} tool=Grep args={})"},
        {"system note", note, "assistant:done"},
        {"system without content", silent, "assistant:"},
        {"attachment", std::make_shared<AttachmentMessage>(planMode), "assistant:"},
        {"unknown", std::make_shared<UnknownMessage>(Json{{"type", "future"}, {"content", "x"}}), "assistant:"},
        {"two photos, no text", photos, "user: [2 photo(s)]"},
        {"empty photo list", noPhotos, "user:hi"},
        {"calls with escapes, text that is not UTF-8 and arguments that are no object", calls,
         QStringLiteral(R"(assistant:a函数 tool=Write args={"text":"say \"hi\"\n\u0001 函数 )") + QString::fromUcs4(U"\U0001F600") +
             QStringLiteral(R"(","n":1.5,"list":[1,null,true]} tool=Bash args={"command":"a)") + QChar(0xFFFD) +
             QStringLiteral(R"(b"} tool=Read args={})")},
        {"twelve photos", manyPhotos, "user:twelve [12 photo(s)]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summariseChatMessageForEstimate(*c.message), c.expected);
        // What the estimate counts is measured without the text.
        EXPECT_EQ(summaryLengthForEstimate(*c.message), c.expected.size());
    }
}

TEST(ContextEstimate, UsageCoversEverythingUpToTheNewestResponse) {
    MessageList messages;
    for (int i = 0; i < 45; ++i) messages.push_back(user(QString(395, 'x')));  // "user:" + 395 = 400 → 100
    messages[10] = boundary();
    const UsageSnapshot usage{1000, 200, 30, 4, 9};  // web searches do not count
    // Only indexes 41..44 are estimated from their text.
    EXPECT_EQ(estimateContextTokens(messages, usage, 40), 1234 + 4 * 100);
    // Without a usage record the estimate starts after the boundary.
    EXPECT_EQ(estimateContextTokens(messages, std::nullopt, -1), 34 * 100);
    // A usage record older than the boundary: the boundary start wins.
    EXPECT_EQ(estimateContextTokens(messages, usage, 3), 1234 + 34 * 100);
    EXPECT_EQ(estimateContextTokens({}, std::nullopt, -1), 0);
}

TEST(ContextEstimate, RoundsEachMessageHalfAwayFromZero) {
    // "user:" + n characters, divided by 4 per message.
    const struct {
        int extra;
        qint64 tokens;
    } cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 3}};  // 5/4=1.25, 6/4=1.5, 7/4=1.75, 8/4=2, 9/4=2.25, 10/4=2.5
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        EXPECT_EQ(estimateContextTokens({user(QString(c.extra, 'y'))}, std::nullopt, -1), c.tokens);
    }
    // Two messages of 1.5 round separately: 2 + 2, not round(3).
    EXPECT_EQ(estimateContextTokens({user("a"), user("b")}, std::nullopt, -1), 4);
    // UTF-16 units: "user:" + one emoji (2 units) + "a" = 8 → 2; a CJK character counts once.
    EXPECT_EQ(estimateContextTokens({user(QString::fromUtf8("\xF0\x9F\x98\x80") + "a")}, std::nullopt, -1), 2);
    EXPECT_EQ(estimateContextTokens({user(QString::fromUtf8("\xE4\xBD\xA0"))}, std::nullopt, -1), 2);  // 6/4=1.5
}

TEST(ContextEstimate, AMessagesDigestLengthIsKeptAndACopyMeasuresItsOwn) {
    // "user:" + 40 = 45 characters: 11 tokens, the same every time the conversation is counted.
    const auto first = std::make_shared<UserMessage>(QString(40, 'a'));
    const MessageList conversation{first};
    EXPECT_EQ(estimateContextTokens(conversation, std::nullopt, -1), 11);
    EXPECT_EQ(estimateContextTokens(conversation, std::nullopt, -1), 11);
    // A copy made to be changed does not carry the length over: 405 characters, 101 tokens.
    const auto longer = std::make_shared<UserMessage>(*first);
    longer->content = QString(400, 'a');
    EXPECT_EQ(estimateContextTokens({longer}, std::nullopt, -1), 101);
}

}  // namespace TL_UNITY_ID

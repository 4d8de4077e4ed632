/*
 * Pins the JSON that tool calls and messages turn into between a model response and the OpenAI
 * request form. Argument text becomes a JSON object in parseToolArgs, buildAssistantMessage yields
 * tool-use blocks holding such objects, and toOpenAiJson writes them out as strings again.
 * Expected values are compared either as parsed Json or as dump() text, where key order and
 * spacing count too.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "types/message.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
}  // namespace

TEST(ToolArgs, ParsedMapOrRawText) {
    // Only text that parses to a JSON object keeps its shape. Valid JSON of another type, such as
    // null or 3.5, is wrapped under _raw just like broken text, so callers get an object in each
    // case here; empty text gives {} with no _raw.
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"", "{}"},
        {R"({"path":"/a","n":[1]})", R"({"path":"/a","n":[1]})"},
        {"null", R"({"_raw":"null"})"},
        {"[1,2]", R"({"_raw":"[1,2]"})"},
        {"\"text\"", R"({"_raw":"\"text\""})"},
        {"3.5", R"({"_raw":"3.5"})"},
        {"{\"a\":", R"({"_raw":"{\"a\":"})"},
        {"not json at all", R"({"_raw":"not json at all"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseToolArgs(QString::fromUtf8(c.text)), tl::test::jsonText(c.expected));
    }
}

TEST(ToolCallRecord, ReadsOpenAiFormAndFailsWithoutIdOrName) {
    // The input has no arguments key, and the record still ends up with the text "{}", which both
    // output forms then carry.
    const ToolCall call = ToolCall::fromOpenAiJson(tl::test::jsonText(R"({"id":"c1","type":"function","function":{"name":"Read"}})"));
    EXPECT_EQ(call, (ToolCall{"c1", "Read", "{}"}));
    EXPECT_EQ(call.toJson().dump(), R"({"id":"c1","name":"Read","arguments":"{}"})");
    EXPECT_EQ(call.toOpenAiJson().dump(), R"({"id":"c1","type":"function","function":{"name":"Read","arguments":"{}"}})");
    EXPECT_THROW(ToolCall::fromOpenAiJson(tl::test::jsonText(R"({"function":{"name":"Read"}})")), std::exception);
    EXPECT_THROW(ToolCall::fromOpenAiJson(tl::test::jsonText(R"({"id":"c","function":{"arguments":"{}"}})")), std::exception);
}

TEST(AssistantFromResponse, BlocksComeInReasoningTextCallsOrder) {
    LlmResponse response;
    response.reasoningContent = QStringLiteral("think");
    response.content = QStringLiteral("answer");
    // "oops" is not JSON, yet the call is kept: its block below holds {"_raw":"oops"}.
    response.toolCalls = {{"c1", "Bash", R"({"command":"ls"})"}, {"c2", "Edit", "oops"}};
    const AssistantMessage message = buildAssistantMessage(response, QStringLiteral("general"));
    const Json blocks = message.toJson()["content_blocks"];
    EXPECT_EQ(blocks, tl::test::jsonText(R"([{"type":"thinking","thinking":"think"},{"type":"text","text":"answer"},)"
                        R"({"type":"tool_use","tool_call_id":"c1","tool_name":"Bash","arguments":{"command":"ls"}},)"
                        R"({"type":"tool_use","tool_call_id":"c2","tool_name":"Edit","arguments":{"_raw":"oops"}}])"));
    EXPECT_EQ(message.personaId, QStringLiteral("general"));
    EXPECT_FALSE(message.finishReason.has_value());
    EXPECT_FALSE(message.modelId.has_value());

    LlmResponse callsOnly;
    callsOnly.reasoningContent = QString();  // sent but empty
    callsOnly.toolCalls = {{"c", "Glob", ""}};
    const AssistantMessage calls = buildAssistantMessage(callsOnly);
    // Empty reasoning adds no thinking block, so the call is the only one. ASSERT stops the test
    // here, before index 0 is read from a list that might be empty.
    ASSERT_EQ(calls.contentBlocks.size(), 1u);
    EXPECT_EQ(calls.contentBlocks[0].as<ToolUseBlock>()->arguments, Json::object());
    EXPECT_FALSE(calls.personaId.has_value());

    EXPECT_TRUE(buildAssistantMessage(LlmResponse{}).contentBlocks.empty());
}

TEST(OpenAiForm, EachMessageKind) {
    UserMessage prompt(QStringLiteral("hello"));
    // Photo references leave the output unchanged: content stays a plain string.
    prompt.photoRefs = std::vector<ChatImageRef>{ChatImageRef{0, "file:///a.png", {}}};
    EXPECT_EQ(prompt.toOpenAiJson().dump(), R"({"role":"user","content":"hello"})");

    UserMessage result(QStringLiteral("out"));
    // Setting toolCallId is what switches the role from user to tool; the name key appears only
    // once toolName is set as well.
    result.toolCallId = QStringLiteral("c1");
    EXPECT_EQ(result.toOpenAiJson().dump(), R"({"role":"tool","content":"out","tool_call_id":"c1"})");
    result.toolName = QStringLiteral("Bash");
    EXPECT_EQ(result.toOpenAiJson().dump(), R"({"role":"tool","content":"out","tool_call_id":"c1","name":"Bash"})");

    // Thinking is dropped and text blocks join without a separator, "a" and "b" giving "ab". The
    // arguments object is serialized into a string, hence the escaped quotes.
    AssistantMessage reply({ThinkingBlock{"t"}, TextBlock{"a"}, TextBlock{"b"},
                            ToolUseBlock{"c1", "Read", Json{{"path", "/x"}}, {}, false, false}});
    EXPECT_EQ(reply.toOpenAiJson().dump(),
              R"({"role":"assistant","content":"ab","tool_calls":[{"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"/x\"}"}}]})");
    EXPECT_EQ(AssistantMessage({ThinkingBlock{"only"}}).toOpenAiJson().dump(), R"({"role":"assistant"})");

    // These kinds yield an empty object without even a role, unlike the thinking-only reply above,
    // which keeps its role.
    EXPECT_EQ(SystemMessage(SystemSubtype::modelId).toOpenAiJson(), Json::object());
    EXPECT_EQ(AttachmentMessage(TextAttachment{"runtime_context", "x"}).toOpenAiJson(), Json::object());
    EXPECT_EQ(UnknownMessage(tl::test::jsonText(R"({"type":"x"})")).toOpenAiJson(), Json::object());
}

}  // namespace TL_UNITY_ID

/*
 * Pins the exact text that tool result envelopes become, so a change in wording, line breaks or
 * fallback order shows up as a failed comparison. An envelope with ok false becomes a
 * tool_use_error block, whether encoded directly or through the dispatch formatter. A successful
 * one goes through an optional per-tool formatter, with the envelope's own JSON as the fallback.
 */
#include "utils/tool_result_format.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// Each row pairs an envelope and tool name with the full expected block. ExecutionError gets a
// prefix that drops the parentheses when the tool name is empty, and its stack is left out. An
// empty error leaves the message alone, and with no message either the text is "Tool error". A
// hint of 7 is skipped because it isn't a string.
TEST(ToolResultFormat, ErrorBlocks) {
    const struct {
        const char *envelope;
        const char *tool;
        const char *text;
    } cases[] = {
        {R"({"ok":false,"error":"ExecutionError","message":"m","stack":"s"})", "X",
         "<tool_use_error>Error calling tool (X): m</tool_use_error>"},
        {R"({"ok":false,"error":"ExecutionError","message":"m"})", "", "<tool_use_error>Error calling tool: m</tool_use_error>"},
        {R"({"ok":false,"error":"","message":"m","errorCode":3})", "X", "<tool_use_error>m</tool_use_error>"},
        {R"({"ok":false})", "X", "<tool_use_error>Tool error</tool_use_error>"},
        {R"({"ok":false,"error":"","message":""})", "X", "<tool_use_error>Tool error</tool_use_error>"},
        {R"({"ok":false,"error":"InputValidationError","message":"X failed"})", "X",
         "<tool_use_error>InputValidationError: X failed</tool_use_error>"},
        {R"({"ok":false,"error":"Tool not found: Y","hint":"Available tools: A, B"})", "Y",
         "<tool_use_error>Tool not found: Y\nAvailable tools: A, B</tool_use_error>"},
        {R"({"ok":false,"error":"Invalid JSON arguments","details":"parse error","raw":"[1]"})", "X",
         "<tool_use_error>Invalid JSON arguments\nparse error\nraw: [1]</tool_use_error>"},
        {R"({"ok":false,"error":"PermissionDenied","message":"no","hint":7})", "X",
         "<tool_use_error>PermissionDenied: no</tool_use_error>"},
    };
    for (const auto &c : cases) {
        // Puts the envelope in the failure output, since all rows share one assertion.
        SCOPED_TRACE(c.envelope);
        EXPECT_EQ(encodeToolError(Json::parse(c.envelope), QString::fromUtf8(c.tool)), QString::fromUtf8(c.text));
    }
}

TEST(ToolResultFormat, DispatchedResults) {
    const Json success = Json::parse(R"({"ok":true,"data":{"text":"  "}})");
    // Two spaces count as no output, so the placeholder replaces them.
    EXPECT_EQ(formatDispatchedToolResult("Read", success, [](const Json &data) { return std::optional<QString>(
                                                                                  jsonString(data, "text")); }),
              "(Read completed with no output)");
    EXPECT_EQ(formatDispatchedToolResult("Read", success), R"({"ok":true,"data":{"text":"  "}})");
    // An empty optional means the formatter declines, giving the same JSON as passing no
    // formatter.
    EXPECT_EQ(formatDispatchedToolResult("Read", success, [](const Json &) { return std::optional<QString>(); }),
              R"({"ok":true,"data":{"text":"  "}})");
    EXPECT_EQ(formatDispatchedToolResult("X", Json::parse(R"({"ok":false,"error":"","message":"m"})")),
              "<tool_use_error>m</tool_use_error>");

    EXPECT_EQ(unwrapResultData(success), Json::parse(R"({"text":"  "})"));
    // Only object data is unwrapped here; an array comes back inside its whole envelope.
    const Json listData = Json::parse(R"({"ok":true,"data":[1]})");
    EXPECT_EQ(unwrapResultData(listData), listData);
}

TEST(ToolResultFormat, EncodingNeverFails) {
    EXPECT_EQ(encodeToolResult(Json::parse(R"({"a":1,"b":"é"})")), QString::fromUtf8(R"({"a":1,"b":"é"})"));
    Json broken = Json::object();
    broken["fine"] = 1;
    // The byte 0xff never occurs in valid UTF-8.
    broken["nested"] = Json{{"bad", std::string("\xff")}};
    const QString text = encodeToolResult(broken);
    // The opening quote after "nested" shows that the object holding the bad byte becomes a
    // string, while its sibling stays the number 1.
    EXPECT_TRUE(text.startsWith(R"({"fine":1,"nested":")")) << text.toStdString();
}

}  // namespace TL_UNITY_ID

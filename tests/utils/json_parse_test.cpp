#include "utils/json_parse.h"

#include <gtest/gtest.h>

#include <limits>

#include "utils/tool_arguments.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

std::string nested(int depth, const char *open = "[", const char *close = "]", const std::string &inner = {}) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(JsonParse, RefusesDocumentsNestedPastTheLimitWithAClearError) {
    const std::string tooDeep = "JSON nested deeper than 256 levels";
    const struct {
        const char *name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the limit", nested(kMaxJsonDepth), true},
        {"arrays one past the limit", nested(kMaxJsonDepth + 1), false},
        {"100,000 arrays", nested(100000), false},
        {"objects one past the limit", nested(kMaxJsonDepth, "{\"a\":", "}", "{}"), false},
        {"objects at the limit", nested(kMaxJsonDepth - 1, "{\"a\":", "}", "{}"), true},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
        {"an unclosed deep prefix", std::string(100000, '['), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const std::optional<Json> parsed = parseJson(c.text, &error);
        EXPECT_EQ(parsed.has_value(), c.accepted) << error.toStdString();
        EXPECT_EQ(parseJson(QByteArray::fromStdString(c.text)).has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(parsed->dump(), c.text);
            EXPECT_NO_THROW(parseJsonOrThrow(c.text));
        } else {
            EXPECT_EQ(error.toStdString(), tooDeep);
            try {
                parseJsonOrThrow(c.text);
                ADD_FAILURE() << "no error";
            } catch (const JsonParseError &e) {
                EXPECT_EQ(std::string(e.what()), tooDeep);
            }
        }
    }

    // Malformed text keeps the parser's own description.
    QString error;
    EXPECT_FALSE(parseJson(std::string_view("{\"a\":"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("parse error"))) << error.toStdString();
    EXPECT_THROW(parseJsonOrThrow(std::string_view("[1,")), JsonParseError);
}

TEST(JsonParse, ModelToolArgumentsNestedTooDeepFailTheCallNotTheProcess) {
    const DecodedToolArguments decoded =
        decodeToolArguments(QString::fromStdString("{\"command\":" + nested(100000) + "}"));
    EXPECT_FALSE(decoded.input);
    EXPECT_EQ(decoded.error, QStringLiteral("JSON nested deeper than 256 levels"));
}

// The writer the packers use for tool arguments must give the library's exact bytes: a request
// that differs from its kept form would be cached and compared as a different one.
TEST(JsonText, WritesEveryKindByteForByteAsTheLibrary) {
    const Json cases[] = {
        Json::object(),
        Json::array(),
        Json{{"file_path", "/home/demo/src/main.cpp"}, {"offset", 10}, {"limit", -3}},
        Json{{"nested", Json{{"list", Json::array({1, 2.5, "x", nullptr, true, false, Json::object()})}}}},
        Json{{"text", "引号\"反斜杠\\ 换行\n 制表\t 控制\u0001\u001f 表情😀"}},
        Json{{"big", std::numeric_limits<std::uint64_t>::max()}, {"small", std::numeric_limits<std::int64_t>::min()}},
        Json{{"floats", Json::array({0.1, 1.0, -2.0e-7, 1e300, 3.0})}},
        Json::parse(R"({"b":1,"a":{"z":[],"y":""}})"),
    };
    for (const Json &value : cases) {
        std::string out = "prefix:";
        appendJson(out, value);
        EXPECT_EQ(out, "prefix:" + value.dump());
    }
    // Text that is not UTF-8 is refused as the library refuses it.
    std::string out;
    EXPECT_THROW(appendJson(out, Json{{"bad", std::string("\xff")}}), Json::type_error);
}

TEST(JsonText, EscapesEveryCharacterWhereverItStandsInAText) {
    // Texts are scanned several bytes at a time: each character that is escaped, and its
    // neighbours that are not, stand at every place of a text of up to three such steps.
    const std::string specials[] = {"\"", "\\", "\n", "\t", "\b", "\f", "\r", std::string(1, '\0'), "\x01", "\x1f",
                                    " ", "\x7f", "!", "#", "[", "]", "/", "é", "函", "😀"};
    for (const std::string &special : specials) {
        for (size_t before = 0; before <= 24; ++before) {
            const std::string text = std::string(before, 'a') + special + std::string(24 - before, 'b') + special;
            std::string out = "x";
            appendJsonString(out, text);
            EXPECT_EQ(out, "x" + Json(text).dump()) << before;
        }
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl

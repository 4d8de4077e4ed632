#include "utils/json_parse.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl

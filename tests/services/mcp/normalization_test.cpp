/*
 * Checks how server and tool names become identifiers and how hidden characters are stripped from
 * text and JSON. Names are normalised, joined into a prefixed tool name and parsed back into two
 * parts. The cleaning checks go from whole strings and single code points to nested JSON, where
 * keys are cleaned as well as values.
 */
#include "services/mcp/normalization.h"
#include "services/mcp/unicode_sanitize.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(McpNames, NormalisationAndToolNames) {
    const struct {
        QString name;
        QString normalised;
    } cases[] = {
        {"my server", "my_server"},
        {"notes.beta", "notes_beta"},
        {"Keep-Case_9", "Keep-Case_9"},
        {"__edge__", "__edge__"},               // only connector names are trimmed
        {QString::fromUtf8("caf\xc3\xa9"), "caf_"},
        {QString::fromUtf8("a\xf0\x9f\x98\x80" "b"), "a__b"},  // outside the basic plane: two units, two "_"
        {"tolvane.app  My  Drive.", "tolvane_app_My_Drive"},    // connector: runs collapsed, ends trimmed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(normalizeNameForMcp(c.name), c.normalised);
    }
    const QString tool = buildMcpToolName(QStringLiteral("my server"), QStringLiteral("fetch.item"));
    EXPECT_EQ(tool, QStringLiteral("mcp__my_server__fetch_item"));
    EXPECT_EQ(getMcpPrefix(QStringLiteral("a b")), QStringLiteral("mcp__a_b__"));
    // Parsing gives back the normalised parts, not the names passed in: "my server" returns as
    // my_server.
    const auto info = mcpInfoFromString(tool);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serverName, QStringLiteral("my_server"));
    EXPECT_EQ(info->toolName, QStringLiteral("fetch_item"));
}

TEST(McpUnicode, RemovesExactlyTheDangerousCodePoints) {
    QString text = QStringLiteral("a");
    // The dot after each code point shows what was removed: the first five vanish and leave their
    // dots side by side, while U+2010 stays in front of the sixth dot.
    for (char32_t cp : {char32_t(0x200B), char32_t(0x202E), char32_t(0xFEFF), char32_t(0xE001), char32_t(0xE0041), char32_t(0x2010)}) {
        text += QString::fromUcs4(&cp, 1);
        text += QLatin1Char('.');
    }
    const char32_t hyphen = 0x2010;
    EXPECT_EQ(sanitizeUnicodeString(text), QStringLiteral("a.....") + QString::fromUcs4(&hyphen, 1) + QLatin1Char('.'));

    // Neighbours around a range limit are tried so that an off-by-one shows: 0x200F is dangerous,
    // 0x2010 is not. 0xDFFF + 1 is 0xE000.
    const struct {
        char32_t cp;
        bool dangerous;
    } edges[] = {{0x200A, false}, {0x200B, true}, {0x200F, true}, {0x2010, false}, {0x2029, false}, {0x202A, true}, {0x202F, false},
                 {0x2065, false}, {0x2066, true}, {0x2069, true}, {0xDFFF + 1, true}, {0xF8FF, true}, {0xF900, false},
                 {0xDFFFF, false}, {0xE0000, true}, {0xE007F, true}, {0xE0080, false}};
    for (const auto &e : edges) {
        SCOPED_TRACE(QString::number(e.cp, 16).toStdString());
        EXPECT_EQ(isDangerousCodePoint(e.cp), e.dangerous);
    }
}

TEST(McpUnicode, DeepCleaningKeepsShapeAndOrder) {
    // The doubled backslashes leave the escapes for the JSON parser, which turns them into the
    // real characters before cleaning.
    const Json value = Json::parse(
        "{\"na\\u200bme\": \"x\\u202ey\", \"name\": \"later\", \"list\": [\"\\ufeffa\", 1, true, null, {\"k\": \"\\ue000v\"}], \"n\": 2.5}");
    const Json cleaned = sanitizeUnicodeDeep(value);
    // The first key becomes "name"; the later "name" replaces its value in the first place.
    EXPECT_EQ(cleaned.dump(), R"({"name":"later","list":["a",1,true,null,{"k":"v"}],"n":2.5})");
}

}  // namespace TL_UNITY_ID

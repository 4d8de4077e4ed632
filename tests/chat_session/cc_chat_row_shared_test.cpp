// The small text rules of the tool cards: file arguments, link tooltips, the read card's line
// range, diff gutters, the MCP progress label and the context card's token numbers.
#include <gtest/gtest.h>

#include <QDir>

#include "chat_session/cc_chat_row_shared.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// Checks the tool cards' text functions, mostly with tables in which a row pairs an input with the
// exact text expected. The functions get everything they need as arguments, so rows and tests can
// be added or reordered freely. Table failures print the row's arguments, token count or label,
// which tells which row broke.
TEST(ToolCardText, FileArgumentsAndNames) {
    const QString home = QDir::homePath();
    const struct { Json arguments; QString path; } cases[] = {
        {Json{{"file_path", " /a/b.txt "}}, "/a/b.txt"},
        {Json{{"path", "src/x.cpp"}}, "src/x.cpp"},
        {Json{{"file_path", "~/notes.md"}}, home + "/notes.md"},
        {Json{{"file_path", "   "}, {"path", "/p"}}, ""},  // blanks do not fall through to "path"
        {Json{{"file_path", 3}}, ""},
        {Json::object(), ""},
    };
    // The path is trimmed and a leading "~/" becomes the home directory; a value that is not a
    // string gives an empty path.
    for (const auto &c : cases) EXPECT_EQ(resolveFileArg(c.arguments), c.path) << c.arguments.dump();
    // Backslashes separate folders as well as slashes do, and a path ending in a separator has an
    // empty name.
    EXPECT_EQ(fileBaseName("C:\\work\\src\\main.cpp"), "main.cpp");
    EXPECT_EQ(fileBaseName("main.cpp"), "main.cpp");
    EXPECT_EQ(fileBaseName("/a/b/"), "");

    // A plain relative display path is kept as the tooltip. One that is absolute or starts with
    // "~" or ".." gives way to the first argument, and if either argument is empty the other is
    // used.
    EXPECT_EQ(filePathTooltip("/abs/src/a.txt", "src/a.txt"), "src/a.txt");
    EXPECT_EQ(filePathTooltip("/abs/a.txt", "/abs/a.txt"), "/abs/a.txt");
    EXPECT_EQ(filePathTooltip("/abs/a.txt", "~/a.txt"), "/abs/a.txt");
    EXPECT_EQ(filePathTooltip("/abs/a.txt", "../a.txt"), "/abs/a.txt");
    EXPECT_EQ(filePathTooltip("", "/abs/a.txt"), "/abs/a.txt");
    EXPECT_EQ(filePathTooltip("/abs/a.txt", ""), "/abs/a.txt");
}

TEST(ToolCardText, ReadSuffix) {
    // The last line is offset + limit - 1, so 10 and 20 give L10-29. A missing offset counts as 1,
    // a limit of 0 as no limit, and non-empty pages win over both.
    const struct { Json arguments; const char *suffix; } cases[] = {
        {Json{{"offset", 10}, {"limit", 20}}, "L10-29"},
        {Json{{"offset", 1}}, ""},
        {Json{{"offset", 5}}, "L5-"},
        {Json{{"limit", 20}}, "L1-20"},
        {Json{{"offset", 5}, {"limit", 0}}, "L5-"},
        {Json{{"pages", "1-3"}, {"offset", 5}, {"limit", 2}}, "· pages 1-3"},
        {Json{{"pages", ""}, {"limit", 2}}, "L1-2"},
        {Json::object(), ""},
    };
    for (const auto &c : cases) EXPECT_EQ(readToolSuffix(c.arguments), QString::fromUtf8(c.suffix)) << c.arguments.dump();
}

TEST(ToolCardText, DiffGutter) {
    // Numbers are right-aligned to four characters plus a space; a longer one widens the gutter
    // rather than being cut, and no number gives five blanks.
    EXPECT_EQ(diffGutter(7), "   7 ");
    EXPECT_EQ(diffGutter(12345), "12345 ");
    EXPECT_EQ(diffGutter(std::nullopt), "     ");
}

TEST(ToolCardText, McpProgressLabel) {
    // Cancelling wins over everything. Progress with a total above zero becomes a percentage
    // capped at 100 (9 of 4), without such a total the bare count is shown, and without progress
    // the elapsed time.
    const struct {
        bool cancel; bool entry; std::optional<double> progress; std::optional<double> total; std::optional<qint64> elapsed;
        const char *label;
    } cases[] = {
        {false, false, {}, {}, 0, "0s"},
        {false, false, {}, {}, 59, "59s"},
        {false, false, {}, {}, 60, "1m 0s"},
        {false, false, {}, {}, 125, "2m 5s"},
        {false, true, {}, {}, 3, "3s"},
        {false, true, 3, 4, 3, "75%"},
        {false, true, 1, 3, 3, "33%"},
        {false, true, 1, 8, 3, "13%"},  // 12.5 rounds away from zero
        {false, true, 9, 4, 3, "100%"},
        {false, true, 3, 0, 3, "Processing… 3"},
        {false, true, 3, {}, 3, "Processing… 3"},
        {false, true, 2.5, {}, 3, "Processing… 2.5"},
        {true, true, 3, 4, 3, "正在取消…"},
        {false, false, {}, {}, {}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mcpProgressLabel(c.cancel, c.entry, c.progress, c.total, c.elapsed), QString::fromUtf8(c.label)) << c.label;
}

TEST(ToolCardText, ContextTokens) {
    // Thousands are rounded to one decimal and a trailing ".0" is dropped: 1999 gives 2.0, shown
    // as 2k, while 49 gives 0k and 50 rounds up to 0.1k.
    const struct { qint64 tokens; const char *text; } cases[] = {
        {1234, "1.2k"}, {2000, "2k"}, {0, "0k"}, {1999, "2k"}, {1500, "1.5k"}, {1250, "1.3k"}, {200000, "200k"}, {49, "0k"}, {50, "0.1k"},
    };
    for (const auto &c : cases) EXPECT_EQ(formatContextTokens(c.tokens), QString::fromUtf8(c.text)) << c.tokens;
}

}  // namespace TL_UNITY_ID

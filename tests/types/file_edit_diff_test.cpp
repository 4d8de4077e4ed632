/*
 * Checks how file edits become numbered display rows, either from a structured patch or from the
 * text of a newly created file. Patch rows carry line numbers of the old or the new side, and
 * creation rows are additions capped at ten unless verbose output is asked for. The line and
 * change counters are tested beside them.
 */
#include <QStringList>

#include <gtest/gtest.h>

#include "types/file_edit_diff.h"
#include "utils/structured_patch.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Joins without a final newline, so callers that need the last line terminated append one.
QString numbered(int count) {
    QStringList lines;
    for (int i = 1; i <= count; ++i) lines << QString("line %1").arg(i);
    return lines.join('\n');
}

}  // namespace

TEST(FileEditDiff, PatchToDiffLinesNumbersRowsBySide) {
    const auto rows = patchToDiffLines(buildStructuredPatch("a\nb\nc\nd", "a\nB\nc\nx\nd"));
    const std::vector<DiffLine> expected = {
        {DiffLineKind::context, 1, "a"},  {DiffLineKind::deletion, 2, "b"}, {DiffLineKind::addition, 2, "B"},
        {DiffLineKind::context, 3, "c"},  {DiffLineKind::addition, 4, "x"}, {DiffLineKind::context, 4, "d"},
    };
    EXPECT_EQ(rows, expected);

    // Loose maps: missing starts count from 0, unknown markers and non-text entries are skipped.
    Json loose = Json::parse(R"([{"lines": [" x", "\\ No newline", "", 5, "+y", "-z"]}, 7, {"oldStart": 3}])");
    // Both counters start at 0 and the context row moves them to 1, so "+y" and "-z" are both
    // numbered 1. Skipped entries do not advance either counter.
    const std::vector<DiffLine> looseRows = {
        {DiffLineKind::context, 0, "x"}, {DiffLineKind::addition, 1, "y"}, {DiffLineKind::deletion, 1, "z"}};
    EXPECT_EQ(patchToDiffLines(loose), looseRows);
    EXPECT_EQ(countPatchChanges(loose), std::make_pair(qint64(1), qint64(1)));
    EXPECT_TRUE(patchToDiffLines(Json::array()).empty());
}

// A final newline ends the last line and opens no new one, so "a\n" has 1 line and "a\n\n" has 2.
TEST(FileEditDiff, CountLines) {
    const struct {
        QString text;
        qint64 lines;
    } cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"\n", 1}, {"a\nb", 2}, {"a\n\n", 2}, {"\r\n", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(countLines(c.text), c.lines);
    }
}

TEST(FileEditDiff, CreateDiffLinesCapsAtTenRowsUnlessVerbose) {
    EXPECT_EQ(createDiffLines("", false), std::nullopt);
    const QString eleven = numbered(11) + "\n";
    const auto shortRows = createDiffLines(eleven, false);
    ASSERT_TRUE(shortRows);
    ASSERT_EQ(shortRows->size(), 11u);
    EXPECT_EQ(shortRows->front(), (DiffLine{DiffLineKind::addition, 1, "line 1"}));
    EXPECT_EQ((*shortRows)[9], (DiffLine{DiffLineKind::addition, 10, "line 10"}));
    // Eleven lines give ten rows plus this marker, the same size as the verbose result, so only
    // the last row tells the two apart.
    EXPECT_EQ(shortRows->back(), (DiffLine{DiffLineKind::truncation, std::nullopt, "+1 lines"}));

    const auto verboseRows = createDiffLines(eleven, true);
    ASSERT_TRUE(verboseRows);
    ASSERT_EQ(verboseRows->size(), 11u);
    EXPECT_EQ(verboseRows->back(), (DiffLine{DiffLineKind::addition, 11, "line 11"}));

    const auto ten = createDiffLines(numbered(10), false);
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->size(), 10u);
    EXPECT_EQ(createDiffLines("\n", false)->size(), 1u);  // one empty line
}

}  // namespace TL_UNITY_ID

/*
 * Checks the line diff that turns two texts into hunks with three lines of context: the exact
 * hunks for small edits, when neighbouring changes share a hunk, and what happens when the changed
 * region is too large to compare line by line. The expected hunks are written by hand and compared
 * as JSON text, while the large cases look at change counts and a few lines.
 */
#include <QStringList>

#include <gtest/gtest.h>

#include "types/file_edit_diff.h"
#include "utils/structured_patch.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Lines count from 1, so the default -1 matches none. The last line has no line break after it.
QString numbered(int count, int changedAt = -1, int changedAt2 = -1) {
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << (i == changedAt || i == changedAt2 ? QString("changed %1").arg(i) : QString("line %1").arg(i));
    return lines.join('\n');
}

// The caller gives the counts, they are not derived from the lines. oldLines covers the " " and
// "-" entries, newLines the " " and "+" entries: " a", "+b", " c" makes 2 and 3.
Json hunk(qint64 oldStart, qint64 oldLines, qint64 newStart, qint64 newLines, const QStringList &lines) {
    Json h = Json::object();
    h["oldStart"] = oldStart;
    h["oldLines"] = oldLines;
    h["newStart"] = newStart;
    h["newLines"] = newLines;
    h["lines"] = lines;
    return h;
}

}  // namespace

TEST(StructuredPatch, HunksForTypicalEdits) {
    // Texts are split at \n, so an empty text is one empty line and shows as a bare "-" or "+". A
    // final line break likewise leaves an empty last line, which is why "a\nb\nc\n" counts 4. A \r
    // stays part of its line, so a change of line endings replaces each of the three lines.
    const struct {
        const char *name;
        QString oldText, newText;
        Json expected;
    } cases[] = {
        {"identical", "a\nb\n", "a\nb\n", Json::array()},
        {"both empty", "", "", Json::array()},
        {"empty old text", "", "x", Json::array({hunk(1, 1, 1, 1, {"-", "+x"})})},
        {"empty new text", "a\nb", "", Json::array({hunk(1, 2, 1, 1, {"-a", "-b", "+"})})},
        {"replaced line shows deletion first", "a", "b", Json::array({hunk(1, 1, 1, 1, {"-a", "+b"})})},
        {"pure insertion", "a\nc", "a\nb\nc", Json::array({hunk(1, 2, 1, 3, {" a", "+b", " c"})})},
        {"pure deletion at the start", "a\nb\nc", "b\nc", Json::array({hunk(1, 3, 1, 2, {"-a", " b", " c"})})},
        {"one change in twenty lines", numbered(20), numbered(20, 10),
         Json::array({hunk(7, 7, 7, 7,
                           {" line 7", " line 8", " line 9", "-line 10", "+changed 10", " line 11", " line 12",
                            " line 13"})})},
        {"line endings only", "a\nb\nc\n", "a\r\nb\r\nc\r\n",
         Json::array({hunk(1, 4, 1, 4, {"-a", "-b", "-c", "+a\r", "+b\r", "+c\r", " "})})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildStructuredPatch(c.oldText, c.newText).dump(), c.expected.dump());
    }
}

TEST(StructuredPatch, ChangesShareAHunkUpToSixUnchangedLinesApart) {
    const auto sixApart = buildStructuredPatch(numbered(30), numbered(30, 10, 17));
    ASSERT_EQ(sixApart.size(), 1u);
    EXPECT_EQ(sixApart[0]["oldStart"], 7);
    EXPECT_EQ(sixApart[0]["oldLines"], 14);  // 3 + change + 6 + change + 3

    const auto sevenApart = buildStructuredPatch(numbered(30), numbered(30, 10, 18));
    ASSERT_EQ(sevenApart.size(), 2u);
    EXPECT_EQ(sevenApart[0].dump(),
              hunk(7, 7, 7, 7, {" line 7", " line 8", " line 9", "-line 10", "+changed 10", " line 11", " line 12",
                                " line 13"})
                  .dump());
    EXPECT_EQ(sevenApart[1]["oldStart"], 15);
    // The new start equals the old one because the first hunk swaps one line for one and shifts
    // nothing.
    EXPECT_EQ(sevenApart[1]["newStart"], 15);
    EXPECT_EQ(sevenApart[1]["lines"][3], "-line 18");
}

TEST(StructuredPatch, RegionsAboveTheCellLimitShowAsBlockReplacement) {
    // The changed region is everything except nothing (first and last lines differ), so its size
    // is old lines × new lines. At the limit the common middle lines are found; one line above,
    // the region falls back to deleting every old line and inserting every new one.
    auto text = [](int commonLines, const QString &first, const QString &last) {
        QStringList lines{first};
        for (int i = 0; i < commonLines; ++i) lines << QString("common %1").arg(i);
        lines << last;
        return lines.join('\n');
    };
    // Each side has 2046 + 2 = 2048 lines, so the region is 2048 × 2048 = 4,194,304 cells. One
    // more line gives 2049 × 2049 = 4,198,401 and is over the limit.
    const auto atLimit = buildStructuredPatch(text(2046, "a", "b"), text(2046, "c", "d"));
    EXPECT_EQ(countPatchChanges(atLimit), std::make_pair(qint64(2), qint64(2)));
    // The changes sit at opposite ends of the text, too far apart to share a hunk.
    EXPECT_EQ(atLimit.size(), 2u);

    const auto aboveLimit = buildStructuredPatch(text(2047, "a", "b"), text(2047, "c", "d"));
    EXPECT_EQ(countPatchChanges(aboveLimit), std::make_pair(qint64(2049), qint64(2049)));
    ASSERT_EQ(aboveLimit.size(), 1u);
    EXPECT_EQ(aboveLimit[0]["lines"][0], "-a");
    // The 2049 deletions fill indexes 0 to 2048, so the first insertion follows here.
    EXPECT_EQ(aboveLimit[0]["lines"][2049], "+c");

    // Trimming the common prefix and suffix keeps a large file with a small change on the table.
    const auto bigFile = buildStructuredPatch(numbered(5000), numbered(5000, 2500));
    // Untrimmed, 5000 × 5000 cells would be far above the limit. After trimming, one line on each
    // side is left.
    EXPECT_EQ(countPatchChanges(bigFile), std::make_pair(qint64(1), qint64(1)));
}

}  // namespace TL_UNITY_ID

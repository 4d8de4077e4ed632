/*
 * Checks the text helpers for cutting by UTF-16 units, showing byte sizes, and reducing a foreign
 * name to one plain line.
 */
#include <gtest/gtest.h>

#include "utils/text.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(Text, CutsNeverSplitSurrogatePairs) {
    const QString emoji = QStringLiteral("ab\U0001F600cd");  // a b <hi><lo> c d
    // The third unit is the first half of the emoji, so it is dropped and the result is one unit
    // shorter than asked.
    EXPECT_EQ(cutUtf16(emoji, 3), QStringLiteral("ab"));
    EXPECT_EQ(cutUtf16(emoji, 4), QStringLiteral("ab\U0001F600"));
    // The ellipsis takes one of the four units. The remaining three would split the emoji, which
    // leaves "ab".
    EXPECT_EQ(ellipsize(emoji, 4), QStringLiteral("ab…"));
    EXPECT_EQ(ellipsize(QStringLiteral("abc"), 3), QStringLiteral("abc"));
    // The last three units begin with the second half of the emoji, which is dropped too.
    EXPECT_EQ(tailUtf16(emoji, 3), QStringLiteral("cd"));
}

TEST(Text, ByteSizes) {
    EXPECT_EQ(formatByteSize(0), "0 B");
    EXPECT_EQ(formatByteSize(1023), "1023 B");
    // Units step by 1024: 1536 / 1024 = 1.5.
    EXPECT_EQ(formatByteSize(1536), "1.5 KB");
    EXPECT_EQ(formatByteSize(5 * 1024 * 1024 + 512 * 1024), "5.5 MB");
}

// What another party names itself is shown as written, on one line: nothing that reorders,
// hides or breaks it.
TEST(Text, PlainLinesKeepOnlyWhatIsShown) {
    // The direction override U+202E and the zero-width space U+200B vanish, while the line
    // separator U+2028 and the bell character become blanks. A run of white space shrinks to one
    // blank.
    const struct {
        QString given;
        QString shown;
    } cases[] = {
        {QStringLiteral("Windows (desk)"), QStringLiteral("Windows (desk)")},
        {QStringLiteral("  Linux\u202E (desk)\n\tof\u200B Eve  "), QStringLiteral("Linux (desk) of Eve")},
        {QStringLiteral("a\u2028b\ac"), QStringLiteral("a b c")},
        {QStringLiteral("我的电脑 \U0001F4BB"), QStringLiteral("我的电脑 \U0001F4BB")},
    };
    for (const auto &c : cases) EXPECT_EQ(plainLine(c.given), c.shown) << c.given.toStdString();
}

}  // namespace TL_UNITY_ID

#include <gtest/gtest.h>

#include "utils/text.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(Text, CutsNeverSplitSurrogatePairs) {
    const QString emoji = QStringLiteral("ab\U0001F600cd");  // a b <hi><lo> c d
    EXPECT_EQ(cutUtf16(emoji, 3), QStringLiteral("ab"));
    EXPECT_EQ(cutUtf16(emoji, 4), QStringLiteral("ab\U0001F600"));
    EXPECT_EQ(ellipsize(emoji, 4), QStringLiteral("ab…"));
    EXPECT_EQ(ellipsize(QStringLiteral("abc"), 3), QStringLiteral("abc"));
    EXPECT_EQ(tailUtf16(emoji, 3), QStringLiteral("cd"));
}

TEST(Text, ByteSizes) {
    EXPECT_EQ(formatByteSize(0), "0 B");
    EXPECT_EQ(formatByteSize(1023), "1023 B");
    EXPECT_EQ(formatByteSize(1536), "1.5 KB");
    EXPECT_EQ(formatByteSize(5 * 1024 * 1024 + 512 * 1024), "5.5 MB");
}

}  // namespace TL_UNITY_ID

/*
 * Checks how LineSplitter cuts a byte stream into lines wherever the chunk borders fall, and what
 * it does with a line past the maximum length. The table cases feed their chunks in order and then
 * call finish, while the overflow test calls feed alone and tries both overflow modes.
 */
#include "utils/line_splitter.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
QList<QByteArray> feedAll(LineSplitter &splitter, const QList<QByteArray> &chunks) {
    QList<QByteArray> lines;
    for (const QByteArray &chunk : chunks) lines += splitter.feed(chunk);
    // Text after the last line end comes out here: in the first case the d has no line end of its
    // own.
    lines += splitter.finish();
    return lines;
}
}  // namespace

TEST(LineSplitter, SplitsAtEveryLineEndAcrossChunks) {
    const struct {
        const char *name;
        QList<QByteArray> chunks;
        QList<QByteArray> lines;
    } cases[] = {
        {"LF, CR LF and CR", {"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
        {"CR LF cut between chunks", {"a\r", "\nb\n"}, {"a", "b"}},
        {"empty lines stay", {"\n\r\n\r\r"}, {"", "", "", ""}},
        {"a line in pieces", {"ab", "c", "d\n"}, {"abcd"}},
        {"exactly the maximum", {"12345678\n"}, {"12345678"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LineSplitter splitter(8, LineSplitter::Overflow::Fail);
        EXPECT_EQ(feedAll(splitter, c.chunks), c.lines);
    }
}

TEST(LineSplitter, AnOverlongLineFailsOrIsCutAndCounted) {
    LineSplitter failing(8, LineSplitter::Overflow::Fail);
    EXPECT_EQ(failing.feed("ok\n1234"), QList<QByteArray>{"ok"});
    // Four bytes are already held from the previous chunk, so five more make nine against a
    // maximum of eight.
    EXPECT_THROW(failing.feed("56789"), LineTooLongError);

    // Cut: memory stays at the maximum however long the line runs; the next line is whole.
    LineSplitter cutting(8, LineSplitter::Overflow::DropRest);
    QList<QByteArray> lines;
    for (int i = 0; i < 1000; ++i) lines += cutting.feed(QByteArray(1000, 'x'));
    EXPECT_TRUE(lines.isEmpty());
    lines += cutting.feed("y\r\nnext\n");
    EXPECT_EQ(lines, (QList<QByteArray>{"xxxxxxxx", "next"}));
    // The x bytes and the y make 1,000,001; eight were kept, so 999,993 count as dropped, the line
    // end not included.
    EXPECT_EQ(cutting.droppedBytes(), 1000 * 1000 + 1 - 8);
}

}  // namespace TL_UNITY_ID

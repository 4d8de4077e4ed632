/*
 * Oversized tool output is written to a file, and the model gets a short message with the path and
 * a preview instead. These tests take that apart: size labels and previews first, then the length
 * at which a result spills, then the message, the file name and the failure cases. Most call
 * maybeSpillInto() with a temporary folder; the last two go through the coroutines that choose the
 * project folder or handle shell output. A decision has two parts to be read together: spilled
 * says whether a file holds the text, and message, when set, is what replaces it. A failed save
 * therefore gives a message without a spill.
 */
#include "query/tool_result_spiller.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/small_disk.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// A file that cannot be opened reads as empty text, which then shows up as a mismatch with the
// long contents compared here.
QString readText(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Takes the text between the marker and the next line break. The marker must be present, so
// callers first assert that the result was spilled.
QString pathIn(const QString &message) {
    const QString marker = "Full output saved to: ";
    const qsizetype start = message.indexOf(marker) + marker.size();
    return message.mid(start, message.indexOf('\n', start) - start);
}

}  // namespace

// The two formats differ on purpose-built cases: the spill label drops a trailing ".0" and goes up
// to GB, while the shell label keeps one decimal and stops at MB, hence 3072.0 MB. For 2000 bytes,
// 2000 / 1024 = 1.95, which rounds to 2KB and 2.0 KB.
TEST(ToolResultSpill, SizeLabels) {
    const struct {
        qint64 size;
        const char *spill;
        const char *shell;
    } cases[] = {
        {0, "0 bytes", "0 B"},
        {1023, "1023 bytes", "1023 B"},
        {1024, "1KB", "1.0 KB"},
        {1536, "1.5KB", "1.5 KB"},
        {2000, "2KB", "2.0 KB"},
        {120000, "117.2KB", "117.2 KB"},
        {1024 * 1024, "1MB", "1.0 MB"},
        {5 * 1024 * 1024 + 512 * 1024, "5.5MB", "5.5 MB"},
        {3LL * 1024 * 1024 * 1024, "3GB", "3072.0 MB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(formatSpillSize(c.size), c.spill);
        EXPECT_EQ(formatShellOutputSize(c.size), c.shell);
    }
}

TEST(ToolResultSpill, Previews) {
    const QString line(120000, u'x');
    auto [more, preview] = generatePreview(line);
    EXPECT_TRUE(more);
    // With no line break to stop at, the preview is cut at exactly 2000 characters.
    EXPECT_EQ(preview.size(), 2000);

    const QString exact(2000, u'y');
    // The limit is inclusive: 2000 characters fit whole, and nothing is reported as left out.
    EXPECT_EQ(generatePreview(exact), std::make_pair(false, exact));

    // A line break after position 1000 ends the preview; one before it does not.
    const QString late = QString(1500, u'a') + '\n' + QString(3000, u'b');
    // The break at index 1500 becomes the end and is itself dropped. In the next case the break at
    // 900 would waste more than half the preview, so the cut stays at 2000.
    EXPECT_EQ(generatePreview(late).second, QString(1500, u'a'));
    const QString early = QString(900, u'a') + '\n' + QString(3000, u'b');
    EXPECT_EQ(generatePreview(early).second.size(), 2000);

    // The cut never splits a surrogate pair.
    const QString astral = QString(1999, u'a') + QString::fromUtf8("😀") + QString(100, u'c');
    // The emoji takes two UTF-16 units, at 1999 and 2000. A cut at 2000 would keep just its first
    // half, so the preview steps back to 1999.
    EXPECT_EQ(generatePreview(astral).second, QString(1999, u'a'));
}

// The effective limit is the smaller of the tool's maximum and 50000, and only a longer text
// spills: 50001 does under a maximum of 100000, and so does 60000 under 1000000. A maximum of 0
// spills any text that isn't empty, and -1 turns spilling off.
TEST(ToolResultSpill, Thresholds) {
    QTemporaryDir dir;
    const struct {
        qint64 max;
        qsizetype length;
        bool spilled;
    } cases[] = {
        {0, 1, true},          {0, 0, false},          {-1, 200000, false},   {100000, 50000, false},
        {100000, 50001, true}, {10000, 10000, false}, {10000, 10001, true}, {1000000, 60000, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.max) + " / " + std::to_string(c.length));
        // Each case gets an id of its own because they all share one folder.
        const auto decision =
            ToolResultSpiller::maybeSpillInto(dir.path(), QString(c.length, u'z'), c.max, QString("id%1").arg(n++), "Tool");
        EXPECT_EQ(decision.spilled, c.spilled);
        EXPECT_EQ(decision.message.has_value(), c.spilled);
    }
}

TEST(ToolResultSpill, MessageAndFile) {
    QTemporaryDir dir;
    const QString content = QString(120000, u'q');
    const auto decision = ToolResultSpiller::maybeSpillInto(dir.path(), content, 100000, "call:1/2", "Grep");
    ASSERT_TRUE(decision.spilled);
    // The colon and the slash of the id become underscores, so the id cannot add a folder level to
    // the path.
    const QString path = QDir(dir.path()).filePath("Grep-call_1_2.txt");
    EXPECT_EQ(*decision.message, "<persisted-output>\nOutput too large (117.2KB). Full output saved to: " + path +
                                     "\n\nPreview (first 2KB):\n" + QString(2000, u'q') + "\n...\n</persisted-output>");
    EXPECT_EQ(readText(path), content);
}

TEST(ToolResultSpill, NeverSharesAFileBetweenCalls) {
    QTemporaryDir dir;
    // 60000 is above the 50000 cap, so both texts spill although the maximum passed is 100000.
    const QString first = QString(60000, u'1');
    const QString second = QString(60000, u'2');

    const auto a = ToolResultSpiller::maybeSpillInto(dir.path(), first, 100000, "dup", "Bash");
    const auto again = ToolResultSpiller::maybeSpillInto(dir.path(), first, 100000, "dup", "Bash");
    const auto b = ToolResultSpiller::maybeSpillInto(dir.path(), second, 100000, "dup", "Bash");
    ASSERT_TRUE(a.spilled && again.spilled && b.spilled);
    // The same result written again names the same file; another result under a reused id
    // gets a file of its own, and the first file keeps its content.
    EXPECT_EQ(pathIn(*a.message), pathIn(*again.message));
    EXPECT_NE(pathIn(*a.message), pathIn(*b.message));
    EXPECT_EQ(readText(pathIn(*a.message)), first);
    EXPECT_EQ(readText(pathIn(*b.message)), second);

    // Calls without an id never share a file either.
    const auto c = ToolResultSpiller::maybeSpillInto(dir.path(), first, 100000, "", "Bash");
    const auto d = ToolResultSpiller::maybeSpillInto(dir.path(), first, 100000, "", "Bash");
    ASSERT_TRUE(c.spilled && d.spilled);
    // Without an id even equal content gets separate files, unlike the repeated "dup" call above.
    EXPECT_NE(pathIn(*c.message), pathIn(*d.message));
    EXPECT_TRUE(QFileInfo(pathIn(*c.message)).fileName().startsWith("Bash-"));
    EXPECT_TRUE(QFileInfo(pathIn(*c.message)).fileName().endsWith(".txt"));
}

TEST(ToolResultSpill, FailuresKeepTheText) {
    QTemporaryDir dir;
    const QString blocker = QDir(dir.path()).filePath("file");
    // A plain file in the parent position makes creating "sub" fail even for root, which a
    // permission bit would not.
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The folder cannot be made (a file is in the way): the model gets the whole text and why.
    const QString content(60000, u'x');
    const auto decision = ToolResultSpiller::maybeSpillInto(blocker + "/sub", content, 100000, "a", "T");
    EXPECT_FALSE(decision.spilled);
    ASSERT_TRUE(decision.message);
    EXPECT_TRUE(decision.message->startsWith(content + "\n\n[The full output could not be saved to a file (cannot create folder " +
                                             blocker + "/sub: "));
    EXPECT_TRUE(decision.message->endsWith("), so it is given here in full.]"));
}

TEST(ToolResultSpill, AFullDiskKeepsTheTextAndLeavesNoPartFile) {
    QTemporaryDir dir;
    // The 200000 bytes written below cannot fit into 64 KiB, so the write fails partway. Declared
    // after dir, the disk is destroyed before dir removes the folder.
    test::SmallDisk disk(dir.path(), 64 * 1024);
    // Without root nothing can be mounted: a folder without write permission stands in.
    if (!disk.mounted()) { ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner)); }
    const QString content(200000, u'y');
    const auto decision = ToolResultSpiller::maybeSpillInto(dir.path(), content, 100000, "c1", "Bash");
    EXPECT_FALSE(decision.spilled);
    ASSERT_TRUE(decision.message);
    EXPECT_TRUE(decision.message->startsWith(content + "\n\n[The full output could not be saved to a file ("));
    EXPECT_TRUE(decision.message->contains(disk.mounted() ? "磁盘空间不足" : "Permission denied")) << decision.message->right(200).toStdString();
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "a file cut short is not left behind";
    // Gives the owner back the write permission that is taken away where no disk was mounted.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(ToolResultSpill, ProjectFolder) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    // maybeSpill() takes the project id before the call id and the user id last, while
    // toolResultsPath() below wants the user first.
    const auto decision = runTask(ToolResultSpiller::maybeSpill(QString(60000, u'x'), 100000, "p1", "c1", "Bash", "u1"));
    ASSERT_TRUE(decision.spilled);
    const QString expected = QDir(FileToolsSandbox::toolResultsPath("u1", "p1")).filePath("Bash-c1.txt");
    EXPECT_EQ(pathIn(*decision.message), expected);
    EXPECT_TRUE(expected.contains("scratchpad/_tool_results/"));
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(ToolResultSpill, ShellOutput) {
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).filePath("tool-results");
    // Exactly 30000 characters are returned unchanged; one more is enough to spill.
    EXPECT_EQ(runTask(processBashStdout(QString(30000, u'o'), "u-1", folder)), QString(30000, u'o'));
    const QString big = QString(30001, u'o');
    const QString message = runTask(processBashStdout(big, "u-2", folder));
    // Shell output files are named by the id alone, without a tool name in front.
    const QString path = QDir(folder).filePath("u-2.txt");
    EXPECT_EQ(message, "<persisted-output>\nOutput too large (29.3 KB). Full output saved to: " + path +
                           "\n\nPreview (first 2.0 KB):\n" + QString(2000, u'o') + "\n...\n</persisted-output>");
    EXPECT_EQ(readText(path), big);

    // persistToolResult() applies no size limit of its own: even five characters are persisted,
    // with a preview that is the whole text.
    const auto persisted = runTask(persistToolResult("short", "u-3", folder));
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->fullLength, 5);
    EXPECT_FALSE(persisted->hasMore);
    EXPECT_EQ(persisted->preview, "short");
}

}  // namespace TL_UNITY_ID

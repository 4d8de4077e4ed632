// The built-in search engine: its own ignore rules, ordering, context lines and failures.
#include <gtest/gtest.h>

#include "services/search/file_search_service.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "utils/file_tools_sandbox.h"

#include <QDateTime>
#include <QFile>

#include <sys/time.h>
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using test::runTask;

// Every test gets its own temporary folder, with the sandbox's app data root pointed at it before
// the engine is used.
class FileSearchServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(dir.path());
        root = QDir(dir.path()).canonicalPath() + QStringLiteral("/w");
    }
    // The app data root is static state that would outlive the test, so it is cleared while the
    // temporary folder still exists.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    QString add(const QString &rel, const QByteArray &bytes, int age = 0) {
        const QString path = test::writeFile(root + u'/' + rel, bytes);
        struct timeval times[2];
        // Each call dates its file ten seconds after the one before (1700000010, then 1700000020),
        // so newest-first order is the reverse of the order of adding and never depends on how
        // fast the files were written.
        times[0].tv_sec = times[1].tv_sec = 1700000000 + (++clock) * 10 - age;
        times[0].tv_usec = times[1].tv_usec = 0;
        ::utimes(path.toLocal8Bit().constData(), times);
        return path;
    }
    GrepRequest grep(GrepOutputMode mode, const QString &pattern) {
        GrepRequest r;
        r.cwd = root;
        r.path = root;
        r.pattern = pattern;
        r.outputMode = mode;
        return r;
    }

    QTemporaryDir dir;
    QString root;
    int clock = 0;
    FileSearchService engine;
};

TEST_F(FileSearchServiceTest, GlobHonoursGitignoreVcsAndBinaryExtensions) {
    // "build/" matches folders only, so the file src/build stays listed. "!keep.txt" takes back
    // what "*.txt" ignored, but "!logs/important.txt" has no effect because its parent folder is
    // itself ignored.
    add(".gitignore", "build/\n*.txt\n!keep.txt\nlogs/\n!logs/important.txt\n");
    add("build/out.md", "x");
    add("src/build", "a file named build");
    add("notes.txt", "x");
    add("keep.txt", "x");
    add("logs/important.txt", "x");
    add(".env", "SECRET=1");
    add(".git/HEAD", "ref");
    add("img.png", "png");
    add("a.md", "x");
    QFile::link(root + "/a.md", root + "/link.md");
    const GlobResult r = runTask(engine.glob(GlobRequest{root, {}, 100, "**/*", root, nullptr}));
    // Newest first.
    EXPECT_EQ(r.files, (QStringList{"a.md", ".env", "keep.txt", "src/build", ".gitignore"}));
    const GlobResult excluded = runTask(engine.glob(GlobRequest{root, {"**/.env"}, 100, "**/*", root, nullptr}));
    EXPECT_FALSE(excluded.files.contains(".env"));
}

TEST_F(FileSearchServiceTest, GlobCapsAtHundredNewestFirst) {
    for (int i = 0; i < 150; ++i) add(QStringLiteral("m/f%1.md").arg(i), "x");
    // The 5 does not lower the cap: 100 of the 150 files come back. A pattern without a slash also
    // matches inside m/.
    const GlobResult r = runTask(engine.glob(GlobRequest{root, {}, 5, "*.md", root, nullptr}));
    EXPECT_TRUE(r.truncated);
    ASSERT_EQ(r.files.size(), 100);
    EXPECT_EQ(r.files.first(), "m/f149.md");
}

TEST_F(FileSearchServiceTest, ContentContextWithoutSeparators) {
    QByteArray text;
    for (int i = 1; i <= 10; ++i) text += (i == 5 || i == 8 ? "hit " : "line ") + QByteArray::number(i) + "\n";
    add("a.txt", text);
    GrepRequest r = grep(GrepOutputMode::content, "hit");
    r.contextBefore = 2;
    r.contextAfter = 1;
    EXPECT_EQ(*runTask(engine.grep(r)).content,
              "a.txt-3-line 3\na.txt-4-line 4\na.txt:5:hit 5\na.txt-6-line 6\na.txt-7-line 7\na.txt:8:hit 8\na.txt-9-line 9");
    // The line has 600 characters without its newline: 500 are kept ("hit" and 497 x) and 100 are
    // reported as cut.
    add("long.txt", "hit" + QByteArray(597, 'x') + "\n");
    r.glob = "long.txt";
    r.contextBefore = r.contextAfter = 0;
    EXPECT_EQ(*runTask(engine.grep(r)).content, "long.txt:1:hit" + QString(497, u'x') + "…[truncated 100 chars]");
}

TEST_F(FileSearchServiceTest, CountTypeAndFailures) {
    add("a.py", "x = 1\nx = 2\n");
    add("b.js", "x = 3\n");
    GrepRequest r = grep(GrepOutputMode::count, "x =");
    EXPECT_EQ(runTask(engine.grep(r)).numMatches, 3);
    r.type = "python";
    EXPECT_EQ(*runTask(engine.grep(r)).content, "a.py:2");
    // An unknown type filters nothing, so both files count again.
    r.type = "nosuchtype";
    EXPECT_EQ(runTask(engine.grep(r)).numFiles, 2);
    try {
        runTask(engine.grep(grep(GrepOutputMode::content, "(")));
        ADD_FAILURE();
    } catch (const GrepError &e) {
        EXPECT_TRUE(e.message().startsWith("invalid regex: "));
    }
    // These bytes are not valid UTF-8, and one such file makes the whole grep throw although
    // others match. It is added last because later greps over the root would fail too; glob still
    // lists it.
    add("bad.txt", QByteArray("x = \xff\xfe\n"));
    EXPECT_THROW(runTask(engine.grep(grep(GrepOutputMode::filesWithMatches, "x"))), GrepError);
    EXPECT_EQ(runTask(engine.glob(GlobRequest{root, {}, 100, "bad.txt", root, nullptr})).files, QStringList{"bad.txt"});
    EXPECT_EQ(FileSearchService::truncateTotalIfNeeded(QString(30000, u'a')),
              QString(20000, u'a') + "\n\n[truncated 10000 chars — narrow your pattern / use offset]");
}

// A plain TEST, since the fixture's SetUp would set the root that must be absent here.
TEST(FileSearchServiceUnwarmed, FailsWithTheStateError) {
    FileToolsSandbox::setAppDataRootForTesting(QString());
    FileSearchService engine;
    EXPECT_THROW(runTask(engine.glob(GlobRequest{"/", {}, 100, "*", "/tmp", nullptr})), StateError);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl

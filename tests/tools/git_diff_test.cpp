/*
 * Builds real git repositories in a temporary folder and checks what fetchSingleFileGitDiff
 * reports for one file: status, line counts and patch text, or nothing at all. The fixture tests
 * write files, stage or commit them through the git command, and then ask for the diff by absolute
 * path. parseRawDiff is tested on a fixed string, and gitExecutable by changing PATH, which is
 * process-wide and so is put back at the end.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "plugin_system/git_executable.h"
#include "support/coro_test.h"
#include "tools/git_diff.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A real repository in a temporary folder; git runs with a fixed identity and no user config.
class GitDiffTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // Links are resolved here because git reports its top folder resolved as well. The
        // repository is a subfolder, so tests can put things beside it that are still inside tmp.
        repo = QDir(tmp.path()).canonicalPath() + "/repo";
        ASSERT_TRUE(QDir().mkpath(repo + "/sub"));
        git({"init", "-q", "-b", "main"});
    }

    // A failed assertion returns from this helper alone; the calling test goes on. args must begin
    // with the subcommand, since git takes -c settings before it.
    void git(const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(repo);
        p.start("git", QStringList{"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c",
                                   "commit.gpgsign=false"} +
                           args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // Replaces the whole content. The parent folder must exist, and the bytes are flushed when f
    // is destroyed on return, before git reads them.
    void write(const QString &rel, const QByteArray &bytes) {
        QFile f(repo + "/" + rel);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    std::optional<ToolUseDiff> diffOf(const QString &path) { return test::runTask(fetchSingleFileGitDiff(path)); }

    QTemporaryDir tmp;
    QString repo;
};

// With a four-character prefix a line is 4 + 24 + 1 = 29 bytes, so 2000 lines make 58,000 bytes.
QByteArray lines(int count, const char *prefix) {
    QByteArray out;
    for (int i = 0; i < count; ++i) out += QByteArray(prefix) + QByteArray::number(i).rightJustified(24, '0') + "\n";
    return out;
}

}  // namespace

TEST_F(GitDiffTest, UntrackedFileIsAnAllAddedDiff) {
    write("sub/new.txt", "alpha\nbeta\ngamma\n");
    const auto diff = diffOf(repo + "/sub/new.txt");
    ASSERT_TRUE(diff);
    EXPECT_EQ(*diff, (ToolUseDiff{"sub/new.txt", "added", 3, 0, "@@ -0,0 +1,3 @@\n+alpha\n+beta\n+gamma"}));
    EXPECT_EQ(diff->toJson().dump(),
              R"({"filename":"sub/new.txt","status":"added","additions":3,"deletions":0,"changes":3,)"
              R"("patch":"@@ -0,0 +1,3 @@\n+alpha\n+beta\n+gamma","repository":null})");

    // The explicit length keeps the NUL byte; without it the text would end at "ab". A NUL makes
    // the file binary, which gives no diff.
    write("sub/bin.dat", QByteArray("ab\0cd\n", 6));
    EXPECT_EQ(diffOf(repo + "/sub/bin.dat"), std::nullopt);
}

TEST_F(GitDiffTest, TrackedEditIsAModifiedDiffAgainstTheLastCommit) {
    write("a.txt", "one\ntwo\nthree\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});

    EXPECT_EQ(diffOf(repo + "/a.txt"), std::nullopt);  // unchanged

    // "two" becoming "TWO" is one deletion and one addition, and "four" is the second addition.
    write("a.txt", "one\nTWO\nthree\nfour\n");
    const auto diff = diffOf(repo + "/a.txt");
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->filename, "a.txt");
    EXPECT_EQ(diff->status, "modified");
    EXPECT_EQ(diff->additions, 2);
    EXPECT_EQ(diff->deletions, 1);
    EXPECT_EQ(diff->patch, "@@ -1,3 +1,4 @@\n one\n-two\n+TWO\n three\n+four");

    write("a.txt", "one\ntwo\nthree\n");  // edited back to the committed text
    EXPECT_EQ(diffOf(repo + "/a.txt"), std::nullopt);
}

TEST_F(GitDiffTest, NoDiffWithoutCommitsOrOutsideARepository) {
    write("staged.txt", "x\n");
    git({"add", "staged.txt"});
    EXPECT_EQ(diffOf(repo + "/staged.txt"), std::nullopt);  // "diff HEAD" has no HEAD

    const QString outside = QDir(tmp.path()).canonicalPath() + "/plain";
    ASSERT_TRUE(QDir().mkpath(outside));
    QFile f(outside + "/f.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("text\n");
    f.close();
    // git also searches parent folders, so a temporary folder inside some repository would make
    // the last check meaningless.
    QProcess probe;
    probe.setWorkingDirectory(outside);
    probe.start("git", {"rev-parse", "--show-toplevel"});
    probe.waitForFinished();
    if (probe.exitCode() == 0) GTEST_SKIP() << "the temporary folder lies inside a repository";
    EXPECT_EQ(diffOf(outside + "/f.txt"), std::nullopt);
}

TEST_F(GitDiffTest, LongPatchesAreCutButCountsCoverTheWholeChange) {
    // The prefixes differ on every line, so no line is left as context and all 2000 count on both
    // sides.
    write("big.txt", lines(2000, "old-"));
    git({"add", "big.txt"});
    git({"commit", "-q", "-m", "big"});
    write("big.txt", lines(2000, "new-"));
    const auto modified = diffOf(repo + "/big.txt");
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->additions, 2000);
    EXPECT_EQ(modified->deletions, 2000);
    // The 18 extra characters are a newline and the 17 of "[patch truncated]".
    EXPECT_EQ(modified->patch.size(), kGitDiffPatchCap + 18);
    EXPECT_TRUE(modified->patch.endsWith("\n[patch truncated]"));
    EXPECT_TRUE(modified->patch.startsWith("@@ -1,2000 +1,2000 @@\n-old-"));

    write("untracked.txt", QByteArray(40000, 'x'));
    const auto added = diffOf(repo + "/untracked.txt");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->additions, 1);
    EXPECT_EQ(added->patch.size(), kGitDiffPatchCap + 18);
    // The header takes 15 characters, its newline one and the plus sign one, which leaves the cap
    // less 17 for the text.
    EXPECT_EQ(added->patch.left(kGitDiffPatchCap), "@@ -0,0 +1,1 @@\n+" + QString(kGitDiffPatchCap - 17, 'x'));
}

TEST_F(GitDiffTest, FileNamesAreNeverPatternsOrOptions) {
    write("a.txt", "tracked\n");
    write("-p", "dash\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
    // With a.txt changed, a wrong pattern match would show up as a "modified" diff instead of an
    // empty one.
    write("a.txt", "tracked and changed\n");

    // "*.txt" would match the tracked a.txt as a pattern; as a name it is an untracked file.
    write("*.txt", "star\n");
    EXPECT_EQ(diffOf(repo + "/*.txt"), (ToolUseDiff{"*.txt", "added", 1, 0, "@@ -0,0 +1,1 @@\n+star"}));
    EXPECT_EQ(diffOf(repo + "/-p"), (ToolUseDiff{"-p", "added", 1, 0, "@@ -0,0 +1,1 @@\n+dash"}));
}

TEST_F(GitDiffTest, PathReachedThroughALinkIsMadeRepositoryRelative) {
    write("sub/n.txt", "1\n2\n");
    const QString link = QDir(tmp.path()).canonicalPath() + "/link";
    // The link lies outside the repository, so cutting the repository's path off the front of the
    // given path could not yield "sub/n.txt".
    ASSERT_TRUE(QFile::link(repo + "/sub", link));
    const auto diff = diffOf(link + "/n.txt");
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->filename, "sub/n.txt");
    EXPECT_EQ(diff->additions, 2);
}

TEST(GitDiffParse, CountsBodyLinesAndDropsHeaders) {
    // The patch starts at the "@@" line and loses the blank tail. "-gone" and "+new" are counted,
    // while "---minus", like "+++plus", stays in the patch uncounted.
    const QString raw =
        "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n keep\n-gone\n+++plus\n+new\n"
        "---minus\n\\ No newline at end of file\n  \n";
    const auto diff = parseRawDiff("x", raw);
    EXPECT_EQ(diff.status, "modified");
    EXPECT_EQ(diff.additions, 1);  // "+++plus" looks like a header and is not counted
    EXPECT_EQ(diff.deletions, 1);
    EXPECT_EQ(diff.patch, "@@ -1,3 +1,3 @@\n keep\n-gone\n+++plus\n+new\n---minus\n\\ No newline at end of file");
    EXPECT_EQ(parseRawDiff("x", "no hunks here\n").patch, "");
}

TEST(GitExecutable, FallsBackToTheRegisteredGitOnlyWhenNoneIsOnThePath) {
    resetGitExecutableForTesting();
    EXPECT_EQ(test::runTask(gitExecutable()), "git");

    // An empty folder as the whole PATH guarantees that no git is found there.
    QTemporaryDir emptyBin;
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", emptyBin.path().toUtf8());
    resetGitExecutableForTesting();
    EXPECT_EQ(test::runTask(gitExecutable()), "git");  // no resolver: still "git"
    // No reset comes between these calls, so a new resolver has to take effect even after an
    // earlier answer of "git".
    setGitPathResolver([]() -> QCoro::Task<std::optional<QString>> { co_return QString("/opt/tl/git/bin/git"); });
    EXPECT_EQ(test::runTask(gitExecutable()), "/opt/tl/git/bin/git");
    // The optional holds a value here, but a null string; that counts as no path.
    setGitPathResolver([]() -> QCoro::Task<std::optional<QString>> { co_return QString(); });
    EXPECT_EQ(test::runTask(gitExecutable()), "git");
    qputenv("PATH", savedPath);
    resetGitExecutableForTesting();
}

}  // namespace TL_UNITY_ID

/*
 * Checks how gitignore patterns are turned into regular expressions, how a list of them decides
 * about a path, how a path is made relative to a folder, and how the nearest repository root is
 * found. The matcher tests are tables of strings and need no files. FindGitRoot builds real
 * folders, a ".git" file and a symlink in a temporary directory, because its answer depends on
 * what is on disk.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "utils/git.h"
#include "utils/gitignore_matcher.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(GitIgnoreMatcher, CompilesPatternsToExpressions) {
    const struct {
        QString pattern;
        bool negated;
        QString expression;
    } cases[] = {
        {"a/**/b", false, "^a/.*/b$"},
        {"**/x", false, "^(?:.*/)?x$"},
        {"**", false, "^(?:.*/)?.*$"},
        {"a/**", false, "^a/.*$"},
        {"a**b", false, "^(?:.*/)?a[^/]*b$"},
        {"*.md", false, "^(?:.*/)?[^/]*\\.md$"},
        {"/docs", false, "^docs$"},
        {"build/", false, "^(?:.*/)?build(/.*)?$"},
        {"!keep.log", true, "^(?:.*/)?keep\\.log$"},
        {"\\!bang", false, "^(?:.*/)?!bang$"},
        {"# comment", false, "^(?:.*/)?$"},
        {"!#not-a-comment", true, "^(?:.*/)?#not-a-comment$"},
        {"file?.txt", false, "^(?:.*/)?file[^/]\\.txt$"},
        {"[!a-c]x", false, "^(?:.*/)?[^a-c]x$"},
        {"[^a]x", false, "^(?:.*/)?[\\^a]x$"},
        {"a[b", false, "^(?:.*/)?a\\[b$"},
        {"src/(x)+", false, "^src/\\(x\\)\\+$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.toStdString());
        const auto compiled = GitIgnoreMatcher::compile(c.pattern);
        EXPECT_EQ(compiled.negated, c.negated);
        EXPECT_EQ(compiled.expression.toStdString(), c.expression.toStdString());
    }
}

// A later pattern overrides an earlier one, which is why the same two patterns give opposite
// answers when swapped. Ancestors are tried as well: "/docs" compiles to ^docs$, which can't match
// docs/x itself, but its parent docs does match. "build/" accepts only a slash or the end after
// the name, so "builds" is left alone. A comment compiles to an optional folder prefix and nothing
// more, so "a/" matches it and "x" does not.
TEST(GitIgnoreMatcher, LastMatchingPatternDecidesOverPathAndAncestors) {
    const struct {
        const char *name;
        QStringList patterns;
        QString path;
        bool ignored;
    } cases[] = {
        {"log ignored", {"*.log", "!keep.log"}, "a/x.log", true},
        {"negation re-includes", {"*.log", "!keep.log"}, "a/keep.log", false},
        {"negation first loses", {"!keep.log", "*.log"}, "a/keep.log", true},
        {"folder itself", {"build/"}, "build", true},
        {"inside folder", {"build/"}, "build/x", true},
        {"nested folder", {"build/"}, "src/build/y/z", true},
        {"similar name", {"build/"}, "builds", false},
        {"anchored", {"/docs"}, "docs", true},
        {"anchored via ancestor", {"/docs"}, "docs/x", true},
        {"anchored not nested", {"/docs"}, "a/docs", false},
        {"leading dot slash and slash", {"/docs"}, "././/docs/x", true},
        {"backslashes", {"/docs"}, "docs\\sub\\f.txt", true},
        {"double star needs a folder", {"a/**/b"}, "a/b", false},
        {"double star one folder", {"a/**/b"}, "a/x/b", true},
        {"double star deep", {"a/**/b"}, "a/x/y/b", true},
        {"leading double star", {"**/x"}, "x", true},
        {"leading double star deep", {"**/x"}, "p/q/x", true},
        {"star stays in one folder", {"src/*.cpp"}, "src/a/b.cpp", false},
        {"literal bracket", {"a[b"}, "a[b", true},
        {"class", {"file[0-9].txt"}, "dir/file7.txt", true},
        {"negated class", {"file[!0-9].txt"}, "file7.txt", false},
        {"comment matches nothing real", {"# x"}, "x", false},
        {"comment matches folder-ish text", {"# x"}, "a/", true},
        {"case sensitive", {"*.MD"}, "readme.md", false},
        {"no patterns", {}, "anything", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GitIgnoreMatcher(c.patterns).ignores(c.path), c.ignored);
    }
}

// The result is empty when the path is the folder itself or lies outside it. /w/app..x shares the
// text /w/app but is a sibling, so plain prefix matching would get it wrong. A path that is
// already relative is taken as relative to the folder.
TEST(GitIgnoreMatcher, RelativeToCwd) {
    const struct {
        QString path, cwd;
        std::optional<QString> expected;
    } cases[] = {
        {"/w/app/src/a.txt", "/w/app", QString("src/a.txt")},
        {"/w/app/src/a.txt", "/w/app/", QString("src/a.txt")},
        {"src/a.txt", "/w/app", QString("src/a.txt")},
        {"/w/app", "/w/app", std::nullopt},
        {"/w/other/a.txt", "/w/app", std::nullopt},
        {"/w", "/w/app", std::nullopt},
        {"../a.txt", "/w/app", std::nullopt},
        {"/w/app..x/a", "/w/app", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.path + " in " + c.cwd).toStdString());
        EXPECT_EQ(GitIgnoreMatcher::relativeToCwd(c.path, c.cwd), c.expected);
    }
}

TEST(FindGitRoot, FindsNearestRepositoryFolderOrNone) {
    QTemporaryDir tmp;
    // findGitRoot is expected to return resolved paths, so the expected strings are built on the
    // canonical temporary folder; otherwise a link in its own path would make them differ.
    const QString top = QDir(tmp.path()).canonicalPath();
    const QString repo = top + "/repo";
    const QString deep = repo + "/a/b/c/d/e";
    ASSERT_TRUE(QDir().mkpath(deep));
    ASSERT_TRUE(QDir().mkpath(repo + "/.git"));
    // The search climbs from the given folder, here five levels, and the starting folder itself
    // counts too.
    EXPECT_EQ(findGitRoot(deep), repo);
    EXPECT_EQ(findGitRoot(repo), repo);

    // A worktree or submodule has a ".git" file; a link to a nested folder resolves first.
    const QString worktree = repo + "/a/wt";
    ASSERT_TRUE(QDir().mkpath(worktree + "/src"));
    QFile gitFile(worktree + "/.git");
    ASSERT_TRUE(gitFile.open(QIODevice::WriteOnly));
    gitFile.write("gitdir: ../../.git/worktrees/wt\n");
    gitFile.close();
    // The nearest marker wins: the search stops at the worktree's ".git" file and does not go on
    // to the repository around it.
    EXPECT_EQ(findGitRoot(worktree + "/src"), worktree);
    // The link sits outside the repository, so climbing from its own location would pass only top
    // and find nothing there. Resolved, it starts in wt/src.
    ASSERT_TRUE(QFile::link(worktree + "/src", top + "/link"));
    EXPECT_EQ(findGitRoot(top + "/link"), worktree);

    const QString plain = top + "/plain/x";
    ASSERT_TRUE(QDir().mkpath(plain));
    // A repository at the root of the disk would be found from every folder, so the last check
    // can't hold there. The skip comes this late so that the checks above still run.
    if (findGitRoot(QDir::rootPath()).has_value()) GTEST_SKIP() << "this machine has a repository at /";
    EXPECT_EQ(findGitRoot(plain), std::nullopt);
}

}  // namespace TL_UNITY_ID

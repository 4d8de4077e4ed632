// Find and replace in files through the real ripgrep executable.
#include "services/search/ripgrep_text_replace.h"
#include "services/search/ripgrep_text_search.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// These tests check file search and replace in two layers. Pure helpers that turn the "where"
// text, the query and ripgrep's JSON into plain values are compared with fixed results without
// starting a process. The fixture tests then run the real rg on small files in a temporary folder:
// a search is started, its session emits one result per file, and the task from done() gives the
// summary. Replacements go through one helper that waits for the task, after which the bytes on
// disk are compared, so the outcome is judged by the file as well as by the returned status.
QString rgPath() { return QStandardPaths::findExecutable(QStringLiteral("rg")); }

// Creates the parent folders first, so a test can name a nested path such as sub/b.txt directly.
// ASSERT_TRUE needs a void function and on failure returns from here alone, not from the calling
// test. The QFile closes at the end of the scope, so the bytes are on disk before rg opens the
// file.
void put(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, so a comparison with non-empty expected bytes fails
// for a missing file too.
QByteArray get(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

TEST(FindWhere, PiecesBecomeTargetsAndGlobs) {
    QTemporaryDir dir;
    const QString root = dir.path();
    QDir().mkpath(root + QStringLiteral("/src"));
    put(root + QStringLiteral("/src/a.ts"), "x");
    const QStringList roots{root};

    // With no text to parse, the root itself is the target. The flag in a target is false for a
    // folder and true for a file.
    FindScope scope = parseFindWhere(QString(), std::nullopt, {}, roots);
    EXPECT_EQ(scope.targets, (std::vector<TextSearchTarget>{{root, false}}));

    // A bare piece that names a folder replaces the root as target, "-" makes an exclude glob and
    // "+" an include glob; the sign is not kept in the glob.
    scope = parseFindWhere(QStringLiteral("src, -node_modules, +*.ts"), std::nullopt, {}, roots);
    EXPECT_EQ(scope.targets, (std::vector<TextSearchTarget>{{root + QStringLiteral("/src"), false}}));
    EXPECT_EQ(scope.excludeGlobs, QStringList{QStringLiteral("node_modules")});
    EXPECT_EQ(scope.includeGlobs, QStringList{QStringLiteral("*.ts")});

    // A bare piece with a wildcard counts as an include glob even without "+", and since no piece
    // names a place, the root stays the target.
    scope = parseFindWhere(QStringLiteral("*.md"), std::nullopt, {}, roots);
    EXPECT_EQ(scope.includeGlobs, QStringList{QStringLiteral("*.md")});
    EXPECT_EQ(scope.targets.size(), 1u);

    // The open-files marker expands to the passed list, and the unknown marker adds nothing.
    // "/c.txt" is passed as well but gets no target here. "src/a.ts" exists on disk as a file, so
    // its flag is true.
    scope = parseFindWhere(QStringLiteral("<OPEN FILES>, <nonsense>, src/a.ts"), QStringLiteral("/c.txt"), {QStringLiteral("/o.txt")}, roots);
    EXPECT_EQ(scope.targets, (std::vector<TextSearchTarget>{{QStringLiteral("/o.txt"), true}, {root + QStringLiteral("/src/a.ts"), true}}));
    EXPECT_EQ(scope.targets[0].toString(), QStringLiteral("TextSearchTarget(file: /o.txt)"));
}

TEST(FindWhere, RipgrepGlobs) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{"src\\lib\\*", "src/lib/**"}, {"*/x.ts", "**/x.ts"}, {"a/**/*", "a/**/*"}, {"*.md", "*.md"}, {"**/y", "**/y"}};
    for (const auto &c : cases) EXPECT_EQ(toRgGlob(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(FindArgs, OrderAndFileTargetsWithoutGlobs) {
    TextSearchQuery q;
    q.pattern = QStringLiteral("-x");
    q.includeGlobs = {QStringLiteral("*.ts")};
    q.excludeGlobs = {QStringLiteral("dist")};
    q.wholeWord = true;
    q.contextLines = 1;
    // The version-control excludes come first because --hidden would otherwise bring those folders
    // in; the query's includes and then its excludes follow. The pattern "-x" stands after -e so
    // that rg does not read it as an option, and the closing "--" does the same for the paths that
    // come after it.
    EXPECT_EQ(RipgrepTextSearch::buildArgs(q, true).join(u' '),
              QStringLiteral("--json --hidden --glob !.git --glob !.svn --glob !.hg --glob !.bzr --glob !.jj --glob !.sl "
                             "--glob *.ts --glob !dist -i -w -F -C 1 -e -x --"));
    EXPECT_FALSE(RipgrepTextSearch::buildArgs(q, false).contains(QStringLiteral("--glob")));
}

TEST(FindParse, LongLinesAndUtf16Columns) {
    // Ripgrep counts offsets in UTF-8 bytes, while the ranges count UTF-16 units. The first letter
    // takes two bytes but one unit, so bytes 10 to 12 become units 9 to 11. Its literal is split
    // off because the hex escape would otherwise swallow the following "abcdef" as digits.
    const Json wide = Json{{"line_number", 3},
                           {"lines", Json{{"text", "\xC3\xA9" "abcdefgh xy\n"}}},
                           {"submatches", Json::array({Json{{"start", 10}, {"end", 12}}})}};
    const auto line = RipgrepTextSearch::parseLine(wide, true);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->ranges, (std::vector<ResultRange>{{9, 11}}));
    EXPECT_EQ(line->text, QStringLiteral("\u00E9abcdefgh xy"));

    // The 500 letters are cut to 400 plus one ellipsis, giving 401 units. The match at 10 to 20
    // survives the cut, while the one at 450 to 455 lies past it and is dropped.
    const Json longLine = Json{{"line_number", 1},
                               {"lines", Json{{"text", std::string(500, 'a') + "\r\n"}}},
                               {"submatches", Json::array({Json{{"start", 10}, {"end", 20}}, Json{{"start", 450}, {"end", 455}}})}};
    const auto cut = RipgrepTextSearch::parseLine(longLine, true);
    EXPECT_EQ(cut->text.size(), 401);
    EXPECT_TRUE(cut->text.endsWith(QStringLiteral("\u2026")));
    EXPECT_EQ(cut->ranges.size(), 1u);
    // A record without a line number gives no line at all.
    EXPECT_FALSE(RipgrepTextSearch::parseLine(Json{{"lines", Json{{"text", "x"}}}}, true).has_value());
    // Of the three lines, the text after the last "error:" is kept; the heading line also contains
    // that word but has nothing after it.
    EXPECT_EQ(RipgrepTextSearch::summarizeError(QStringLiteral("regex parse error:\n    (\nerror: unclosed group\n")),
              QStringLiteral("unclosed group"));
}

// Gtest builds a new fixture object for each test, so each one starts with an empty folder, and
// the check for rg runs ahead of the test body.
class RipgrepFind : public ::testing::Test {
protected:
    void SetUp() override {
        if (rgPath().isEmpty()) TL_PEER_MISSING() << "ripgrep (rg) is not installed";
    }
    QTemporaryDir dir;
};

TEST_F(RipgrepFind, StreamsFilesAndSummarises) {
    put(dir.filePath("a.txt"), "one needle\ntwo\nneedle needle\n");
    put(dir.filePath("sub/b.txt"), "no\nneedle here\n");
    put(dir.filePath("c.txt"), "nothing\n");
    TextSearchQuery q;
    q.pattern = QStringLiteral("needle");
    q.targets = {{dir.path(), false}};
    q.contextLines = 1;
    auto session = RipgrepTextSearch(rgPath()).start(q);
    std::vector<FileMatches> got;
    // Connected before runTask waits for the search, so the results that arrive during the wait
    // are collected.
    QObject::connect(session.get(), &TextSearchSession::result, [&](const FileMatches &m) { got.push_back(m); });
    const TextSearchSummary summary = runTask(session->done());
    EXPECT_EQ(summary.fileCount, 2);
    // Occurrences are counted, not lines: "needle needle" adds two, so a.txt has 3 and sub/b.txt
    // has 1.
    EXPECT_EQ(summary.matchCount, 4);
    EXPECT_FALSE(summary.cancelled);
    EXPECT_FALSE(summary.errorMessage.has_value());
    ASSERT_EQ(got.size(), 2u);
    // Ripgrep searches files in parallel, so their order can differ between runs; sorting by path
    // makes the indexes below fixed.
    std::sort(got.begin(), got.end(), [](const auto &a, const auto &b) { return a.path < b.path; });
    EXPECT_EQ(got[0].path, dir.filePath("a.txt"));
    EXPECT_EQ(got[0].matchCount, 3);
    EXPECT_EQ(got[0].lines.size(), 3u);  // two match lines and the context line between them
    EXPECT_FALSE(got[0].lines[1].isMatch);
    EXPECT_EQ(got[1].path, dir.filePath("sub/b.txt"));
}

TEST_F(RipgrepFind, InvalidRegexReportsRipgrepsError) {
    put(dir.filePath("a.txt"), "x\n");
    TextSearchQuery q;
    q.pattern = QStringLiteral("(unclosed");
    q.isRegex = true;
    q.targets = {{dir.path(), false}};
    // The bad pattern is found by rg itself, and its failure arrives in the summary's errorMessage
    // instead of as an exception from the task.
    const auto session = RipgrepTextSearch(rgPath()).start(q);
    const TextSearchSummary summary = runTask(session->done());
    EXPECT_EQ(summary.fileCount, 0);
    ASSERT_TRUE(summary.errorMessage.has_value());
    EXPECT_TRUE(summary.errorMessage->contains(QStringLiteral("unclosed"))) << summary.errorMessage->toStdString();
    EXPECT_EQ(runTask(session->done()), summary) << "a second wait for the same search reads the same summary";
}

TEST_F(RipgrepFind, LimitAndCancel) {
    QByteArray many;
    // Each file holds 30 lines with two hits, 60 in total, so the limit of 50 is crossed inside
    // whichever file is reported first.
    for (int i = 0; i < 30; ++i) many += "hit hit\n";
    put(dir.filePath("a.txt"), many);
    put(dir.filePath("b.txt"), many);
    TextSearchQuery q;
    q.pattern = QStringLiteral("hit");
    q.targets = {{dir.filePath("a.txt"), true}, {dir.filePath("b.txt"), true}};
    q.maxResults = 50;
    const TextSearchSummary limited = runTask(RipgrepTextSearch(rgPath()).start(q)->done());
    EXPECT_TRUE(limited.limitHit);
    EXPECT_FALSE(limited.cancelled);
    EXPECT_EQ(limited.fileCount, 1);  // the file that crosses the limit is reported whole
    EXPECT_EQ(limited.matchCount, 60);

    auto session = RipgrepTextSearch(rgPath()).start(q);
    // The test runs no event loop between start and cancel, so the summary must name the cancel
    // and not the limit as the reason for stopping.
    session->cancel();
    const TextSearchSummary cancelled = runTask(session->done());
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.limitHit);
}

class RipgrepReplace : public RipgrepFind {
protected:
    // The temporary RipgrepTextReplace lives until the end of the full expression, hence until
    // runTask has finished the coroutine that was started on it.
    ReplaceFileResult replace(const QString &path, const char *pattern, const char *with, bool regex = false) {
        return runTask(RipgrepTextReplace(rgPath()).replaceFile(path, QString::fromUtf8(pattern), QString::fromUtf8(with), regex, true, false));
    }
};

TEST_F(RipgrepReplace, KeepsEachFilesEncodingAndLineEnds) {
    // The UTF-16 rows pass their length of 8 explicitly, two mark bytes and three two-byte
    // letters, because QByteArray would otherwise stop at the first zero byte.
    const struct {
        const char *name;
        QByteArray before;
        QByteArray after;
        ReplaceStatus status;
    } cases[] = {
        {"bom.txt", QByteArray("\xEF\xBB\xBF" "old line\nold\n"), QByteArray("\xEF\xBB\xBF" "new line\nnew\n"), ReplaceStatus::replaced},
        {"crlf.txt", QByteArray("old\r\nkeep\r\nold\r\n"), QByteArray("new\r\nkeep\r\nnew\r\n"), ReplaceStatus::replaced},
        {"nofinal.txt", QByteArray("a old\nb old"), QByteArray("a new\nb new"), ReplaceStatus::replaced},
        {"crlf-nofinal.txt", QByteArray("old\r\nold"), QByteArray("new\r\nnew"), ReplaceStatus::replaced},
        {"utf16le.txt", QByteArray("\xFF\xFEo\0l\0d\0", 8), QByteArray("\xFF\xFEo\0l\0d\0", 8), ReplaceStatus::skipped},
        {"utf16be.txt", QByteArray("\xFE\xFF\0o\0l\0d", 8), QByteArray("\xFE\xFF\0o\0l\0d", 8), ReplaceStatus::skipped},
        {"absent.txt", QByteArray("nothing here\n"), QByteArray("nothing here\n"), ReplaceStatus::unchanged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        put(path, c.before);
        const ReplaceFileResult result = replace(path, "old", "new");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(get(path), c.after);
        if (c.status == ReplaceStatus::skipped) { EXPECT_EQ(result.message, QStringLiteral("UTF-16 file")); }
    }
}

TEST_F(RipgrepReplace, UnchangedFilesAreNotWritten) {
    const QString path = dir.filePath("same.txt");
    put(path, "same same\n");
    // An hour back: a rewrite, however fast, would move it.
    const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600);
    {
        // The modification time is set through an open file, which is closed by this block before
        // the replacements run. The chosen time has whole seconds, so it can be compared exactly
        // later.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(before, QFileDevice::FileModificationTime));
    }
    // Here the pattern matches but the result equals the old text; in the next call nothing
    // matches. Both must leave the file unwritten.
    EXPECT_EQ(replace(path, "same", "same").status, ReplaceStatus::unchanged);
    EXPECT_EQ(replace(path, "absent", "x").status, ReplaceStatus::unchanged);
    EXPECT_EQ(QFileInfo(path).lastModified(), before);
}

TEST_F(RipgrepReplace, ReplacementSyntax) {
    // In literal mode "$" is doubled so that rg prints it as it is. In regex mode the group number
    // is put in braces, since rg would read "$1x" as a group named "1x". Group 12 does not exist
    // and expands to nothing, which leaves "-b".
    const struct {
        const char *replacement;
        bool regex;
        const char *expanded;
        const char *result;
    } cases[] = {
        {"$1", false, "$$1", "$1-b"},
        {"$1", true, "${1}", "a-b"},
        {"\\1", true, "${1}", "a-b"},
        {"\\\\", true, "\\", "\\-b"},
        {"$1x", true, "${1}x", "ax-b"},
        {"$12", true, "${12}", "-b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.replacement);
        EXPECT_EQ(RipgrepTextReplace::expandReplacement(QString::fromLatin1(c.replacement), c.regex), QString::fromLatin1(c.expanded));
        const QString path = dir.filePath("r.txt");
        put(path, "(a)-b\n");
        // Both patterns match the whole "(a)" and leave "-b"; the regex form escapes the outer
        // brackets and captures the letter as group 1.
        replace(path, c.regex ? "\\((a)\\)" : "(a)", c.replacement, c.regex);
        EXPECT_EQ(get(path), QByteArray(c.result) + "\n");
    }
    EXPECT_EQ(RipgrepTextReplace::expandReplacement(QStringLiteral("$$ ${name} \\n"), true), QStringLiteral("$$ ${name} \\n"));
}

TEST_F(RipgrepReplace, AWriteThatRunsOutOfSpaceLeavesTheFileWhole) {
    const QString path = dir.filePath("big.txt");
    const QByteArray before = QByteArray("old\n").repeated(1000);
    put(path, before);
    // Files may grow to 8 KiB only (the write fails as on a full disk); the replaced text needs 12.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 8192;
    // Going past the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the code under test can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ReplaceFileResult result = replace(path, "old", "longer-text");
    // Limit and handler belong to the whole process, so they are put back before the checks and
    // before later tests write files. Lowering just the soft limit is what allows raising it
    // again.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result.status, ReplaceStatus::failed);
    EXPECT_EQ(get(path), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("big.txt")}) << "no temporary file is left";
}

TEST_F(RipgrepReplace, InvalidRegexFailsWithRipgrepsText) {
    const QString path = dir.filePath("x.txt");
    put(path, "x\n");
    const ReplaceFileResult result = replace(path, "(", "y", true);
    EXPECT_EQ(result.status, ReplaceStatus::failed);
    ASSERT_TRUE(result.message);
    EXPECT_TRUE(result.message->contains(QStringLiteral("regex"))) << result.message->toStdString();
    // A missing file is also reported as a failed status and does not throw.
    EXPECT_EQ(replace(dir.filePath("missing.txt"), "a", "b").status, ReplaceStatus::failed);
}

}  // namespace

}  // namespace TL_UNITY_ID

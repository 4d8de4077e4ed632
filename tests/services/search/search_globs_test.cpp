// Glob splitting, normalising and compiling, path exclusion, paging and the grep result text.
#include <gtest/gtest.h>

#include "services/search/search_globs.h"
#include "services/search/search_types.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// Table-driven checks cover the glob helpers and the shaping of grep results, with no process and
// no disk access. Text from the user is split into globs, each glob is made relative to the
// folders involved, and a compiled matcher or a path exclusion then decides on paths. The
// exclusion has quicker ways of its own to match, so it is compared with the compiled matcher over
// a grid of globs and paths. The last tests cover paging and the text built from a result.
TEST(SearchGlobs, SplitGlobPatterns) {
    // Commas and spaces separate globs outside braces; inside them a comma belongs to the glob and
    // spaces are dropped, so "*.{ts, tsx}" stays one piece. Nested braces are counted, and a "}"
    // with no opening brace is an ordinary character.
    const struct { QString text; QStringList pieces; } cases[] = {
        {"*.{ts, tsx} *.js,*.md", {"*.{ts,tsx}", "*.js", "*.md"}},
        {"", {}},
        {" , ,", {}},
        {"a}b,c", {"a}b", "c"}},
        {"{a,{b,c}},d", {"{a,{b,c}}", "d"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(splitGlobPatterns(c.text), c.pieces);
    }
}

TEST(SearchGlobs, NormalizeSearchGlob) {
    const struct { QString glob, cwd, path; QStringList out; } cases[] = {
        {"!*.log", "/w", "/w", {"!*.log"}},
        {"src\\a\\*.ts", "/w", "/w", {"src/a/*.ts"}},
        {"././*.ts", "", "/w", {"*.ts"}},
        {"./", "/w", "/w", {}},
        {"/w/src/**/*.ts", "/w", "/w", {"src/**/*.ts"}},
        {"/w/**/*.ts", "/w", "/w", {"**/*.ts"}},
        {"/other/**/*.ts", "/w", "/w", {"/other/**/*.ts"}},
        {"src/**/*.ts", "/w", "/w/src", {"src/**/*.ts", "**/*.ts"}},
        {"!src/*.ts", "/w", "/w/src", {"!src/*.ts", "!*.ts"}},
        {"lib/*.ts", "/w", "/w/src", {"lib/*.ts"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.glob.toStdString());
        EXPECT_EQ(normalizeSearchGlob(c.glob, c.cwd, c.path), c.out);
    }
}

TEST(SearchGlobs, ExtractGlobBaseDirectory) {
    // The base ends at the last slash before the first wildcard or brace; without either, the file
    // name becomes the rest. A glob directly under the root keeps "/" as its base, which tells it
    // from a relative glob with an empty one.
    const struct { QString pattern, base, rest; } cases[] = {
        {"*.ts", "", "*.ts"},
        {"/*.ts", "/", "*.ts"},
        {"/a/b/**/*.ts", "/a/b", "**/*.ts"},
        {"/a/b/c.ts", "/a/b", "c.ts"},
        {"src/{a,b}/x", "src", "{a,b}/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.toStdString());
        const auto [base, rest] = extractGlobBaseDirectory(c.pattern);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(SearchGlobs, GlobMatcher) {
    const struct { QString glob, path; bool match; } cases[] = {
        {"**/*.ts", "a.ts", true},
        {"**/*.ts", "x/y/a.ts", true},
        {"*.ts", "x/y/a.ts", true},  // basename only
        {"src/*.ts", "src/x/a.ts", false},
        {"src/?.ts", "src/a.ts", true},
        {"*.{ts,tsx}", "a.tsx", true},
        {"*.{ts,}", "a.", true},
        {"{*.a,b}", "x.a", false},  // wildcards inside braces are literal
        {"a.b", "axb", false},
        {"[ab].ts", "[ab].ts", true},
        {"/abs/*.ts", "abs/a.ts", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.glob + " ~ " + c.path).toStdString());
        EXPECT_EQ(GlobMatcher(c.glob).matches(c.path), c.match);
    }
    // Caught by hand because the message is checked too: the open brace of "ab{c" is at index 2.
    try {
        GlobMatcher m(QStringLiteral("ab{c"));
        ADD_FAILURE();
    } catch (const GlobFormatError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).endsWith("unterminated glob brace at 2"));
    }
}

TEST(SearchGlobs, PathExclusion) {
    // A path is excluded when a pattern fits it or one of the folders above it, so "node_modules"
    // covers the files inside. The empty pattern excludes nothing.
    const PathExclusion ex({"node_modules", "**/.env", "**/plugins/cache/old/**", ""});
    EXPECT_TRUE(ex.isExcluded("/w/node_modules/x/y.js"));
    EXPECT_TRUE(ex.isExcluded("/w/app/.env"));
    EXPECT_TRUE(ex.isExcluded("/home/u/plugins/cache/old/a/b"));
    EXPECT_FALSE(ex.isExcluded("/w/app/.envrc"));
    EXPECT_FALSE(ex.isExcluded("/home/u/plugins/cache/new/a"));
    EXPECT_FALSE(PathExclusion({}).isExcluded("/anything"));

    // A batch that remembers its folders answers as single checks do, in any order.
    const QStringList paths{"/w/node_modules/x/y.js", "/w/app/.envrc", "/w/app/.env", "/w/node_modules/z.js",
                            "/home/u/plugins/cache/old/a/b", "/home/u/plugins/cache/new/a", "/w/app/src/node_modules"};
    PathExclusion::FolderMemo folders;
    // The second round starts with the memo left by the first, so remembered answers are compared
    // with single checks as well.
    for (int round = 0; round < 2; ++round)
        for (const QString &p : paths) EXPECT_EQ(ex.isExcluded(p, folders), ex.isExcluded(p)) << p.toStdString();
}

// Globs of literal text and "**" are matched without an expression; every glob must still
// exclude exactly what its compiled expression matches on the path or one of its folders.
TEST(SearchGlobs, PathExclusionAgreesWithTheCompiledGlobs) {
    const QStringList globs{"**/.env", "**/.env.*", "**/*.pem", "**/.gnupg/**", "**/.aws/credentials",
                            "**/plugins/cache/mkt/p/1.0/**", "node_modules", "*.log", "a*b*c", "**/x**y", "/w/**/z",
                            "***", "**", "*", "w/*.js", "?.txt", "{a,b}.md", "**/id_rsa", "**/a/**/b/**", "ab**ab"};
    const QStringList paths{"/w/app/.env", "/w/app/.envrc", "/w/app/prod.env", "/w/.env.local", "/w/k.pem", "/w/k.pem/x",
                            "/home/u/.gnupg/keys/a", "/home/u/.gnupg", "/home/u/.aws/credentials", "/u/my.aws/credentials",
                            "/u/plugins/cache/mkt/p/1.0/x.js", "/u/plugins/cache/mkt/p/1.0", "/u/plugins/cache/mkt/p/1.1/x",
                            "/w/node_modules/x/y.js", "/w/node_modules2/y", "/w/a.log", "/w/a.log/z", "/w/abc", "/w/ac",
                            "/w/aXbYc", "/w/x/q/y", "/w/xy", "/w/yx", "/w/q/z", "/v/q/z", "/w/z", "/w/q.js", "/w/q/r.js",
                            "/w/a.txt", "/w/ab.txt", "/w/a.md", "/w/c.md", "/w/my_id_rsa", "/a/b", "/w/a/q/b/c", "/abab",
                            "/aba", "/", "/w/sp ace/.env"};
    for (const QString &glob : globs) {
        // One glob at a time, so that a wrong answer cannot hide behind another glob that excludes
        // the same path.
        const PathExclusion exclusion({glob});
        const GlobMatcher matcher(glob);
        for (const QString &path : paths) {
            // The reference: the compiled glob on the path without its leading "/" and on each folder above it.
            QString p = path.mid(1);
            bool expected = matcher.matches(p);
            while (!expected && p.contains(u'/')) {
                p = p.left(p.lastIndexOf(u'/'));
                expected = matcher.matches(p);
            }
            EXPECT_EQ(exclusion.isExcluded(path), expected) << glob.toStdString() << " on " << path.toStdString();
        }
    }
}

TEST(SearchTypes, ApplyHeadLimit) {
    QStringList items;
    for (int i = 1; i <= 12; ++i) items << QString::number(i);
    // Two items are left after skipping 10 of 12, fewer than the limit of 5. The limit cut nothing
    // and so is not reported.
    const auto page = applyHeadLimit(items, qint64(5), 10);
    EXPECT_EQ(page.items, (QStringList{"11", "12"}));
    EXPECT_FALSE(page.appliedLimit);
    // After an offset of 2 ten items remain, so the limit does cut and is reported. A limit of
    // zero means no limit, an offset past the end gives an empty page, and a negative limit
    // throws.
    EXPECT_EQ(applyHeadLimit(items, qint64(5), 2).appliedLimit, 5);
    EXPECT_EQ(applyHeadLimit(items, qint64(0), 0).items.size(), 12);
    EXPECT_TRUE(applyHeadLimit(items, std::nullopt, 20).items.isEmpty());
    EXPECT_THROW(applyHeadLimit(items, qint64(-1), 0), ArgumentError);
}

TEST(SearchTypes, FormatGrepResult) {
    // The number after the file list counts files, and the last one counts occurrences; each picks
    // singular or plural by itself, and zero takes the plural.
    GrepResult count{GrepOutputMode::count, "a.txt:1", {}, 1, std::nullopt, 1};
    EXPECT_EQ(formatGrepResult(count), "a.txt:1\n\nFound 1 total occurrence across 1 file.");
    GrepResult emptyCount{GrepOutputMode::count, QString(), {}, 0};
    EXPECT_EQ(formatGrepResult(emptyCount), "No matches found\n\nFound 0 total occurrences across 0 files.");
    count.appliedLimit = 250;
    count.appliedOffset = 3;
    EXPECT_EQ(formatGrepResult(count), "a.txt:1\n\nFound 1 total occurrence across 1 file. with pagination = limit: 250, offset: 3");
    GrepResult content{GrepOutputMode::content, "a:1:x", {}, 0, 1};
    content.appliedLimit = 250;
    EXPECT_EQ(formatGrepResult(content), "a:1:x\n\n[Showing results with pagination = limit: 250]");
    GrepResult files{GrepOutputMode::filesWithMatches, std::nullopt, {"a", "b"}, 2};
    files.appliedOffset = 10;
    EXPECT_EQ(formatGrepResult(files), "Found 2 files offset: 10\na\nb");
    // A default result formats as an empty file list, which agrees with the mode chosen below when
    // none is given.
    EXPECT_EQ(formatGrepResult(GrepResult{}), "No files found");
    EXPECT_EQ(parseGrepOutputMode(std::nullopt), GrepOutputMode::filesWithMatches);
    EXPECT_THROW(parseGrepOutputMode(QStringLiteral("lines")), GrepError);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl

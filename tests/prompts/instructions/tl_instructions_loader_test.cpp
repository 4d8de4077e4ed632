// Instruction files on disk: the levels, includes and their cycles, comments, conditional rules
// and the include guard.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "prompts/instructions/tl_instructions_loader.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"
#include "support/yaml_bomb.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Runs the instructions loader against real files in temporary directories, one serving as the
// app-data root and one as HOME, and compares the composed text with what the levels should give.
// A test puts files in place with write(), gets a loader from makeLoader(), and checks the result
// of load() against strings built by block() and kHeader. A loader keeps its text until
// invalidate(), so a file changed after a load stays unseen until then. The root override and HOME
// belong to the whole process, which is why SetUp and TearDown change them as a pair.
class InstructionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test writes files
        // without a usable root.
        ASSERT_TRUE(root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // Has to be read before the next line overwrites it. HOME is redirected because `@~/`
        // includes resolve against it.
        savedHome = qEnvironmentVariable("HOME");
        qputenv("HOME", home.path().toUtf8());
    }
    void TearDown() override {
        // The empty string takes the override away again; load() then throws StateError, as
        // UnpreparedAppDataRootIsAStateError shows.
        FileToolsSandbox::setAppDataRootForTesting(QString());
        qputenv("HOME", savedHome.toUtf8());
    }
    // Writes a file below the app-data root (or an absolute path) and returns its path.
    QString write(const QString &relative, const QString &text) {
        // Absolute paths pass through unchanged so that a test can also place files under `home`,
        // outside the root.
        const QString path = QDir::isAbsolutePath(relative) ? relative : root.filePath(relative);
        // QFile does not create missing parent directories, so the path has to exist before the
        // open.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The bytes may still sit in the buffer here; the QFile destructor flushes and closes on
        // return, so a following load() sees the whole file.
        file.write(text.toUtf8());
        return path;
    }
    // load() yields a task; runTask drives it to its end and hands back the text, and an exception
    // from the loader surfaces here.
    QString load(TlInstructionsLoader &loader) { return test::runTask(loader.load()); }
    // The loader asks callbacks for the user and project ids. `project` is captured by copy
    // because the lambda outlives the parameter; an empty string means that no project is open.
    TlInstructionsLoader makeLoader(const QString &project = QStringLiteral("p1")) {
        return TlInstructionsLoader([] { return QStringLiteral("u1"); }, [project] { return project; });
    }
    // Builds the expected form of one file: a label with name and level description, a blank line,
    // then the content. It adds no trailing separator, so callers join blocks with a blank line
    // themselves.
    static QString block(const QString &rel, const QString &description, const QString &content) {
        return QStringLiteral("Contents of ") + rel + QStringLiteral(" (") + description + QStringLiteral("):\n\n") + content;
    }

    // GoogleTest creates a new fixture for each test and QTemporaryDir deletes its directory on
    // destruction, so files of one test never reach another.
    QTemporaryDir root;
    QTemporaryDir home;
    QString savedHome;
    // Appears once before the first block and already ends in a blank line, so blocks are appended
    // without a further separator.
    const QString kHeader = QStringLiteral(
        "User instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: These instructions "
        "OVERRIDE any default behavior and you MUST follow them exactly as written.\n\n");
};

TEST_F(InstructionsTest, LevelsLoadInOrderWithTheirDescriptions) {
    write("INSTRUCTIONS.md", "managed");
    // b.md is written before a.md so that the expected order a, b, c/z proves sorting and not
    // order of creation.
    write("rules/b.md", "rule b");
    write("rules/a.md", "rule a");
    write("rules/c/z.md", "rule cz");
    // Has no block in the expected list: a .txt file below rules/ is not taken as a rule.
    write("rules/notes.txt", "not a rule");
    write("user_u1/INSTRUCTIONS.md", "user");
    write("user_u1/projects/p1/INSTRUCTIONS.md", "project");
    write("user_u1/projects/p1/INSTRUCTIONS.local.md", "local");
    auto loader = makeLoader();
    const QString sep = QDir::separator();
    // Names found by walking rules/ carry the platform's separator, while the fixed INSTRUCTIONS
    // names keep forward slashes on every platform; the two kinds must be spelled differently
    // here.
    const QStringList blocks{block("INSTRUCTIONS.md", "the app's global instructions", "managed"),
                                    block("rules" + sep + "a.md", "the app's global instructions", "rule a"),
                                    block("rules" + sep + "b.md", "the app's global instructions", "rule b"),
                                    block("rules" + sep + "c" + sep + "z.md", "the app's global instructions", "rule cz"),
                                    block("user_u1/INSTRUCTIONS.md", "user's global instructions for all projects", "user"),
                                    block("user_u1/projects/p1/INSTRUCTIONS.md", "project instructions", "project"),
                                    block("user_u1/projects/p1/INSTRUCTIONS.local.md", "user's private project instructions",
                                          "local")};
    EXPECT_EQ(load(loader), kHeader + blocks.join("\n\n"));

    // Without a project the project rows are not read; without a user nothing is.
    auto noProject = makeLoader(QString());
    // The phrase is also part of "user's private project instructions", so this one search covers
    // both INSTRUCTIONS.md and INSTRUCTIONS.local.md of the project.
    EXPECT_FALSE(load(noProject).contains("project instructions"));
    TlInstructionsLoader signedOut([] { return QString(); }, [] { return QStringLiteral("p1"); });
    // Compares with an empty string, so the header has to be absent too, and even the app-level
    // files written above do not load.
    EXPECT_EQ(load(signedOut), QString());

    // The text is cached until invalidated.
    write("INSTRUCTIONS.md", "managed v2");
    EXPECT_FALSE(load(loader).contains("managed v2"));
    loader.invalidate();
    EXPECT_TRUE(load(loader).contains("managed v2"));
}

TEST_F(InstructionsTest, UnpreparedAppDataRootIsAStateError) {
    FileToolsSandbox::setAppDataRootForTesting(QString());
    auto loader = makeLoader();
    // A missing root is reported as an error, unlike a missing user, which gives empty text.
    EXPECT_THROW(load(loader), StateError);
}

TEST_F(InstructionsTest, IncludesFollowTheirIncluderOnceEachAndStopAtDepthFive) {
    write("user_u1/INSTRUCTIONS.md", "top @./a.md and @./b.md#section");
    // a.md is expanded before the top file's own reference to b.md is reached, so b.md comes in
    // through a.md and the later `@./b.md#section` adds nothing. The fragment after `#` is not
    // part of the path. The references to itself and back from b.md would loop forever if visited
    // files were not remembered.
    write("user_u1/a.md", "A includes @./b.md and itself @./a.md");
    write("user_u1/b.md", "B includes @./a.md");
    // A chain deeper than the limit: c0 → c1 → … → c6.
    write("user_u1/projects/p1/INSTRUCTIONS.md", "chain @./c1.md");
    // Each file names the next one. INSTRUCTIONS.md is the first level and c1 to c4 are levels two
    // to five, so c5 would be the sixth and is left out.
    for (int i = 1; i <= 6; ++i)
        write(QStringLiteral("user_u1/projects/p1/c%1.md").arg(i), QStringLiteral("c%1 @./c%2.md").arg(i).arg(i + 1));
    auto loader = makeLoader();
    const QString text = load(loader);
    const QString a = QFileInfo(root.filePath("user_u1/a.md")).absoluteFilePath();
    const QString b = QFileInfo(root.filePath("user_u1/b.md")).absoluteFilePath();
    // Depth first, each file once, the include's absolute path as its display name, level inherited.
    const qsizetype topAt = text.indexOf("Contents of user_u1/INSTRUCTIONS.md");
    // Passes only the beginning of the content to block(); a hit therefore proves name, inherited
    // description and start of text together.
    const qsizetype aAt = text.indexOf(block(a, "user's global instructions for all projects", "A includes"));
    const qsizetype bAt = text.indexOf(block(b, "user's global instructions for all projects", "B includes"));
    // indexOf gives -1 for a missing block, so the rising chain from topAt >= 0 also proves that
    // all three are present.
    EXPECT_TRUE(topAt >= 0 && aAt > topAt && bAt > aAt) << text.toStdString();
    EXPECT_EQ(text.count("Contents of " + a), 1);
    EXPECT_EQ(text.count("Contents of " + b), 1);
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(text.contains(QStringLiteral("c%1 @").arg(i))) << i;
    // Searches for "c5 @", the content of c5.md itself, because the reference "@./c5.md" still
    // stands in the text of c4.
    EXPECT_FALSE(text.contains("c5 @"));
}

TEST_F(InstructionsTest, ReferencesInCodeCommentsOrWordsAreNotIncludes) {
    // The directory need not exist: the expected paths are worked out from the text and this base
    // alone.
    const QString base = QStringLiteral("/base");
    struct Case {
        const char *text;
        QStringList expected;
    };
    const Case cases[] = {
        {"see @./x.md", {"/base/x.md"}},
        {"@docs/y.md at the start", {"/base/docs/y.md"}},
        {"mail me at a@b.com", {}},
        {"```\n@./fenced.md\n```\nafter @./after.md", {"/base/after.md"}},
        {"~~~~\n@./tilde.md\n~~~", {}},
        {"inline `@./code.md` span", {}},
        {"<!-- @./hidden.md --> @./shown.md", {"/base/shown.md"}},
        {"@#anchor and @(paren.md) and @@double.md", {}},
        {"home @~/notes.md", {QDir::cleanPath(qEnvironmentVariable("HOME") + "/notes.md")}},
        {"spaced @./my\\ file.md", {"/base/my file.md"}},
        {"twice @./x.md @./x.md", {"/base/x.md"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TlInstructionsLoader::extractIncludePaths(QString::fromUtf8(c.text), base), c.expected);
    }
}

TEST_F(InstructionsTest, HtmlCommentsAreStrippedOutsideFences) {
    struct Case {
        const char *input;
        const char *expected;
    };
    // Only a comment that opens a line is removed; one after other text stays. A line holding
    // nothing else disappears with its line break, so "a", comment, "b" becomes "a\nb\n". Text
    // without a comment comes back untouched, whereas the other rows gain a final newline. An
    // unclosed comment is kept, so a forgotten `-->` does not swallow the rest of the file.
    const Case cases[] = {
        {"no comment", "no comment"},
        {"a\n<!-- gone -->\nb", "a\nb\n"},
        {"a\n<!-- multi\nline -->\nb", "a\nb\n"},
        {"<!-- x --> kept tail", " kept tail\n"},
        {"text <!-- stays --> mid", "text <!-- stays --> mid\n"},
        {"```\n<!-- in fence -->\n```", "```\n<!-- in fence -->\n```\n"},
        {"<!-- never closed\nrest", "<!-- never closed\nrest\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TlInstructionsLoader::stripHtmlComments(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
            << c.input;

    // A file that is only a comment contributes nothing, nor do its includes.
    write("user_u1/INSTRUCTIONS.md", "<!-- @./inc.md -->");
    // Exists so that an include followed out of the comment would show up as text.
    write("user_u1/inc.md", "included");
    auto loader = makeLoader();
    EXPECT_EQ(load(loader), QString());
}

TEST_F(InstructionsTest, ConditionalRulesWaitForAMatchingFileAndCarryTheirIncludes) {
    // The include is resolved from the rule's own directory, so `../extra.md` leads from
    // user_u1/rules to user_u1/extra.md.
    write("user_u1/rules/ts.md", "---\npaths: src/**/*.{ts,tsx}\n---\nTypeScript rule @../extra.md");
    write("user_u1/extra.md", "Extra detail");
    write("user_u1/rules/always.md", "---\ndescription: no paths\n---\nAlways rule");
    write("user_u1/rules/star.md", "---\npaths:\n  - \"**\"\n---\nStar rule");
    auto loader = makeLoader();
    const QString text = load(loader);
    EXPECT_TRUE(text.contains("Always rule"));
    EXPECT_TRUE(text.contains("Star rule")) << "\"**\" alone sets no condition";
    EXPECT_FALSE(text.contains("TypeScript rule"));
    EXPECT_FALSE(text.contains("Extra detail"))
        << "the rule's include travels with the rule";

    const QString cwd = QStringLiteral("/work/proj");
    // Neither path matches: README.md misses the pattern, and the .ts file would fit it but lies
    // outside `cwd`, against which patterns are applied.
    EXPECT_TRUE(loader.loadConditionalRules({"/work/proj/README.md", "/elsewhere/src/a.ts"}, cwd).isEmpty());
    // Relative to `cwd` the paths are src/app/x.tsx and src/y.ts; `**` also matches zero
    // directories. Two matching files still give the rule once. This relies on the load() above,
    // which collected the conditional rules.
    const QStringList matched = loader.loadConditionalRules({"/work/proj/src/app/x.tsx", "/work/proj/src/y.ts"}, cwd);
    const QString sep = QDir::separator();
    ASSERT_EQ(matched.size(), 1);
    // The frontmatter is gone, and the include follows its rule after a blank line without a label
    // of its own.
    EXPECT_EQ(matched[0], block("user_u1/rules" + sep + "ts.md", "user's global instructions for all projects",
                                "TypeScript rule @../extra.md\n\nExtra detail"));
    loader.invalidate();
    EXPECT_TRUE(loader.loadConditionalRules({"/work/proj/src/y.ts"}, cwd).isEmpty()) << "rebuilt by the next load";
}

TEST_F(InstructionsTest, ARuleWhoseAliasesStandForAMillionPathsHasNoFrontmatter) {
    // Refused as frontmatter, as a broken one is: the rule then holds for every file.
    write("user_u1/rules/bomb.md", "---\n" + tl::test::yamlAliasBomb(6, "paths: *a5\n") + "---\nBomb rule");
    auto loader = makeLoader();
    // A rule with a working `paths` condition would be held back from load(), so its presence
    // shows that the condition was dropped.
    EXPECT_TRUE(load(loader).contains("Bomb rule"));
}

TEST_F(InstructionsTest, IncludesOfSecretFilesAreNeverInlined) {
    // Lands in the temporary HOME, the place `@~/` points to since SetUp, and not in the home
    // directory of whoever runs the tests.
    write(home.filePath(".ssh/id_rsa"), "PRIVATE KEY");
    write("user_u1/projects/p1/.env", "API_KEY=secret");
    write("user_u1/projects/p1/ok.txt", "fine");
    write("user_u1/projects/p1/INSTRUCTIONS.md", "@~/.ssh/id_rsa @./.env @./ok.txt");
    auto loader = makeLoader();
    const QString text = load(loader);
    EXPECT_FALSE(text.contains("PRIVATE KEY"));
    EXPECT_FALSE(text.contains("API_KEY"));
    // The control for the two checks above: includes of this file are followed, so the missing
    // texts were refused and not merely overlooked.
    EXPECT_TRUE(text.contains("fine"));

    // A guard of the caller (the user's Read deny rules) is obeyed as well.
    TlInstructionsLoader guarded([] { return QStringLiteral("u1"); }, [] { return QStringLiteral("p1"); },
                                 [](const QString &path) { return !path.endsWith("ok.txt"); });
    // The unguarded loader inlined the same ok.txt, so its absence here comes from the predicate
    // returning false.
    EXPECT_FALSE(load(guarded).contains("fine"));
}

TEST_F(InstructionsTest, NonTextAndUndecodableFilesAreSkipped) {
    write("user_u1/projects/p1/INSTRUCTIONS.md", "@./pic.png @./bad.md @./noext");
    write("user_u1/projects/p1/pic.png", "png text");
    write("user_u1/projects/p1/noext", "no extension is text");
    // Written through QFile directly because write() encodes a QString as UTF-8 and could not
    // produce these invalid bytes.
    QFile bad(root.filePath("user_u1/projects/p1/bad.md"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // The space ends the `\xfd` escape; the "b" of "broken" is a hex digit and would otherwise be
    // read as part of it.
    bad.write("\xff\xfe\xfd broken");
    // `bad` lives until the end of the test, so it must be closed explicitly for the bytes to be
    // on disk before the load.
    bad.close();
    auto loader = makeLoader();
    const QString text = load(loader);
    // The content is plain text, so it is the .png extension that keeps the file out.
    EXPECT_FALSE(text.contains("png text"));
    EXPECT_FALSE(text.contains("broken"));
    EXPECT_TRUE(text.contains("no extension is text"));
}

}  // namespace

}  // namespace TL_UNITY_ID

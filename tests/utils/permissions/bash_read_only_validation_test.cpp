/*
 * Checks which shell commands count as read-only, in three layers that build on each other. The
 * first judges a single segment by its text, the second a whole command together with the current
 * directory and git, and the third adds the path checks on top. The fixtures create real folders
 * because the answer for git depends on what lies in the current directory, and the path checks
 * need working directories and rules. A command that passes the first two layers can still be
 * refused by the third.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/tl_permission_context.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// One command and the answer expected for it. The text is a C++ literal, so its backslashes are
// halved before the shell rules see it: "\\;" stands for \; in the command.
struct SegmentCase {
    const char *command;
    bool readOnly;
};

// Kept as a constant so the last test can show that the path-checking variant hands on the same
// reason for a command that is not read-only.
const QString kNotReadOnly = QStringLiteral("Command is not read-only, requires further permission checks");

}  // namespace

// Pairs commands that differ in one detail, so a row shows what tips the answer: "cat '*.txt'"
// passes and "cat *.txt" does not, because the shell would replace the second with names unknown
// at this point.
TEST(BashReadOnlyValidation, SegmentTable) {
    // In the network path row, eight backslashes in the source become four in the command, and two
    // once the shell has unquoted them, which leaves \\server\share.
    const SegmentCase cases[] = {
        // discards and a trailing 2>&1 are removed first
        {"ls -la 2>/dev/null", true},
        {"cat notes.txt > /dev/null", true},
        {"wc -l notes.txt 2>&1", true},
        {"grep -r foo . 2>&1", true},
        {"cat a > out.txt", false},
        // unquoted expansions
        {"echo '$HOME'", true},
        {"echo $HOME", false},
        {"echo \"$HOME\"", false},
        {"cat *.txt", false},
        {"cat '*.txt'", true},
        // find
        {"find . -name x", true},
        {"find . -name x -delete", false},
        {"find . -exec rm {} \\;", false},
        {"find . \\( -name a -o -name b \\)", true},
        // options that write files or run commands, in forms the character rules let through
        {"find . -fls list.txt", false},
        {"find . -fprint list.txt", false},
        {"find . -fprint0 list.txt", false},
        {"find . -fprintf list.txt %p", false},
        {"find . -execdir ls +", false},
        {"find . -ok ls +", false},
        {"find . -okdir ls +", false},
        // jq
        {"jq . data.json", true},
        {"jq -f prog.jq data.json", false},
        {"jq env", false},
        {"jq . data.json -r", false},
        // uniq reads standard input only
        {"uniq -c", true},
        {"uniq notes.txt", false},
        // ls-remote operands
        {"git ls-remote origin", true},
        {"git ls-remote https://host/x", false},
        {"git ls-remote git@host:x", false},
        {"git ls-remote host:x", false},
        // line breaks and back-quotes
        {"rg 'foo\nbar'", false},
        {"cat x `whoami`", false},
        // row predicates
        {"sed -n 1p f", true},
        {"sed -i s/a/b/ f", false},
        // name patterns without a table row
        {"docker ps", true},
        {"docker images", true},
        {"pwd", true},
        {"pwd x", false},
        {"node --version", true},
        {"history 20", true},
        {"ifconfig eth0", true},
        {"cd src", true},
        {"echo hi 2>&1", true},
        {"zazova --help", true},
        // git options that run code
        {"git -c core.pager=x log", false},
        {"cat git -c x", false},
        // brace expansion and variables after the key
        {"grep {a,b} f", false},
        {"grep x {1..3}", false},
        {"grep '$x' f", false},
        // network paths
        {"cat \\\\\\\\server\\\\share", false},
        {"rm x", false},
    };
    // EXPECT, not ASSERT, lets the remaining rows run after a mismatch, and the command is printed
    // because the two booleans alone would not identify the row.
    for (const SegmentCase &c : cases) EXPECT_EQ(isCommandReadOnly(c.command), c.readOnly) << c.command;
}

// Follows shell quoting: double quotes stop globbing but not variables, and a backslash stops
// both.
TEST(BashReadOnlyValidation, UnquotedExpansion) {
    EXPECT_TRUE(containsUnquotedExpansion("echo $1"));
    // Still an expansion inside double quotes, unlike the star in "a*b" below.
    EXPECT_TRUE(containsUnquotedExpansion("echo \"$@\""));
    EXPECT_TRUE(containsUnquotedExpansion("ls a?"));
    // The command holds \$HOME, so the dollar sign is escaped and stays literal.
    EXPECT_FALSE(containsUnquotedExpansion("echo \\$HOME"));
    EXPECT_FALSE(containsUnquotedExpansion("echo \"a*b\""));
    EXPECT_FALSE(containsUnquotedExpansion("echo $(id)"));  // caught by the patterns instead
    // A dollar sign with no name after it expands to nothing else; the shell prints it as it is.
    EXPECT_FALSE(containsUnquotedExpansion("echo $"));
}

// Gives each test an empty directory of its own, so the checks on the current directory start
// without any git layout and a test adds just the entries it needs.
class ReadOnlyConstraintsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // Uses the resolved path, so a link in the temporary folder's own path plays no part in
        // the checks.
        cwd = QDir(tmp.path()).canonicalPath();
    }
    // ASSERT needs a function returning void and leaves only that function, so a failure here is
    // recorded but the calling test continues.
    void mkdir(const QString &rel) { ASSERT_TRUE(QDir(cwd).mkpath(rel)); }
    // Creates an empty file. QFile does not create missing folders, so the parent must exist
    // first; the test below makes .git before .git/HEAD.
    void touch(const QString &rel) {
        QFile f(cwd + "/" + rel);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QTemporaryDir tmp;
    QString cwd;
};

// Separates the three verdicts: allow ends the question, passthrough leaves it to further checks,
// and ask is expected for the network path. The reason is compared too, since several rows share
// passthrough for different causes.
TEST_F(ReadOnlyConstraintsTest, WholeCommandVerdicts) {
    const struct {
        const char *command;
        // Supplied by the caller, not worked out by the function under test, so a row must set it
        // to match its command, as the one with "cd sub" does.
        bool hasCd;
        ReadOnlyVerdict verdict;
        const char *reason;
    } cases[] = {
        {"ls && cat README.md", false, ReadOnlyVerdict::allow, ""},
        {"ls && rm x", false, ReadOnlyVerdict::passthrough,
         "Command is not read-only, requires further permission checks"},
        {"cd sub && git log", true, ReadOnlyVerdict::passthrough,
         "Compound commands with cd and git require permission checks for enhanced security"},
        {"echo x > hooks/pre-commit && git status", false, ReadOnlyVerdict::passthrough,
         "Compound commands that create git internal files and run git require permission checks for enhanced "
         "security"},
        {"echo x > ./refs/heads/main; git log", false, ReadOnlyVerdict::passthrough,
         "Compound commands that create git internal files and run git require permission checks for enhanced "
         "security"},
        {"cat 'unterminated", false, ReadOnlyVerdict::passthrough,
         "Command cannot be parsed, requires further permission checks"},
        {"git log \\\\\\\\server\\\\share", false, ReadOnlyVerdict::ask,
         "Command contains Windows UNC path that could be vulnerable to WebDAV attacks"},
        {"   ", false, ReadOnlyVerdict::allow, ""},
        {"git status", false, ReadOnlyVerdict::allow, ""},
    };
    // The directory stays empty during the loop: the commands are only examined, never run, so the
    // row that writes to hooks/pre-commit leaves nothing behind for later rows.
    for (const auto &c : cases) {
        const ReadOnlyResult r = checkReadOnlyConstraints(c.command, c.hasCd, cwd);
        EXPECT_EQ(r.verdict, c.verdict) << c.command;
        EXPECT_EQ(r.reason, QString::fromUtf8(c.reason)) << c.command;
    }
    EXPECT_EQ(readOnlyVerdictDebugText(ReadOnlyVerdict::passthrough), "ReadOnlyVerdict.passthrough");
}

// Shows that the answer for the same "git log" follows the directory's contents. Git can take a
// folder laid out like a repository as one and use the configuration it finds there, so such a
// folder calls for a further check.
TEST_F(ReadOnlyConstraintsTest, BareRepositoryLayoutRefusesGit) {
    EXPECT_FALSE(isCurrentDirectoryBareGitRepo(cwd));
    // A single refs folder is enough for the layout to count; HEAD and objects are not needed.
    mkdir("refs");
    EXPECT_TRUE(isCurrentDirectoryBareGitRepo(cwd));
    const ReadOnlyResult bare = checkReadOnlyConstraints("git log", false, cwd);
    EXPECT_EQ(bare.verdict, ReadOnlyVerdict::passthrough);
    EXPECT_EQ(bare.reason, "Git commands in directories with bare repository structure require permission checks "
                           "for enhanced security");
    // Not git: the layout does not matter.
    EXPECT_EQ(checkReadOnlyConstraints("ls", false, cwd).verdict, ReadOnlyVerdict::allow);
    // The refs folder stays in place, so the answer below changes only because a .git folder with
    // a HEAD file now marks an ordinary repository. The file cannot be created before the folder.
    mkdir(".git");
    touch(".git/HEAD");
    EXPECT_FALSE(isCurrentDirectoryBareGitRepo(cwd));
    EXPECT_EQ(checkReadOnlyConstraints("git log", false, cwd).verdict, ReadOnlyVerdict::allow);
}

// The two helpers behind the compound-command reasons: one finds git as a command in any segment,
// the other finds writes to names that belong to a repository's inside.
TEST(BashReadOnlyValidation, GitDetectionAndInternalWrites) {
    EXPECT_TRUE(commandHasAnyGit("ls && git status"));
    // Wrappers such as timeout are looked through, whereas git as an argument of echo does not
    // count.
    EXPECT_TRUE(commandHasAnyGit("timeout 5 git log"));
    EXPECT_FALSE(commandHasAnyGit("echo git"));
    // Text with an unterminated quote gives false here; checkReadOnlyConstraints reports such text
    // as unparsable by itself.
    EXPECT_FALSE(commandHasAnyGit("cat 'x"));
    EXPECT_TRUE(commandWritesToGitInternalPaths("echo x > HEAD"));
    // Appending counts as writing, and the leading slash does not stop the match on objects.
    EXPECT_TRUE(commandWritesToGitInternalPaths("echo x >> /objects/ab"));
    // The write comes from the command's operand here, not from a redirection.
    EXPECT_TRUE(commandWritesToGitInternalPaths("touch hooks/post-checkout"));
    // Paths under .git do not count for this helper, which matches the names of a bare layout such
    // as hooks and refs.
    EXPECT_FALSE(commandWritesToGitInternalPaths("echo x > .git/hooks/x"));
    // The whole path component has to match, so a longer name that merely starts with refs is left
    // alone.
    EXPECT_FALSE(commandWritesToGitInternalPaths("echo x > refsx"));
}

// Read-only never means "may read anything": the path checks still see every path named.
class ReadOnlyPathChecksTest : public ::testing::Test {
protected:
    // Builds one allowed folder with a sibling next to it, so "../outside/b.txt" is a real file
    // that the checks can reach but the working directories do not cover.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        base = QDir(tmp.path()).canonicalPath();
        ASSERT_TRUE(QDir(base).mkpath("work") && QDir(base).mkpath("outside"));
        // The .env file lies inside work on purpose: its refusal cannot come from the location,
        // only from the rules.
        for (const char *f : {"work/a.txt", "work/.env", "outside/b.txt"}) {
            QFile file(base + "/" + f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        work = base + "/work";
        ctx.workingDirs = WorkingDirSet({work});
        ctx.rules.bundled = bundledDefaultRules();
    }
    // Shortens the calls that need only the verdict. The second argument states that the command
    // has no cd, which holds for the commands passed here.
    ReadOnlyVerdict verdict(const QString &command) {
        return checkReadOnlyWithPathChecks(command, false, work, ctx).verdict;
    }
    QTemporaryDir tmp;
    QString base, work;
    TlPermissionContext ctx;
};

// First the commands that stay allowed, then ones that are read-only in form but name a path that
// is not free to read.
TEST_F(ReadOnlyPathChecksTest, ReadOnlyCommandsStillPassThePathChecks) {
    EXPECT_EQ(verdict("cat a.txt"), ReadOnlyVerdict::allow);
    EXPECT_EQ(verdict("tac a.txt"), ReadOnlyVerdict::allow);
    EXPECT_EQ(verdict("echo hello"), ReadOnlyVerdict::allow);
    EXPECT_EQ(verdict("date +%s"), ReadOnlyVerdict::allow);
    // Built as QString because two entries contain the absolute base path. The paths appear as
    // operands, as the value of --reference=, and in the second segment of a compound command, so
    // each of these places must be examined.
    for (const QString &command : {QString("cat ../outside/b.txt"), QString("tac ../outside/b.txt"),
                                   QString("tree ../outside"), QString("grep -r x ../outside"),
                                   QString("fd x ../outside"), QString("cat .env"), QString("tac .env"),
                                   QString("date --reference=" + base + "/outside/b.txt"),
                                   QString("ls && rev " + base + "/outside/b.txt")}) {
        const ReadOnlyResult r = checkReadOnlyWithPathChecks(command, false, work, ctx);
        // Accepts any verdict but allow, since a path may lead to a question or to a denial
        // depending on the rule it meets.
        EXPECT_NE(r.verdict, ReadOnlyVerdict::allow) << command.toStdString();
    }
    // The flag tells the caller which variant produced the result: the same allowed command
    // carries true here and false from the check that never looks at paths.
    EXPECT_TRUE(checkReadOnlyWithPathChecks("cat a.txt", false, work, ctx).pathsChecked);
    EXPECT_FALSE(checkReadOnlyConstraints("cat a.txt", false, work).pathsChecked);
    // The shape verdicts pass through unchanged.
    EXPECT_EQ(checkReadOnlyWithPathChecks("rm a.txt", false, work, ctx).reason, kNotReadOnly);
}

}  // namespace TL_UNITY_ID

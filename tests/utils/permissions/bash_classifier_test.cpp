/*
 * Pins down two table-driven readings of a bash line: whether it is on the list of commands
 * allowed without asking, and which display category it belongs to. The first answers ask for
 * whatever it does not recognize. The second splits the line into parts, takes the head of each
 * and combines their flags.
 */
#include <gtest/gtest.h>

#include "utils/permissions/bash_classifier.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(BashClassifier, SafeListTable) {
    // Matching goes by whole words: `ls` does not cover `lsof`, and `python` as an argument asks
    // while `pythonic` does not. Chaining, pipes, redirection and substitution ask even after a
    // listed command. For gh, `owner/repo` is fine, but a second slash names a host and asks.
    const struct {
        const char *command;
        BashClassifierVerdict verdict;
    } cases[] = {
        {"ls -la", BashClassifierVerdict::allow},
        {"git status --short", BashClassifierVerdict::allow},
        {"npm ls", BashClassifierVerdict::allow},
        {"gh pr view 12", BashClassifierVerdict::allow},
        {"gh repo view owner/repo", BashClassifierVerdict::allow},
        {"  pwd  ", BashClassifierVerdict::allow},
        {"ls; rm -rf x", BashClassifierVerdict::ask},
        {"cat a > b", BashClassifierVerdict::ask},
        {"echo $(id)", BashClassifierVerdict::ask},
        {"git log | head", BashClassifierVerdict::ask},
        {"git push", BashClassifierVerdict::ask},
        {"env", BashClassifierVerdict::ask},
        {"lsof", BashClassifierVerdict::ask},
        {"echo python", BashClassifierVerdict::ask},
        {"cat npm run x", BashClassifierVerdict::ask},
        {"echo pythonic shell", BashClassifierVerdict::allow},
        {"gh repo view host/owner/repo", BashClassifierVerdict::ask},
        {"gh pr view 1 --repo=git@host:x", BashClassifierVerdict::ask},
        {"gh pr view https://host/x/y/pull/1", BashClassifierVerdict::ask},
        {"gh api repos", BashClassifierVerdict::ask},
        {"gh pr create", BashClassifierVerdict::ask},
        {"", BashClassifierVerdict::ask},
    };
    for (const auto &c : cases) EXPECT_EQ(classifyBashCommand(c.command), c.verdict) << c.command;
    EXPECT_EQ(bashClassifierVerdictDebugText(BashClassifierVerdict::allow), "BashClassifierVerdict.allow");
    // `a/b/c` has a host part. In the second call the value after `=` is empty and `a/b` is a
    // separate argument with a single slash.
    EXPECT_TRUE(ghIsDangerous("gh pr view --repo=a/b/c"));
    EXPECT_FALSE(ghIsDangerous("gh pr view --repo= a/b"));
}

TEST(BashClassifier, DisplayCategories) {
    // The flags stand for search, read and list, in that order. Parts are combined, so `cat |
    // grep` sets two, but one unknown part such as `rm` clears them all. `command`, a leading
    // backslash and assignments are skipped to find the head; `env` is not.
    const struct {
        const char *command;
        BashCommandKind kind;
    } cases[] = {
        {"grep foo file", {true, false, false}},
        {"cat a.txt | grep x", {true, true, false}},
        {"ls src && tree", {false, false, true}},
        {"cat a && rm a", {}},
        {"echo hi", {}},
        {"FOO=1 cat x", {false, true, false}},
        {"command ls", {false, false, true}},
        {"\\ls", {false, false, true}},
        {"env FOO=1 ls", {}},
        {"gh pr list", {false, true, false}},
        {"grep -r foo src > hits.txt", {true, false, false}},
        {"", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(categorizeBashCommand(c.command), c.kind) << c.command;
    EXPECT_EQ(splitBashCommandParts("grep -r foo src > hits.txt"), QStringList{"grep -r foo src"});
    EXPECT_EQ(splitBashCommandParts("cat a 2>&1"), QStringList{"cat a 2"});
    // A separator inside quotes does not split. Redirection targets and heredoc markers are
    // dropped from the parts.
    EXPECT_EQ(splitBashCommandParts("echo 'a | b' && wc"), (QStringList{"echo 'a | b'", "wc"}));
    EXPECT_EQ(splitBashCommandParts("sort << EOF; head"), (QStringList{"sort", "head"}));
    EXPECT_EQ(extractCmdHead("A=1 B=2"), "");
    EXPECT_EQ(extractCmdHead("command"), "");
}

}  // namespace TL_UNITY_ID

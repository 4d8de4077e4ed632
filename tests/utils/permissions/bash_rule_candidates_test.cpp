/*
 * Checks the strings under which a shell command is looked up in permission rules, and the
 * stripping steps that produce them. A command yields its whole text after wrappers are removed,
 * then its segments, then shorter forms of these, without repeats. The stripping exists twice,
 * once on raw text and once on word lists, and the tables hold both to similar cases.
 */
#include <gtest/gtest.h>

#include "utils/permissions/bash_rule_candidates.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// For the NODE_ENV row, the whole text loses its assignment and timeout and gives "npm test"
// first. The segment then follows as written, and last without the assignment, as "timeout 30 npm
// test". FOO is not taken off the whole text, so there the full command comes first.
TEST(BashRuleCandidates, CandidatesInFirstFoundOrder) {
    const struct {
        QString command;
        QStringList candidates;
    } cases[] = {
        {"npm test", {"npm test"}},
        {"FOO=1 npm test", {"FOO=1 npm test", "npm test"}},
        {"NODE_ENV=production timeout 30 npm test",
         {"npm test", "NODE_ENV=production timeout 30 npm test", "timeout 30 npm test"}},
        {"ls && git status", {"ls && git status", "ls", "git status"}},
        {"echo 'unterminated && ls", {"echo 'unterminated && ls"}},
        {"env FOO=1 make", {"env FOO=1 make"}},
        {"nice -n 10 make 2>&1 > build.log", {"make 2>&1 > build.log", "make"}},
        {"xargs rm < list.txt", {"xargs rm < list.txt", "xargs rm"}},
        {"  ", {}},
        {"A=1 B=2", {"A=1 B=2", "B=2"}},  // the last word is never counted as an assignment
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        // Compares the lists in order, so a repeated candidate or a swapped pair fails as well.
        EXPECT_EQ(bashRuleCandidates(c.command), c.candidates);
    }
}

// The body would otherwise offer "rm -rf /" as a command, although cat only receives it as input.
TEST(BashRuleCandidates, HeredocBodiesAreNotCandidates) {
    const QString command = QStringLiteral("cat <<EOF | sh\nrm -rf /\nEOF");
    const QStringList candidates = bashRuleCandidates(command);
    // ASSERT stops the test here on a wrong count, because the lines below index the list.
    ASSERT_EQ(candidates.size(), 3);
    EXPECT_EQ(candidates[0], command);
    // Only the start of the placeholder is compared, as the segment holds a generated name in
    // place of the body.
    EXPECT_TRUE(candidates[1].startsWith("cat __HEREDOC_0_")) << candidates[1].toStdString();
    EXPECT_EQ(candidates[2], "sh");
}

TEST(BashRuleCandidates, EnvAndXargsAreNotStripped) {
    // Candidates also feed allow matching: taking off "xargs" would let an exact rule "rm foo"
    // allow "xargs rm foo", which removes whatever the input names as well.
    EXPECT_EQ(bashRuleCandidates("xargs rm foo"), QStringList{"xargs rm foo"});
    // LD_PRELOAD changes what runs inside make, so a rule for plain make must not match this
    // command.
    EXPECT_EQ(bashRuleCandidates("env LD_PRELOAD=/tmp/x.so make"), QStringList{"env LD_PRELOAD=/tmp/x.so make"});
}

// Removal repeats until no known wrapper is left, so "nice -5 nohup time make" ends as "make".
// Anything not fully understood leaves the text whole: the unknown flag -x, stdbuf without an
// option, or a quoted value.
TEST(BashRuleCandidates, StripsSafeWrappersFromRawText) {
    const struct {
        QString command;
        QString stripped;
    } cases[] = {
        {"# build it\nmake", "make"},
        {"timeout --kill-after=5s 1m make", "make"},
        {"timeout -s KILL 5 make", "make"},
        {"timeout -- 5 make", "make"},
        {"timeout -x 5 make", "timeout -x 5 make"},
        {"nice -n 10 make", "make"},
        {"nice -5 nohup time make", "make"},
        {"stdbuf -oL grep x", "grep x"},
        {"stdbuf grep x", "stdbuf grep x"},
        {"LANG=C RUST_LOG=debug cargo run", "cargo run"},
        {"timeout 5 LANG=C make", "LANG=C make"},  // assignments are only removed before wrappers
        {"LANG=\"C\" make", "LANG=\"C\" make"},
        {"SECRET=1 make", "SECRET=1 make"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        EXPECT_EQ(stripSafeWrappers(c.command), c.stripped);
    }
}

// In "echo 5 > f" the 5 is dropped too, because a number before the arrow is taken as a file
// descriptor. Operators such as the pipe vanish, while words on both sides of it stay.
TEST(BashRuleCandidates, StripsRedirectsAndWrappersFromWords) {
    const struct {
        QString segment;
        QStringList words;
    } cases[] = {
        {"echo 5 > f", {"echo"}},
        {"cat < in.txt", {"cat"}},
        {"make 2>&1 | tee", {"make", "tee"}},
        {"ls *.txt >> out", {"ls", "*.txt"}},
        {"echo x >| forced", {"echo", "x"}},
        {"echo x # note", {"echo", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.segment.toStdString());
        EXPECT_EQ(stripRedirectsFromArgv(tokenizeShell(c.segment)), c.words);
    }

    // timeout needs a valid duration before it is removed, so "soon" leaves the list as it was. A
    // lone nohup gives an empty list, but a lone timeout stays because its duration is missing.
    const struct {
        QStringList argv;
        QStringList stripped;
    } wrappers[] = {
        {{"timeout", "--kill-after=5s", "1m", "make"}, {"make"}},
        {{"timeout", "-s", "KILL", "5", "make"}, {"make"}},
        {{"timeout", "-k5", "--foreground", "10", "make"}, {"make"}},
        {{"timeout", "-x", "5", "make"}, {"timeout", "-x", "5", "make"}},
        {{"timeout", "soon", "make"}, {"timeout", "soon", "make"}},
        {{"timeout"}, {"timeout"}},
        {{"nice", "-n", "10", "make"}, {"make"}},
        {{"nice", "-5", "--", "make"}, {"make"}},
        {{"time", "nohup", "make"}, {"make"}},
        {{"stdbuf", "-oL", "-eL", "grep", "x"}, {"grep", "x"}},
        {{"stdbuf", "grep", "x"}, {"stdbuf", "grep", "x"}},
        {{"nohup"}, {}},
        {{"env", "make"}, {"env", "make"}},
    };
    for (const auto &c : wrappers) {
        SCOPED_TRACE(c.argv.join(u' ').toStdString());
        // Kept to show that stripping returns a new list and leaves the caller's own untouched.
        const QStringList before = c.argv;
        EXPECT_EQ(stripWrappersFromArgv(c.argv), c.stripped);
        EXPECT_EQ(c.argv, before);
    }
}

}  // namespace TL_UNITY_ID

/*
 * Pins down which permission rules are offered for a bash command and which prefix a rule starts
 * from. prefixRuleContents flattens the updates of bashSuggestionForCommand into rule texts,
 * checking source, bucket and tool on the way, and the table compares these texts. The second test
 * calls the prefix helpers directly, without the update wrapping.
 */
#include <gtest/gtest.h>

#include "utils/bash/bash_command_prefix.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The rule contents of a suggestion list (one add-rules update, Bash rules, user settings).
QStringList prefixRuleContents(const QList<PermissionUpdate> &updates) {
    QStringList out;
    EXPECT_EQ(updates.size(), 1);
    for (const PermissionUpdate &u : updates) {
        const auto *add = std::get_if<AddRulesUpdate>(&u);
        EXPECT_TRUE(add);
        // EXPECT_TRUE does not stop the function, so a null pointer must be skipped here.
        if (!add) continue;
        EXPECT_TRUE(std::holds_alternative<UserSource>(add->source));
        EXPECT_EQ(add->bucket, "allow");
        for (const PermissionRule &r : add->rules) {
            EXPECT_EQ(r.toolName, "Bash");
            out.append(r.ruleContent.value_or("<none>"));
        }
    }
    return out;
}

}  // namespace

TEST(BashCommandPrefix, SuggestionsTable) {
    // NODE_ENV=test is dropped from the front, while FOO=1 keeps the command whole. A heredoc
    // leaves the prefix before it: cat > out.txt <<EOF gives cat >:*. In the six-part command f1 u
    // falls to the limit of five.
    const struct {
        const char *command;
        QStringList rules;
    } cases[] = {
        {"git status --short", {"git status:*"}},
        {"npm run build", {"npm run:*"}},
        {"ls -la", {"ls -la"}},
        {"python3 script.py", {"python3 script.py"}},
        {"make Build", {"make Build"}},
        {"NODE_ENV=test npm test", {"npm test:*"}},
        {"FOO=1 npm test", {"FOO=1 npm test"}},
        {"cat <<EOF\nhello\nEOF", {"cat:*"}},
        {"cat > out.txt <<EOF\nx\nEOF", {"cat >:*"}},
        {"git commit -F - <<EOF\nmsg\nEOF", {"git commit:*"}},
        {"echo one\necho two", {"echo one:*"}},
        // compound: one rule per non-read-only segment, duplicates dropped, at most five
        {"ls && npm test && make all", {"npm test:*", "make all:*"}},
        {"npm test && npm test", {"npm test:*"}},
        {"a1 x; b1 y; c1 z; d1 w; e1 v; f1 u", {"a1 x:*", "b1 y:*", "c1 z:*", "d1 w:*", "e1 v:*"}},
        {"ls && cat README.md", {"ls && cat README.md"}},
        {"cat 'unterminated", {"cat 'unterminated"}},
    };
    for (const auto &c : cases) EXPECT_EQ(prefixRuleContents(bashSuggestionForCommand(c.command)), c.rules) << c.command;
}

TEST(BashCommandPrefix, PrefixSeed) {
    EXPECT_EQ(computePrefixSeed("git status --short", std::nullopt), "git status:*");
    EXPECT_EQ(computePrefixSeed("make", std::nullopt), "make:*");
    EXPECT_EQ(computePrefixSeed("make -j4", std::nullopt), "make:*");
    EXPECT_EQ(computePrefixSeed("sudo -u x ls", std::nullopt), "sudo -u x ls");
    EXPECT_EQ(computePrefixSeed("bash -c 'x'", std::nullopt), "bash -c 'x'");
    // The second argument, when given, takes the place of the compound command; without it, as in
    // the next line, the command comes back whole.
    EXPECT_EQ(computePrefixSeed("ls && rm x", QString("rm x")), "rm x");
    EXPECT_EQ(computePrefixSeed("ls && rm x", std::nullopt), "ls && rm x");
    EXPECT_EQ(computePrefixSeed("cat 'oops", std::nullopt), "cat:*");
    EXPECT_EQ(getFirstWordPrefix("NODE_ENV=1 Make"), std::nullopt);
    EXPECT_EQ(extractPrefixBeforeHeredoc("<<EOF"), std::nullopt);
}

}  // namespace TL_UNITY_ID

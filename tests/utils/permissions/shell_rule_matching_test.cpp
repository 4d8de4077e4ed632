/*
 * Checks how the text of a shell permission rule is classified and how a command is then matched
 * against it. The first table parses each rule into a variant holding an exact command, a prefix
 * or a wildcard pattern, and compares that with two helpers that answer for prefixes and wildcards
 * alone. The second table runs rule and command text through the combined matcher, and the last
 * test covers the case-folding switch. The tests share no state, so a row can be changed by
 * itself.
 */
#include <gtest/gtest.h>

#include "utils/permissions/shell_rule_matching.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(ShellRuleMatching, ClassifiesContents) {
    // The order has to follow the alternatives of the ShellCommandRule variant, because a kind is
    // compared with the variant's index.
    enum Kind { Exact, Prefix, Wildcard };
    const struct {
        QString content;
        Kind kind;
        // The text expected inside the parsed rule. A prefix rule loses just its last ":*", so
        // "a:*:*" holds "a:*"; the other two kinds keep the content unchanged.
        QString held;
    } cases[] = {
        {"git status", Exact, "git status"},
        {"npm run:*", Prefix, "npm run"},
        {"a:*:*", Prefix, "a:*"},
        {"a:*b", Wildcard, "a:*b"},
        {"git *", Wildcard, "git *"},
        {"line one\nx:*", Exact, "line one\nx:*"},  // a prefix never spans lines
        {":*", Exact, ":*"},                          // empty prefix
        {R"x(rm \*)x", Exact, R"x(rm \*)x"},           // the only star is escaped
        {R"x(a\\*)x", Wildcard, R"x(a\\*)x"},          // the backslash is escaped, the star is not
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        const ShellCommandRule rule = parsePermissionRule(c.content);
        // Fatal on purpose: the std::get calls below throw when the variant holds another
        // alternative.
        ASSERT_EQ(rule.index(), size_t(c.kind));
        switch (c.kind) {
        case Exact: EXPECT_EQ(std::get<ExactCommandRule>(rule).command, c.held); break;
        case Prefix:
            EXPECT_EQ(std::get<PrefixCommandRule>(rule).prefix, c.held);
            EXPECT_EQ(permissionRuleExtractPrefix(c.content), c.held);
            break;
        case Wildcard: EXPECT_EQ(std::get<WildcardCommandRule>(rule).pattern, c.held); break;
        }
        if (c.kind != Prefix) {
            EXPECT_FALSE(permissionRuleExtractPrefix(c.content));
        }
        // A rule ending in ":*" does not count as a wildcard, even where it gives no prefix: "npm
        // run:*", ":*" and the two-line rule all contain a star and expect false.
        EXPECT_EQ(hasWildcards(c.content), c.kind == Wildcard);
    }
}

// A single unescaped star after a blank at the end makes that blank and the rest optional: "git *"
// takes "git" and "git log" but not "gitk". With two stars, "git * *" refuses the bare "git".
TEST(ShellRuleMatching, ExactPrefixAndWildcardIncludingLookAlikes) {
    const struct {
        // Blanks around a wildcard rule are dropped before matching, while the text is taken as
        // given, so "  ls *  " accepts "ls" and refuses " ls".
        QString rule;
        QString text;
        bool matches;
    } cases[] = {
        // exact: the whole text, nothing more
        {"git status", "git status", true},
        {"git status", "git status --short", false},
        {"git status", "git status ", false},
        {"git status", "git  status", false},
        {"git status", "Git status", false},
        {"git status", "git status; rm -rf /", false},
        {R"x(rm \*)x", R"x(rm \*)x", true},
        {R"x(rm \*)x", "rm *", false},
        {R"x(rm \*)x", "rm x", false},
        // prefix: the prefix alone, or followed by a blank or a colon
        {"npm run:*", "npm run", true},
        {"npm run:*", "npm run build", true},
        {"npm run:*", "npm run:x", true},
        {"npm run:*", "npm runx", false},
        {"npm run:*", "npm running", false},
        {"npm run:*", "npm", false},
        {"npm run:*", " npm run", false},
        {"git:*", "git", true},
        {"git:*", "git status", true},
        {"git:*", "git:foo", true},
        {"git:*", "gitk", false},
        {"git:*", "git-upload-pack x", false},
        // wildcards: anchored at both ends, every other character literal
        {"git *", "git", true},
        {"git *", "git log", true},
        {"git *", "gitk", false},
        {"git *", "git\tlog", false},
        {"git * *", "git", false},
        {"git * *", "git a b", true},
        {R"x(rm \* *)x", "rm * x", true},
        {R"x(rm \* *)x", "rm *", true},
        {R"x(rm \* *)x", "rm a x", false},
        {"a.b*", "axbc", false},
        {"a.b*", "a.bc", true},
        {"(x)*", "(x)yz", true},
        {"(x)*", "xyz", false},
        {"[a-z]*", "q", false},
        {"[a-z]*", "[a-z]q", true},
        {"^ls*", "ls", false},
        {"^ls*", "^ls -la", true},
        {"$HOME/*", "$HOME/x", true},
        {"$HOME/*", "/home/u/x", false},
        {"a|b*", "a", false},
        {"a|b*", "a|bc", true},
        {"a+*", "aa", false},
        {"a?*", "ab", false},
        {"{x}*", "{x}", true},
        {"it's \"q\" *", "it's \"q\" now", true},
        {"*.txt", "a.txt", true},
        {"*.txt", "a.txtx", false},
        {"*.txt", "atxt", false},
        {"  ls *  ", "ls", true},
        {"  ls *  ", "ls -la", true},
        {"  ls *  ", " ls", false},
        {"*", "", true},
        {"*", "line one\nline two", true},
        {"npm *", "npm test\nrm -rf /", true},  // a star crosses line breaks
        {"/src/**", "/src/a/b/c.txt", true},
        {"/src/**", "/srcx/a", false},
        {R"x(a\b*)x", R"x(a\bc)x", true},
        {R"x(a\b*)x", "abc", false},
        {R"x(a\\b*)x", R"x(a\bc)x", true},
        {"domain:*.example.com", "domain:api.example.com", true},
        {"domain:*.example.com", "domain:example.com", false},
        {"domain:*.example.com", "domain:api.example.com.evil.io", false},
    };
    for (const auto &c : cases) {
        // The brackets keep leading and trailing blanks visible in the failure output.
        SCOPED_TRACE(("rule [" + c.rule + "] text [" + c.text + "]").toStdString());
        EXPECT_EQ(shellRuleMatches(c.rule, c.text), c.matches);
    }
}

// The third argument makes the wildcard matcher ignore case; shellRuleMatches is called without
// such a switch and stays case-sensitive.
TEST(ShellRuleMatching, CaseFoldingOnlyWhenAsked) {
    EXPECT_TRUE(matchWildcardPattern("Get-Item *", "get-item C:\\x", true));
    EXPECT_FALSE(matchWildcardPattern("Get-Item *", "get-item C:\\x", false));
    EXPECT_TRUE(matchWildcardPattern("Get-Item *", "Get-Item", false));
    EXPECT_FALSE(shellRuleMatches("Git *", "git log"));
}

}  // namespace TL_UNITY_ID

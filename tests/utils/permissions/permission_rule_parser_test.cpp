/*
 * Checks the conversion between rule text such as "Bash(npm run:*)" and a record of tool name and
 * optional content. Each text is parsed, formatted and parsed again; the second parse must give
 * the same record, though the formatted text may differ from the input. Escaping is tested on its
 * own and through that round trip. The identity string, by which duplicate rules are found, comes
 * last.
 */
#include <gtest/gtest.h>

#include "utils/permissions/permission_rule_parser.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
std::string show(const std::optional<QString> &s) { return s ? "\"" + s->toStdString() + "\"" : "<none>"; }
}  // namespace

// "Bash()" and "Bash(*)" both lose their content and format as "Bash". A bracket closes the rule
// only if it is not escaped: in Bash(a\\) the two backslashes stand for one literal backslash, so
// the bracket closes; in Bash(a\) the single backslash escapes the bracket, the rule is never
// closed and the whole text becomes the tool name.
TEST(RuleStrings, ParseAndFormatRoundTrip) {
    const struct {
        QString text;
        QString tool;
        std::optional<QString> content;
        QString formatted;  // the text form of the parsed rule
    } cases[] = {
        {"Bash", "Bash", std::nullopt, "Bash"},
        {"Bash()", "Bash", std::nullopt, "Bash"},
        {"Bash(*)", "Bash", std::nullopt, "Bash"},
        {"Bash(**)", "Bash", "**", "Bash(**)"},
        {"Bash(git status)", "Bash", "git status", "Bash(git status)"},
        {"Bash(npm run:*)", "Bash", "npm run:*", "Bash(npm run:*)"},
        {"Read(~/.ssh/**)", "Read", "~/.ssh/**", "Read(~/.ssh/**)"},
        {"WebFetch(domain:example.com)", "WebFetch", "domain:example.com", "WebFetch(domain:example.com)"},
        {"*", "*", std::nullopt, "*"},
        // escaped brackets and backslashes
        {R"x(Bash(echo \(hi\)))x", "Bash", "echo (hi)", R"x(Bash(echo \(hi\)))x"},
        {R"x(Bash(a\\))x", "Bash", R"x(a\)x", R"x(Bash(a\\))x"},
        {R"x(Bash(a\)))x", "Bash", "a)", R"x(Bash(a\)))x"},
        {R"x(Bash(C:\\dir\\f))x", "Bash", R"x(C:\dir\f)x", R"x(Bash(C:\\dir\\f))x"},
        // unescaped inner brackets are kept, and come back escaped
        {"Bash(foo(bar))", "Bash", "foo(bar)", R"x(Bash(foo\(bar\)))x"},
        // no trimming anywhere
        {" Bash(ls)", " Bash", "ls", " Bash(ls)"},
        {"Bash( ls )", "Bash", " ls ", "Bash( ls )"},
        // malformed forms: the whole text is the tool name
        {"(foo)", "(foo)", std::nullopt, "(foo)"},
        {"Bash(ls) x", "Bash(ls) x", std::nullopt, "Bash(ls) x"},
        {R"x(Bash\(ls))x", R"x(Bash\(ls))x", std::nullopt, R"x(Bash\(ls))x"},
        {"Bash(ls", "Bash(ls", std::nullopt, "Bash(ls"},
        {R"x(Bash(a\))x", R"x(Bash(a\))x", std::nullopt, R"x(Bash(a\))x"},
        {"Bash)ls(", "Bash)ls(", std::nullopt, "Bash)ls("},
        {"", "", std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const PermissionRule rule = permissionRuleValueFromString(c.text);
        EXPECT_EQ(rule.toolName, c.tool);
        EXPECT_EQ(rule.ruleContent, c.content) << show(rule.ruleContent);
        EXPECT_EQ(permissionRuleValueToString(rule), c.formatted);
        // the formatted text parses back to the same rule
        EXPECT_EQ(permissionRuleValueFromString(c.formatted), rule);
    }
}

// Each backslash and each bracket gains one backslash, so \( becomes \\\(. If backslashes were
// left alone, an original \( would read back as a plain bracket.
TEST(RuleStrings, EscapingIsReversibleForAnyContent) {
    const struct {
        QString content;
        QString escaped;
    } cases[] = {
        {"plain", "plain"},
        {"echo (hi)", R"x(echo \(hi\))x"},
        {R"x(a\b)x", R"x(a\\b)x"},
        {R"x(\()x", R"x(\\\()x"},
        {R"x(trailing\)x", R"x(trailing\\)x"},
        {R"x(\\))x", R"x(\\\\\))x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        EXPECT_EQ(escapeRuleContent(c.content), c.escaped);
        EXPECT_EQ(unescapeRuleContent(c.escaped), c.content);
        // Starts from a record, not from text. None of these contents is empty or "*", which would
        // come back as no content.
        const PermissionRule rule{"Bash", c.content};
        EXPECT_EQ(permissionRuleValueFromString(permissionRuleValueToString(rule)), rule);
    }
}

TEST(RuleStrings, IdentityFindsDuplicates) {
    const PermissionRule bare{"Bash", std::nullopt};
    // An empty content formats without brackets, so it shares its identity with a missing one
    // although the two records compare unequal.
    EXPECT_EQ(permissionRuleValueToString(PermissionRule{"Bash", QString()}), "Bash");
    EXPECT_EQ(normalizeRuleIdentity(PermissionRule{"Bash", QString()}), normalizeRuleIdentity(bare));
    EXPECT_EQ(normalizeRuleIdentity(PermissionRule{"Bash", "*"}), normalizeRuleIdentity(bare));
    EXPECT_EQ(normalizeRuleIdentity(PermissionRule{"Bash", "echo (hi)"}), R"x(Bash(echo \(hi\)))x");
    EXPECT_NE(normalizeRuleIdentity(PermissionRule{"Bash", "ls"}), normalizeRuleIdentity(PermissionRule{"Bash", "ls "}));
    EXPECT_NE(normalizeRuleIdentity(PermissionRule{"bash", "ls"}), normalizeRuleIdentity(PermissionRule{"Bash", "ls"}));
}

}  // namespace TL_UNITY_ID

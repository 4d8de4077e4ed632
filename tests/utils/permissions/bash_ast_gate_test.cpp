/*
 * Checks the gate that looks at a bash line before the permission engine does, and either passes
 * it on or ends with allow, ask or deny. Each test builds a set of rules, runs the line through
 * `gate` and compares one flat string. A line the gate can analyze passes whatever the rules say.
 * For a line it doubts, deny rules are tried on the line and its parts, while ask and allow rules
 * count only when they name the exact line. If no rule decides, the doubt itself becomes the
 * question.
 */
#include <gtest/gtest.h>

#include "utils/permissions/bash_ast_gate.h"
#include "utils/permissions/permission_rules.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

PermissionRule bash(const QString& content) { return PermissionRule{QStringLiteral("Bash"), content}; }

// Flattens the result to "passed" or "behavior | message | source", with "-" where no rule source
// is given, so one comparison covers all three fields.
std::string gate(const QString& command, const PermissionRules& rules = {}) {
    const BashAstGateResult r = checkBashAstGate(command, rules);
    if (std::holds_alternative<BashAstGatePassed>(r)) return "passed";
    const auto& t = std::get<BashAstGateTerminal>(r);
    return (t.behavior + QStringLiteral(" | ") + t.message + QStringLiteral(" | ") + t.source.value_or(QStringLiteral("-")))
        .toStdString();
}

const char* kEvalAsk = "ask | 'eval' evaluates arguments as shell code | -";

}  // namespace

TEST(BashAstGate, OwnDoubtsBecomeQuestions) {
    EXPECT_EQ(gate(""), "passed");
    EXPECT_EQ(gate("ls -la && git status"), "passed");
    EXPECT_EQ(gate("echo $(id)"), "ask | Command too complex to analyze safely: Contains command_substitution | -");
    EXPECT_EQ(gate("eval echo hi"), kEvalAsk);
    // The line is 10005 characters long, and its length alone raises the question; `echo` with
    // plain text is otherwise harmless.
    EXPECT_EQ(gate("echo " + QString(10000, QLatin1Char('a'))),
              "ask | Command exceeds the length limit for safety analysis | -");
}

TEST(BashAstGate, ExactRulesDecideInListOrder) {
    const QString line = QStringLiteral("echo $(id)");
    PermissionRules rules;
    rules.user.allow = {bash(line)};
    // Blanks and newlines around the command are trimmed before the exact comparison.
    EXPECT_EQ(gate(QStringLiteral("  ") + line + QStringLiteral("\n"), rules), "allow | Exact-command allow rule (user) | user");

    rules.session.allow = {bash(line)};
    rules.user.allow = {};
    // The session allow names the same line, yet the ask wins. The deny added next beats both, and
    // its tool name `*` covers Bash too.
    rules.user.ask = {bash(line)};
    EXPECT_EQ(gate(line, rules), "ask | A user permission rule asks for this exact command. | user");

    rules.bundled.deny = {PermissionRule{QStringLiteral("*"), line}};
    EXPECT_EQ(gate(line, rules), "deny | A bundled permission rule denies this exact command. | bundled");

    // Allow lists are searched with policy before platform; deny and ask lists the other way.
    PermissionRules order;
    order.platform.allow = {bash(line)};
    order.policy.allow = {bash(line)};
    EXPECT_EQ(gate(line, order), "allow | Exact-command allow rule (policy) | policy");
    order.platform.deny = {bash(line)};
    order.policy.deny = {bash(line)};
    EXPECT_EQ(gate(line, order), "deny | A platform permission rule denies this exact command. | platform");
}

TEST(BashAstGate, PatternRulesAreNeverExact) {
    PermissionRules rules;
    // None of these counts as an exact allow: a prefix rule, a wildcard rule, and the exact text
    // under another tool's name.
    rules.user.allow = {bash(QStringLiteral("echo:*")), bash(QStringLiteral("echo *")), PermissionRule{"Read", "echo $(id)"}};
    EXPECT_EQ(gate("echo $(id)", rules), "ask | Command too complex to analyze safely: Contains command_substitution | -");
    rules.user.ask = {bash(QStringLiteral("echo:*"))};  // an ask over the candidates does not decide here
    EXPECT_EQ(gate("echo $(id)", rules), "ask | Command too complex to analyze safely: Contains command_substitution | -");
}

TEST(BashAstGate, DenyRulesBeatTheGatesDoubts) {
    PermissionRules rules;
    // Unlike ask and allow, a deny may be a pattern here. It matches even behind the assignment
    // `FOO=bar`, and it is tried before the length limit turns into a question.
    rules.project.deny = {bash(QStringLiteral("echo:*"))};
    EXPECT_EQ(gate("FOO=bar echo $(id)", rules), "deny | A project permission rule denies this command. | project");
    EXPECT_EQ(gate("echo " + QString(10000, QLatin1Char('a')), rules),
              "deny | A project permission rule denies this command. | project");

    // A semantic finding: the line as a whole matches nothing, one of its commands does.
    PermissionRules rm;
    rm.user.deny = {bash(QStringLiteral("rm -rf build"))};
    EXPECT_EQ(gate("rm -rf build; eval echo hi", rm), "deny | A user permission rule denies this command. | user");
    EXPECT_EQ(gate("rm -rf dist; eval echo hi", rm), kEvalAsk);
}

TEST(BashAstGate, LinesThatPassLeaveRulesToTheEngine) {
    PermissionRules rules;
    // Both rules name their line exactly and still the gate reports "passed". That is not a
    // permission: the caller has to run the rules afterwards, or the deny would be lost.
    rules.user.deny = {bash(QStringLiteral("ls -la"))};
    rules.session.allow = {bash(QStringLiteral("git status"))};
    EXPECT_EQ(gate("ls -la", rules), "passed");
    EXPECT_EQ(gate("git status", rules), "passed");
}

}  // namespace TL_UNITY_ID

// The operator gate and the segment-wise allow of compound bash lines.
#include "utils/permissions/bash_allow_matching.h"

#include <gtest/gtest.h>

#include "support/qt_gtest_printers.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/tl_permission_context.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

TEST(BashOperatorGate, AsksAboutChainsThatCanEscapeTheChecks) {
    // Builds both sides of the limit: all 21 commands draw the question, while `mid(1)` drops the
    // first and leaves 20, which pass. The two rows join with `&&` and `;`, so both separators
    // count.
    QStringList twentyOne;
    for (int i = 0; i < 21; ++i) twentyOne << QStringLiteral("echo %1").arg(i);
    // A `review` of nullopt means the gate has no question. An unterminated quote is treated like
    // a subshell. A `cd` into the current directory is not counted, so `cd /work && cd src` asks
    // from /tmp but not from /work.
    const struct {
        QString command;
        QString cwd;
        std::optional<QString> review;
    } cases[] = {
        {"(rm -rf x)", "/work", "Command uses subshell or command-group syntax that can bypass permission checks"},
        {"{ ls; }", "/work", "Command uses subshell or command-group syntax that can bypass permission checks"},
        {"echo 'unterminated", "/work", "Command uses subshell or command-group syntax that can bypass permission checks"},
        {"cd /work && cd src", "/tmp", "Compound command changes directory more than once"},
        {"cd /work && cd src", "/work", std::nullopt},
        {"cd sub && git status", "/work", "Compound command combines cd and git, which can execute malicious hooks"},
        {"git status && git log", "/work", std::nullopt},
        {twentyOne.join(" && "), "/work", "Command exceeded the maximum number of subcommands (21 > 20)"},
        {twentyOne.mid(1).join(" ; "), "/work", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        EXPECT_EQ(checkBashOperators(c.command, c.cwd), c.review);
    }
}

TEST(BashAllowMatch, EverySegmentMustBeCovered) {
    const auto rule = [](const char *text) { return permissionRuleValueFromString(QString::fromUtf8(text)); };
    TlPermissionContext context;
    context.workingDirs = WorkingDirSet({QStringLiteral("/work")});
    // `appendAllow` returns the extended rules, so the result has to be assigned back. The two
    // rules sit in different sources to show that segments may be covered from different places.
    context.rules.user = context.rules.user.appendAllow(rule("Bash(npm test)"));
    context.rules.project = context.rules.project.appendAllow(rule("Bash(npm run lint)"));
    const auto match = [&](const QString &command) {
        return bashAllowMatch(context, QStringLiteral("Bash"), command, command, QStringList{command}, QStringLiteral("/work"));
    };
    // `npm test` is covered by the user rule and `ls` only by being read-only; the reason then
    // names the fallback, not the rule.
    auto allowed = match(QStringLiteral("npm test && ls"));
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->reason, QStringLiteral("read-only subcommand fallback allowed Bash"));
    // One uncovered segment is enough to lose the match for the whole line, since `rm x` has no
    // rule and is not read-only.
    EXPECT_FALSE(match(QStringLiteral("npm test && rm x")));
    // A read-only segment naming a file outside the working directories is not covered.
    EXPECT_FALSE(match(QStringLiteral("npm test && cat /etc/passwd")));
    // Each segment has its own rule, one from user and one from project. The reason names a single
    // source and quotes the whole line.
    allowed = match(QStringLiteral("npm test; npm run lint"));
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->reason, QStringLiteral("allow rule (project) matched Bash:npm test; npm run lint"));
    allowed = match(QStringLiteral("npm test"));
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->reason, QStringLiteral("allow rule (user) matched Bash:npm test"));
    EXPECT_FALSE(match(QStringLiteral("npm install")));
}

TEST(EditedBashRule, IsKeptOnlyWhenItStillAllowsTheAskedCommand) {
    // `rule` is the text inside `Bash(...)`, and surrounding blanks are ignored. It must equal the
    // command or a segment of it, or be a prefix ending in `:*` that stops at a word boundary:
    // `touch:*` fits, `tou:*` does not. Anything typed after `:*` ends its meaning as a prefix,
    // and an empty rule allows nothing.
    const struct {
        QString rule;
        QString command;
        bool allows;
    } cases[] = {
        {"touch /w/bash-third.txt", "touch /w/bash-third.txt", true},
        {"touch:*", "touch /w/bash-third.txt", true},
        {"git commit:*", "git commit -m 'x'", true},
        {"  git:*  ", "git commit -m 'x'", true},
        {"npm run:*", "cd app && npm run build", true},  // a segment of a compound command
        // The next prompt typed after the seed, or in its place.
        {"touch /w/bash-third.txt拒绝我", "touch /w/bash-third.txt", false},
        {"touch:*拒绝我", "touch /w/bash-third.txt", false},
        {"拒绝我", "touch /w/bash-third.txt", false},
        {"tou:*", "touch /w/bash-third.txt", false},  // not at a word boundary
        {"git push:*", "git commit -m 'x'", false},
        {"touch *", "touch /w/bash-third.txt", false},  // a wildcard is not what the field offers
        {"", "touch /w/bash-third.txt", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule.toStdString());
        EXPECT_EQ(editedBashRuleAllowsCommand(c.rule, c.command), c.allows);
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl

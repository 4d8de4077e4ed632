/*
 * Checks how a parsed PowerShell command is turned into a permission outcome, from rule matching
 * through path checks to the combined decision. The rule tests call the matcher directly, while
 * the fixture tests parse a command and pass it, with a permission context, to the path check or
 * to powershellDecisionForParse. The fixture's context is changed step by step inside a test, so
 * modes and rules set earlier still apply to later expectations and the order of the lines
 * matters.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "ps_fixture.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/powershell/ps_path_validation.h"
#include "utils/powershell/ps_permission_decision.h"
#include "utils/powershell/ps_rule_matching.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::PsFixture;

namespace {

PermissionRule psRule(const char *content) { return PermissionRule{QStringLiteral("PowerShell"), QString::fromUtf8(content)}; }

// base/work is the working directory (with a.txt), base/outside lies beyond it.
class PsPermissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The messages are compared as text with paths built from base, so a temporary directory
        // reached through a symbolic link has to be resolved first.
        base = QDir(tmp.path()).canonicalPath();
        ASSERT_TRUE(QDir(base).mkpath("work") && QDir(base).mkpath("outside"));
        QFile f(base + "/work/a.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        work = base + "/work";
        // Just work is allowed, so base/outside counts as beyond the session although it shares
        // the same parent.
        ctx.workingDirs = WorkingDirSet({work});
        ctx.shellCwd = work;
    }
    std::optional<PermissionOutcome> decide(const QString &command) const {
        // The decision gets the command as typed while the parser gets it trimmed. An empty
        // optional means that this stage has no opinion.
        return powershellDecisionForParse(command, PsFixture::parse(command.trimmed()), ctx);
    }
    /// "allow: reason", "deny: message", "ask: message", or "none".
    QString summary(const QString &command) const {
        // Allow is shown by its reason, deny and ask by their message, so the wording of an ask's
        // reason is not covered by this helper.
        const std::optional<PermissionOutcome> o = decide(command);
        if (!o) return QStringLiteral("none");
        if (isAllow(o->decision)) return QStringLiteral("allow: ") + o->reason;
        if (const auto *d = std::get_if<PermissionDeny>(&o->decision)) return QStringLiteral("deny: ") + d->message;
        return QStringLiteral("ask: ") + std::get<PermissionAskConfirm>(o->decision).message;
    }
    BashPathResult paths(const QString &command) const {
        // Runs the path stage alone, so a passthrough here is not yet an allow.
        return checkPowerShellPathConstraints(PsFixture::parse(command), ctx, work);
    }

    QTemporaryDir tmp;
    QString base, work;
    TlPermissionContext ctx;
};

}  // namespace

TEST(PsRuleMatching, AliasesModulesAndModes) {
    // True when the rule survives the filter. The behavior matters because the same rule text can
    // match more widely for deny and ask than for allow.
    const auto matches = [](const char *rule, const char *command, PsRuleMatchMode mode, const char *behavior = "allow") {
        return !psFilterRulesByContentsMatchingInput(QString::fromUtf8(command), {psRule(rule)}, mode, QString::fromUtf8(behavior))
                    .isEmpty();
    };
    const auto P = PsRuleMatchMode::prefix;
    const auto E = PsRuleMatchMode::exact;
    for (const char *command : {"Get-ChildItem", "get-childitem -Recurse", "gci -Recurse",
                                "Microsoft.PowerShell.Management\\Get-ChildItem src", "gci   -Recurse"})
        EXPECT_TRUE(matches("Get-ChildItem:*", command, P)) << command;
    // The prefix has to end at a word boundary, so one extra letter is enough to miss.
    EXPECT_FALSE(matches("Get-ChildItem:*", "Get-ChildItems", P));
    // In exact mode a rule ending in :* does not match, not even through the alias.
    EXPECT_FALSE(matches("Get-ChildItem:*", "gci -Recurse", E));
    // Aliases work in both directions: a rule written with rm also covers Remove-Item.
    EXPECT_TRUE(matches("rm:*", "Remove-Item x", P, "deny"));
    // A module-qualified rule stays narrow when it would allow something, but reaches the bare
    // alias when it denies or asks. Making the two alike would either widen permissions or let rm
    // slip past a deny.
    EXPECT_FALSE(matches("Microsoft.PowerShell.Management\\Remove-Item:*", "rm x", P, "allow"));
    EXPECT_TRUE(matches("Microsoft.PowerShell.Management\\Remove-Item:*", "rm x", P, "deny"));
    EXPECT_TRUE(matches("Microsoft.PowerShell.Management\\Remove-Item:*", "rm x", P, "ask"));
    for (auto mode : {P, E}) {
        EXPECT_TRUE(matches("Get-Date", "get-date", mode));
        EXPECT_TRUE(matches("Get-Date", "GET-DATE", mode));
        EXPECT_FALSE(matches("Get-Date", "Get-Date -Format o", mode));
    }
    // Runs of blanks right after the command name are collapsed, but blanks between later
    // arguments count, as the next line shows.
    EXPECT_TRUE(matches("Get-Date -UFormat %s", "Get-Date    -UFormat %s", E));
    EXPECT_FALSE(matches("Get-Date -UFormat %s", "Get-Date -UFormat  %s", E));
    // The star inside a rule acts as a wildcard in prefix mode; exact mode compares it literally.
    EXPECT_TRUE(matches("Get-* -Name x", "Get-Process -Name x", P));
    EXPECT_FALSE(matches("Get-* -Name x", "Get-Process -Name x", E));

    TlPermissionContext ctx;
    ctx.rules.user.allow = {psRule("Get-Date")};
    ctx.rules.session.allow = {psRule("get-date")};
    // Neither entry may show up in the result: the first has no content to compare, the second
    // names another tool.
    ctx.rules.session.deny = {PermissionRule{QStringLiteral("PowerShell"), std::nullopt}, PermissionRule{"Bash", "ls"}};
    const PsMatchingRules found = psMatchingRulesForInput("Get-Date", ctx, E);
    ASSERT_EQ(found.allow.size(), 2);
    EXPECT_EQ(found.allow[0].ruleContent, "get-date");  // session before user
    EXPECT_TRUE(found.deny.isEmpty());                   // content-less and other tools take no part
    EXPECT_EQ(psRuleDesc(psRule("Get-ChildItem:*")), "PowerShell:Get-ChildItem:*");
}

TEST_F(PsPermissionTest, PathValidationFindsPathsAndJudgesThem) {
    const QString outside = base + "/outside/x.txt";
    const QString access = QStringLiteral(" in '%1' was blocked. For security, the app may only access files in the allowed "
                                          "working directories for this session: '") + work + "'.";
    BashPathResult r = paths("Set-Content -Path " + outside + " hi");
    EXPECT_EQ(r.verdict, BashPathVerdict::ask);
    // The message uses the lower-case cmdlet name, whatever the spelling in the command.
    EXPECT_EQ(r.message, "set-content" + access.arg(outside));
    EXPECT_EQ(r.blockedPath, outside);
    EXPECT_EQ(paths("Get-Content " + outside).message, "get-content" + access.arg(outside));
    // The relative name is resolved against the working directory, and a read there needs no
    // approval in the default mode.
    EXPECT_EQ(paths("Get-Content a.txt").verdict, BashPathVerdict::passthrough);
    // A write inside the working directory passes only in acceptEdits mode.
    EXPECT_EQ(paths("Set-Content a.txt hi").verdict, BashPathVerdict::ask);
    // This mode stays on for the rest of the test, so the asks and denials below arise even where
    // edits are accepted.
    ctx.mode = PermissionMode::acceptEdits;
    EXPECT_EQ(paths("Set-Content a.txt hi").verdict, BashPathVerdict::passthrough);
    EXPECT_EQ(paths("New-Item -Name b.txt").verdict, BashPathVerdict::passthrough);

    struct Case {
        QString command;
        QString message;
    };
    const QString unvalidatable = " uses a parameter or complex path expression that cannot be statically validated and requires manual approval";
    // The texts tell apart three kinds of trouble: a protected target, a path that cannot be known
    // from the source (a variable, a subexpression, an unknown parameter, a -Name with a
    // separator), and a write with no target at all. The tilde is expanded to the home directory
    // before it is judged and reported.
    const Case cases[] = {
        {"Remove-Item /", "Remove-Item on system path '/' is blocked. This path is protected from removal."},
        {"Remove-Item ~", "Remove-Item on system path '" + QDir::homePath() + "' is blocked. This path is protected from removal."},
        {"Set-Content -Path $p hi", "set-content" + unvalidatable},
        {"Get-Content -Path:(Get-Location)", "get-content" + unvalidatable},
        {"Get-Content -Misspelt x", "get-content" + unvalidatable},
        {"New-Item -Name sub/b.txt", "new-item" + unvalidatable},
        {"Out-File -InputObject x", "out-file is a write operation but no target path could be determined; requires manual approval"},
        {"Write-Output x > " + outside,
         "Output redirection to '" + outside + "' was blocked. For security, the app may only write to files in the allowed "
                                               "working directories for this session: '" + work + "'."},
    };
    for (const Case &c : cases) EXPECT_EQ(paths(c.command).message, c.message) << c.command.toStdString();
    // Removing a protected path is denied outright, whereas a path outside the working directories
    // leads to an ask.
    EXPECT_EQ(paths("Remove-Item /").verdict, BashPathVerdict::deny);
    // A colon-bound literal can be checked like a separate argument, unlike the colon-bound
    // subexpression in the table.
    EXPECT_EQ(paths("Get-Content -Path:docs").verdict, BashPathVerdict::passthrough);
    EXPECT_EQ(paths("Invoke-WebRequest https://x.test/a").verdict, BashPathVerdict::passthrough);
    // The web address is not taken for a file, but the value of -OutFile is, and it is held to the
    // same directory limits.
    EXPECT_EQ(paths("Invoke-WebRequest https://x.test/a -OutFile " + outside).blockedPath, outside);
    // Redirecting to $null writes no file, so there is no target to check.
    EXPECT_EQ(paths("Write-Output x > $null").verdict, BashPathVerdict::passthrough);
    // The first ask stays; a later deny replaces it.
    EXPECT_EQ(paths("Get-Content " + outside + "; Remove-Item /").verdict, BashPathVerdict::deny);

    // PowerShell accepts unambiguous parameter prefixes, so -lit has to be read as -LiteralPath
    // and not as an unknown parameter.
    const PsExtractedPaths lit = psExtractPathsFromCommand(PsFixture::parse("Get-Content -lit a.txt").statements[0].commands[0]);
    EXPECT_EQ(lit.paths, QStringList{"a.txt"});
    EXPECT_FALSE(lit.hasUnvalidatablePathArg);
}

TEST_F(PsPermissionTest, DecisionOrderAndTexts) {
    EXPECT_EQ(summary("   "), "allow: Empty command is safe");
    EXPECT_EQ(summary("Get-ChildItem -Recurse"), "allow: Command is read-only and safe to execute");
    EXPECT_EQ(summary("iex (Get-Content x)"), "ask: Command uses Invoke-Expression which can execute arbitrary code");
    // Neither half has to be dangerous by itself; it is the combination within one command line
    // that asks.
    EXPECT_EQ(summary("Set-Location src; git status"),
              "ask: Compound commands with cd/Set-Location and git require approval to prevent bare repository attacks");
    EXPECT_EQ(summary("Set-Content .git/hooks/pre-commit x; git commit"),
              "ask: Command writes to a git-internal path (HEAD, objects/, refs/, hooks/, .git/) and runs git. This could "
              "plant a malicious hook that git then executes.");
    // The provider path is found behind the colon-bound parameter too, and the message quotes the
    // whole argument as typed.
    EXPECT_EQ(summary("Get-Content -Path:env:PATH"),
              "ask: Command argument '-Path:env:PATH' uses a non-filesystem provider path and requires approval");
    EXPECT_EQ(summary("Get-ChildItem HKLM:\\Software"),
              "ask: Command argument 'HKLM:\\Software' uses a non-filesystem provider path and requires approval");
    // An assignment is neither allowed as read-only nor asked about here, so the outcome is left
    // open.
    EXPECT_EQ(summary("$a = 1"), "none");
    EXPECT_EQ(summary("Get-Process | Out-Null"), "allow: Command is read-only and safe to execute");

    ctx.mode = PermissionMode::acceptEdits;
    EXPECT_EQ(summary("Set-Content a.txt hello"), "allow: acceptEdits mode + PowerShell filesystem cmdlet");
    // Has to be reset: in acceptEdits mode the same write is allowed, and the path check further
    // down would no longer ask.
    ctx.mode = PermissionMode::defaultMode;
    // Compares the first word alone, so the exact message is left open.
    EXPECT_EQ(summary("Set-Content a.txt hello").section(u' ', 0, 0), "ask:");

    // Rules: a deny ends everything; an exact allow is one candidate among many.
    ctx.rules.user.deny = {psRule("Remove-Item:*")};
    // The rule names the cmdlet and the command uses its alias. The message quotes the command as
    // typed, the reason quotes the rule.
    const std::optional<PermissionOutcome> denied = decide("rm build");
    ASSERT_TRUE(denied && isDeny(denied->decision));
    EXPECT_EQ(std::get<PermissionDeny>(denied->decision).message, "Permission to use PowerShell with command rm build has been denied.");
    EXPECT_EQ(std::get<PermissionDeny>(denied->decision).suggestion, "可在 Settings → 权限规则中编辑或撤销该规则。");
    EXPECT_EQ(denied->reason, "deny rule matched PowerShell:Remove-Item:*");
    // A deny rule applies to every part of a compound command, here to the second one, and sees
    // through the module prefix.
    EXPECT_EQ(summary("Get-ChildItem; Microsoft.PowerShell.Management\\Remove-Item x").section(u' ', 0, 0), "deny:");

    // Replaces the allow list alone; the deny rule for Remove-Item stays in force.
    ctx.rules.user.allow = {psRule("Set-Content a.txt hello")};
    const std::optional<PermissionOutcome> allowed = decide("Set-Content a.txt hello");
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(isAsk(allowed->decision)) << allowed->reason.toStdString();  // the path check asks and beats the rule
    ctx.rules.user.allow = {psRule("Write-Output:*")};
    // The rule covers just the first half of the pipeline; the outcome is explained by the
    // read-only check, not by the rule.
    EXPECT_EQ(summary("Write-Output hi | Out-Null"), "allow: Command is read-only and safe to execute");
    // Allowed by a rule, but the argument carries a run-time value: the engine decides.
    EXPECT_EQ(summary("Write-Output $x"), "none");

    const std::optional<PermissionOutcome> ask = decide("iex x");
    const auto &confirm = std::get<PermissionAskConfirm>(ask->decision);
    EXPECT_EQ(confirm.title, "PowerShell (iex x)");
    EXPECT_EQ(confirm.confirmLabel, "确认");
    EXPECT_EQ(confirm.cancelLabel, "取消");
    EXPECT_TRUE(confirm.destructive);
    EXPECT_TRUE(ask->classifierApprovable);
}

TEST_F(PsPermissionTest, UnparsableCommandsFallBackToFragments) {
    // Built by hand to imitate a machine without PowerShell, so what follows rests on the command
    // text and not on a syntax tree.
    ParsedPowerShellCommand unparsable = ps_bridge::makeInvalidResult("PowerShell is not available", "NoPowerShell");
    // Captures ctx by reference, so rules added later in the test take effect in the next call.
    const auto decideInvalid = [&](const QString &command) { return powershellDecisionForParse(command, unparsable, ctx); };

    std::optional<PermissionOutcome> o = decideInvalid("Get-Date; Remove-Item C:\\");
    // A drive root is not the system root on Unix-like platforms, so the check is repeated with a
    // path protected there and the first result is discarded.
    if (QDir::rootPath() == "/") o = decideInvalid("Get-Date; Remove-Item /");
    ASSERT_TRUE(o && isDeny(o->decision));
    // The text is split at the semicolon, and a denied fragment outweighs the ask that malformed
    // input would otherwise bring.
    EXPECT_EQ(o->reason, "Removal targets a protected system path");

    o = decideInvalid("Get-Date -Format o");
    ASSERT_TRUE(o && isAsk(o->decision));
    // The reason carries the parser's error, while the message shown to the user leaves it out.
    EXPECT_EQ(o->reason, "Command contains malformed syntax that cannot be parsed: PowerShell is not available");
    EXPECT_EQ(std::get<PermissionAskConfirm>(o->decision).message, "Command contains malformed syntax that cannot be parsed.");

    ctx.rules.user.deny = {psRule("Stop-Process:*")};
    // The deny rule has to match in the second fragment and behind the "$x = " prefix, so both the
    // split and the removal of the assignment are exercised.
    o = decideInvalid("$p = 1; $x = Stop-Process -Id 4");
    ASSERT_TRUE(o && isDeny(o->decision));

    // An exact allow rule lets an unparsable command through unless its first word is a path.
    ctx.rules.user.allow = {psRule("Get-Date -Format o"), psRule("./tool.exe run")};
    o = decideInvalid("Get-Date -Format o");
    ASSERT_TRUE(o && isAllow(o->decision));
    EXPECT_EQ(o->reason, "allow rule matched PowerShell:Get-Date -Format o");
    // The rule text equals the command exactly, yet the result is still an ask, because the first
    // word is a path.
    o = decideInvalid("./tool.exe run");
    ASSERT_TRUE(o && isAsk(o->decision));
}

}  // namespace TL_UNITY_ID

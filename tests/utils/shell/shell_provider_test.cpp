/*
 * Compares the exact text that the shell layer builds: quoting, prefixes, redirect and path
 * rewriting, then complete command lines and spawn arguments for bash and PowerShell. The text
 * helpers are checked with tables of input and expected output. The bash provider tests build a
 * line first and ask for the spawn arguments afterwards, because the arguments depend on the
 * snapshot state that the build leaves behind. The finished command lines are compared, not run.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

// A word made of plain characters stays bare, anything else goes into single quotes. A single
// quote inside has to close the quoting, add an escaped quote and open it again, so it's becomes
// 'it'\''s'. Empty input gives '' because the argument would otherwise vanish from the command
// line.
TEST(ShellText, PosixQuote) {
    const struct { QString in, out; } cases[] = {
        {QStringLiteral("a/b.c"), QStringLiteral("a/b.c")},
        {QStringLiteral("it's"), QStringLiteral("'it'\\''s'")},
        {QString(), QStringLiteral("''")},
        {QStringLiteral("two words"), QStringLiteral("'two words'")},
        {QStringLiteral("$(rm -rf ~)"), QStringLiteral("'$(rm -rf ~)'")},
        {QStringLiteral("user@host:8080,x=1+2%"), QStringLiteral("user@host:8080,x=1+2%")},
        {QStringLiteral("line\nbreak"), QStringLiteral("'line\nbreak'")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(posixQuote(c.in), c.out);
    }
}

// The prefix is split at its last " -". In "/opt/my wrap -a -b" that leaves "/opt/my wrap -a" as
// one quoted word and -b as written, and the command follows as a single argument. With an empty
// prefix there is no wrapper to pass an argument to, so the command stays unquoted.
TEST(ShellText, FormatShellPrefixCommand) {
    const struct { QString prefix, command, out; } cases[] = {
        {QString(), QStringLiteral("ls -la"), QStringLiteral("ls -la")},
        {QStringLiteral("/usr/bin/env"), QStringLiteral("ls -la"), QStringLiteral("/usr/bin/env 'ls -la'")},
        {QStringLiteral("/opt/wrap --audit"), QStringLiteral("ls"), QStringLiteral("/opt/wrap --audit ls")},
        {QStringLiteral("/opt/my wrap -a -b"), QStringLiteral("echo hi"), QStringLiteral("'/opt/my wrap -a' -b 'echo hi'")},
        // " -" at position 0 does not split
        {QStringLiteral(" -x"), QStringLiteral("ls"), QStringLiteral("' -x' ls")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix.toStdString());
        EXPECT_EQ(formatShellPrefixCommand(c.prefix, c.command), c.out);
    }
}

// A nul in any letter case is replaced when it is the whole target of a redirect. It must end
// there: a blank, a semicolon, a closing parenthesis or the end of the text may follow, while
// nullfile stays. What stands before the > (2 or &) is kept.
TEST(ShellText, RewriteWindowsNullRedirect) {
    const struct { QString in, out; } cases[] = {
        {QStringLiteral("dir 2>nul"), QStringLiteral("dir 2>/dev/null")},
        {QStringLiteral("x >> NUL | y"), QStringLiteral("x >> /dev/null | y")},
        {QStringLiteral("cmd &>nul"), QStringLiteral("cmd &>/dev/null")},
        {QStringLiteral("a >nul; b 2>Nul)"), QStringLiteral("a >/dev/null; b 2>/dev/null)")},
        {QStringLiteral("echo nul"), QStringLiteral("echo nul")},
        {QStringLiteral("type nul.txt"), QStringLiteral("type nul.txt")},
        {QStringLiteral("cmd 2>nullfile"), QStringLiteral("cmd 2>nullfile")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(rewriteWindowsNullRedirect(c.in), c.out);
    }
}

// A drive letter becomes a lower-case first folder, and a bare "D:" gets a trailing slash so that
// it names the root of the drive. Without a drive only the backslashes turn.
TEST(ShellText, WindowsPathToPosixPath) {
    const struct { QString in, out; } cases[] = {
        {QStringLiteral("C:\\Program Files\\Git\\usr\\bin"), QStringLiteral("/c/Program Files/Git/usr/bin")},
        {QStringLiteral("D:"), QStringLiteral("/d/")},
        {QStringLiteral("relative\\dir"), QStringLiteral("relative/dir")},
        {QStringLiteral("/already/posix"), QStringLiteral("/already/posix")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(windowsPathToPosixPath(c.in), c.out);
    }
    // The command stays one argument after -Command. Skipping the profile keeps a user's own
    // PowerShell settings out of the result.
    EXPECT_EQ(buildPowerShellArgs(QStringLiteral("Get-Date")),
              (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), QStringLiteral("Get-Date")}));
}

TEST(BashProvider, CommandLineAndArgumentsFollowTheSnapshot) {
    test::ShellTempScope temp;
    // Without any configuration the snapshot still exists (unalias, options, PATH).
    auto provider = std::make_shared<BashProvider>(test::systemBash());
    // The snapshot is taken while the line is built, so its path can be read only after this call.
    const QString line = test::runTask(provider->buildExecCommand(QStringLiteral("ls"), QStringLiteral("/x/out"), QStringLiteral("/x/cwd")));
    ASSERT_TRUE(provider->currentSnapshotPath().has_value());
    // Each step ends in "|| true", so a snapshot that cannot be read does not stop the command.
    // extglob is switched off after the sourcing, where an option restored by the snapshot can no
    // longer turn it back on.
    EXPECT_TRUE(line.startsWith(QStringLiteral("source ") + *provider->currentSnapshotPath() + QStringLiteral(" 2>/dev/null || true && shopt -u extglob 2>/dev/null || true\n")))
        << line.toStdString();
    // The line break before the closing brace keeps a trailing comment in the command from
    // swallowing it. The && means the folder is recorded only after a command that succeeded, and
    // >| writes the file even when noclobber is set.
    EXPECT_TRUE(line.endsWith(QStringLiteral("{ ls\n} >> /x/out 2>&1 && pwd -P >| /x/cwd"))) << line.toStdString();
    EXPECT_EQ(provider->getSpawnArgs(line), (QStringList{QStringLiteral("-c"), line}));

    // A snapshot deleted later brings the login shell back on the next command.
    QFile::remove(*provider->currentSnapshotPath());
    // This build notices the missing file and forgets the path. Backslashes in the two file paths
    // become slashes but the drive stays, unlike in windowsPathToPosixPath.
    const QString again = test::runTask(provider->buildExecCommand(QStringLiteral("ls"), QStringLiteral("C:\\o"), QStringLiteral("C:\\c")));
    EXPECT_FALSE(provider->currentSnapshotPath().has_value());
    const QString spaced = test::runTask(provider->buildExecCommand(QStringLiteral("ls"), QStringLiteral("/a b/o'x"), QStringLiteral("/c")));
    EXPECT_TRUE(spaced.endsWith(QStringLiteral("} >> '/a b/o'\\''x' 2>&1 && pwd -P >| /c"))) << spaced.toStdString();
    EXPECT_EQ(again, QStringLiteral("shopt -u extglob 2>/dev/null || true\n{ ls\n} >> C:/o 2>&1 && pwd -P >| C:/c"));
    // Without a snapshot -l is added, so bash reads the login files itself.
    EXPECT_EQ(provider->getSpawnArgs(again), (QStringList{QStringLiteral("-c"), QStringLiteral("-l"), again}));
}

TEST(BashProvider, ShellPrefixWrapsTheWholeLine) {
    test::ShellTempScope temp;
    qputenv("ZAZOVA_CODE_SHELL_PREFIX", "/usr/bin/env");
    auto provider = std::make_shared<BashProvider>(test::systemBash());
    const QString line = test::runTask(provider->buildExecCommand(QStringLiteral("echo hi"), QStringLiteral("/o"), QStringLiteral("/c")));
    // Unset straight after the build, because the environment is shared by the whole test process.
    qunsetenv("ZAZOVA_CODE_SHELL_PREFIX");
    // The quote right after the prefix shows that the wrapper receives the complete line as one
    // argument, not just the user's command.
    EXPECT_TRUE(line.startsWith(QStringLiteral("/usr/bin/env '"))) << line.toStdString();
    // Under a prefix the line caters for two shells: shopt is the bash way to turn extended
    // globbing off, setopt the zsh way.
    EXPECT_TRUE(line.contains(QStringLiteral("{ shopt -u extglob || setopt NO_EXTENDED_GLOB; } >/dev/null 2>&1 || true")));
}

TEST(PowerShellProvider, CommandLine) {
    PowerShellProvider provider(QStringLiteral("C:\\pwsh.exe"));
    const QString line = test::runTask(provider.buildExecCommand(QStringLiteral("Get-Date; Get-Location"), QStringLiteral("C:\\t\\o"), QStringLiteral("C:\\t\\c")));
    // The exit code is saved before Get-Location and Out-File run, since they would change $?. A
    // native program's $LASTEXITCODE comes first, and $? decides when there is none. Semicolons
    // join the steps, so the folder is written after a non-zero exit code too, and the saved code
    // is returned last.
    EXPECT_EQ(line, QStringLiteral("Get-Date; Get-Location >> 'C:\\t\\o' 2>&1\n; $_ec = if ($null -ne $LASTEXITCODE) { $LASTEXITCODE } "
                                   "elseif ($?) { 0 } else { 1 }\n; (Get-Location).Path | Out-File -FilePath 'C:\\t\\c' -Encoding utf8 "
                                   "-NoNewline\n; exit $_ec"));
    EXPECT_EQ(provider.getSpawnArgs(line).last(), line);
}

}  // namespace TL_UNITY_ID

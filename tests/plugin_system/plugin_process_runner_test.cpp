/*
 * Runs real child processes and checks what the runner reports for them, then checks which git
 * program gets chosen. Each coroutine is driven to its end by runTask, so the assertions see
 * finished results. The git cases swap the search path inside a block and register a resolver, so
 * the reset is called before the first case and after the last to keep other tests apart from this
 * one.
 */
#include <gtest/gtest.h>

#include "plugin_system/git_executable.h"
#include "plugin_system/plugin_process_runner.h"
#include "plugin_install_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

TEST(PluginProcessRunner, OutputsExitCodesAndRunnerFailures) {
    // Both streams are kept apart; malformed UTF-8 becomes replacement characters.
    const ExecResult mixed = runTask(execFileNoThrow("bash", {"-c", "printf 'a\\377b'; printf 'err' >&2; exit 3"}));
    // The shell's printf turns \377 into the byte 0xFF, which can never occur in UTF-8, so exactly
    // one U+FFFD stands between a and b.
    EXPECT_EQ(mixed.exitCode, 3);
    EXPECT_EQ(mixed.stdout_, QStringLiteral("a\uFFFDb"));
    EXPECT_EQ(mixed.stderr_, "err");

    const ExecResult inFolder = runTask(execFileNoThrow("pwd", {}, QDir::tempPath()));
    // The output of pwd ends in a newline and may have symbolic links resolved, hence the trimming
    // on one side and the canonical path on the other.
    EXPECT_EQ(inFolder.stdout_.trimmed(), QFileInfo(QDir::tempPath()).canonicalFilePath());

    const ExecResult missing = runTask(execFileNoThrow("tl-no-such-program-here", {"x"}));
    EXPECT_EQ(missing.exitCode, 127);
    EXPECT_EQ(missing.stderr_, "Command not found");
    EXPECT_TRUE(missing.stdout_.isEmpty());

    // Output written before the time-out is dropped.
    const ExecResult slow = runTask(execFileNoThrow("bash", {"-c", "echo early; sleep 20"}, std::nullopt, 1));
    EXPECT_EQ(slow.exitCode, 124);
    EXPECT_EQ(slow.stderr_, "Command timed out");
    EXPECT_TRUE(slow.stdout_.isEmpty());
}

TEST(PluginProcessRunner, GitDiscovery) {
    {
        resetGitAvailabilityForTesting();
        EXPECT_EQ(runTask(gitExecutable()), "git");
        EXPECT_TRUE(runTask(checkGitAvailable()));
    }
    QTemporaryDir empty;
    {
        // Not on the search path: the registered resolver's git is used.
        PathOverride noGit(empty.path());
        setGitPathResolver([]() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("/usr/bin/git"); });
        EXPECT_EQ(runTask(gitExecutable()), "/usr/bin/git");
        EXPECT_TRUE(runTask(checkGitAvailable()));
    }
    {
        // Neither: still "git", and git counts as unavailable.
        PathOverride noGit(empty.path());
        // The optional does hold a value here, a null string, so the fallback has to look at the
        // text as well as at whether a value came back.
        setGitPathResolver([]() -> QCoro::Task<std::optional<QString>> { co_return QString(); });
        EXPECT_EQ(runTask(gitExecutable()), "git");
        EXPECT_FALSE(runTask(checkGitAvailable()));
    }
    resetGitAvailabilityForTesting();
}

}  // namespace TL_UNITY_ID

/*
 * Runs real bash commands through execShell and compares the finished result with what the command
 * did: its text, exit code, final directory and the flags for time-out, abort and hand-over to the
 * background. The run helper drives the coroutine to its end, and tests that need two runs at once
 * or a bad shell path call execShell directly. Where a run has to be disturbed midway, a timer is
 * armed before the blocking call and fires inside the event loop that the call spins. Afterwards
 * the tests look for surviving sleep processes and for files left in the temporary scope.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "support/coro_test.h"
#include "utils/shell/shell_test_support.h"
#include "utils/shell/exec_shell.h"
#include "utils/errors.h"
#include "utils/shell/process_group.h"
#include "utils/shell/shell_provider.h"

#include <csignal>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// Blocks until the coroutine is done. The 30 s given to runTask exceed the default command limit
// of 20 s, so a command that hangs normally ends through execShell's own time-out and still yields
// a result to compare.
ShellExecResult run(const QString &command, const QString &cwd, std::chrono::milliseconds timeout = 20s,
                    AbortSignalPtr signal = {}, ExecShellOptions options = {}) {
    auto provider = createBashShellProvider(test::systemBash());
    return test::runTask(execShell(provider, command, cwd, signal, timeout, options), 30s);
}

}  // namespace

TEST(ExecShell, ReturnsOutputExitCodeAndNewDirectoryAndLeavesNoFiles) {
    test::ShellTempScope temp;
    // The start directory is home and the command moves to /tmp, so a newCwd of /tmp can come only
    // from where the shell ended, not from the argument passed in.
    const auto result = run(QStringLiteral("echo hi; cd /tmp"), QDir::homePath());
    EXPECT_FALSE(result.backgrounded);
    EXPECT_EQ(result.stdoutText, QStringLiteral("hi\n"));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.newCwd, std::optional<QString>(QStringLiteral("/tmp")));
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.aborted);
    EXPECT_TRUE(result.stderrText.isEmpty()) << result.stderrText.toStdString();
    EXPECT_GT(result.pid, 0);
    // Output and cwd files are gone once a foreground run returns, so a caller has to take the
    // text from the result and not from a path.
    EXPECT_EQ(temp.leftovers(), QStringList());
    // the folder holding output and cwd files is private to the user
    EXPECT_EQ(QFileInfo(temp.path()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
}

// The seven rows share one temporary scope and one working directory, which lets the checks after
// the loop cover the sum of the runs.
TEST(ExecShell, CommandOutcomesTable) {
    test::ShellTempScope temp;
    QTemporaryDir cwd;
    const struct {
        QString command;
        QString stdoutText;
        int exitCode;
        bool hasNewCwd;
    } cases[] = {
        // failure: the command's own status, no final directory
        {QStringLiteral("echo out; echo err >&2; exit 3"), QStringLiteral("out\nerr\n"), 3, false},
        {QStringLiteral("false"), QString(), 1, false},
        // a trailing comment does not swallow the closing brace
        {QStringLiteral("echo note # a comment"), QStringLiteral("note\n"), 0, true},
        // no output at all still yields an empty stdout
        {QStringLiteral("true"), QString(), 0, true},
        // a Windows null redirect goes to /dev/null instead of a file named nul
        {QStringLiteral("echo hidden > nul; echo shown"), QStringLiteral("shown\n"), 0, true},
        // stdin is closed: reading gets end of file at once
        {QStringLiteral("read -r line; echo \"[$line]\""), QStringLiteral("[]\n"), 0, true},
        // non-UTF-8 output cannot be read back; the run is still reported
        {QStringLiteral("printf '\\xff\\xfe'"), QString(), 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        const auto result = run(c.command, cwd.path());
        // The first row expects "out\nerr\n": what a command writes to standard error joins its
        // standard output in the order written, and does not go to stderrText.
        EXPECT_EQ(result.stdoutText, c.stdoutText);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.newCwd.has_value(), c.hasNewCwd);
        // The final directory comes back with symbolic links resolved, so the expected path is
        // made canonical too. A temporary folder reached through a link would otherwise differ in
        // spelling alone.
        if (c.hasNewCwd) { EXPECT_EQ(*result.newCwd, QFileInfo(cwd.path()).canonicalFilePath()); }
    }
    EXPECT_FALSE(QFileInfo::exists(cwd.path() + QStringLiteral("/nul")));
    // only the unreadable (non-UTF-8) output file is kept, for inspection
    EXPECT_EQ(temp.leftovers().size(), 1);
}

TEST(ExecShell, ShellErrorsGoToStderr) {
    test::ShellTempScope temp;
    // The unfinished arithmetic expansion is a parse error, so the complaint comes from bash
    // itself and not from a command it runs. That is the text stderrText carries. Two wordings are
    // accepted because the phrase depends on the bash in use.
    const auto result = run(QStringLiteral("echo $(("), QDir::homePath());
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.stderrText.contains(QStringLiteral("syntax error")) || result.stderrText.contains(QStringLiteral("unexpected")))
        << result.stderrText.toStdString();
    // Text equal to its own trimmed form shows that the line break ending the shell's message has
    // been removed.
    EXPECT_EQ(result.stderrText, result.stderrText.trimmed());
}

TEST(ExecShell, TimeOutKillsTheWholeGroupAndKeepsPartialOutput) {
    test::ShellTempScope temp;
    QElapsedTimer clock;
    clock.start();
    // Each sleep gets a length of its own to be searched by, so the process checks below find this
    // test's children and not some other sleep on the machine. Both run as background children of
    // the shell: killing bash alone would leave them alive.
    const QString first = test::uniqueSleepSeconds(QStringLiteral("9417")), second = test::uniqueSleepSeconds(QStringLiteral("9418"));
    // The limit leaves a loaded machine time to start the shell and print before it is killed.
    const auto result = run(QStringLiteral("echo partial; sleep %1 & sleep %2 & wait").arg(first, second), QDir::homePath(), 3s);
    // The bound sits between the 3 s limit and the 30 s of the helper. If the kill failed to end
    // the run, wait would hold the shell for as long as the sleeps last.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.aborted);
    // The code -1 means that the run gave no exit status. Abort and hand-over report the same
    // value, so callers must tell the cases apart by the flags.
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.stdoutText, QStringLiteral("partial\n"));
    EXPECT_FALSE(result.newCwd.has_value());
    // The shell's pid is also the id of its process group, so this one query covers the shell and
    // both sleeps.
    EXPECT_FALSE(ProcessGroup::groupAlive(result.pid));
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), first}), QStringList());
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), second}), QStringList());
    EXPECT_EQ(temp.leftovers(), QStringList());
}

TEST(ExecShell, AbortEndsTheRunAndAnAbortedSignalEndsItAtOnce) {
    test::ShellTempScope temp;
    const QString first = test::uniqueSleepSeconds(QStringLiteral("977")), second = test::uniqueSleepSeconds(QStringLiteral("978"));
    {
        auto signal = makeAbortSignal();
        // The 300 ms can elapse only while run spins the event loop, so the timer must be armed
        // before that call. The lambda keeps its own copy of the signal pointer.
        QTimer::singleShot(300, [signal] { signal->abort(); });
        const auto result = run(QStringLiteral("sleep ") + first, QDir::homePath(), 20s, signal);
        EXPECT_TRUE(result.aborted);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, -1);
    }
    {
        auto signal = makeAbortSignal();
        // The abort happens before the run exists, so no notification will follow. execShell has
        // to look at the signal's present state, or the sleep would go on until the 20 s limit.
        signal->abort();
        QElapsedTimer clock;
        clock.start();
        const auto result = run(QStringLiteral("sleep ") + second, QDir::homePath(), 20s, signal);
        EXPECT_TRUE(result.aborted);
        EXPECT_LT(clock.elapsed(), 5000);
    }
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), first}), QStringList());
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), second}), QStringList());
}

TEST(ExecShell, BackgroundRequestHandsOverTheRunningChild) {
    test::ShellTempScope temp;
    // With no run registered, a request by id is refused and a request for all of them returns an
    // empty list.
    EXPECT_FALSE(requestShellBackground(QStringLiteral("unknown")));
    EXPECT_EQ(requestAllShellBackgrounds(), QStringList());

    ExecShellOptions options;
    options.runId = QStringLiteral("call-1");
    // Hand over as soon as the run is registered, however slowly a loaded machine starts it.
    QTimer poll;
    poll.setInterval(20);
    // The poll is started before run, which blocks until the hand-over. It stops itself ahead of
    // the request, so a later tick cannot ask for the same run twice.
    QObject::connect(&poll, &QTimer::timeout, [&poll] {
        if (foregroundShellRunIds() != QStringList{QStringLiteral("call-1")}) return;
        poll.stop();
        EXPECT_TRUE(requestShellBackground(QStringLiteral("call-1")));
    });
    poll.start();
    // Eight rounds of 0.2 s last about 1.6 s, which leaves the child running when a poll at 20 ms
    // steps hands it over.
    const auto result = run(QStringLiteral("for i in 1 2 3 4 5 6 7 8; do echo tick$i; sleep 0.2; done"), QDir::homePath(), 20s, {}, options);
    ASSERT_TRUE(result.backgrounded);
    ASSERT_TRUE(result.process);
    ASSERT_TRUE(result.outputPath && result.cwdPath);
    // A handed-over run has no status yet and its text is not read into the result: the output has
    // to be followed through outputPath.
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_TRUE(result.stdoutText.isEmpty());
    EXPECT_EQ(foregroundShellRunIds(), QStringList());
    EXPECT_EQ(result.process->state(), QProcess::Running);
    // the output keeps growing in the same file while the child runs on
    const qint64 sizeAtHandOver = QFileInfo(*result.outputPath).size();
    // QProcess learns of the child's end through events, so the wait has to keep the event loop
    // turning; state() would not change during a plain sleep.
    ASSERT_TRUE(test::spinUntil([&] { return result.process->state() == QProcess::NotRunning; }, 10000));
    QFile out(*result.outputPath);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(out.readAll());
    EXPECT_GT(out.size(), sizeAtHandOver);
    EXPECT_TRUE(text.endsWith(QStringLiteral("tick8\n"))) << text.toStdString();
    // Unlike a foreground run, a handed-over one keeps its files, and cleaning them up is no
    // longer execShell's part.
    EXPECT_TRUE(QFileInfo::exists(*result.cwdPath));
}

TEST(ExecShell, RequestAllBackgroundsEveryRegisteredRun) {
    test::ShellTempScope temp;
    auto provider = createBashShellProvider(test::systemBash());
    ExecShellOptions a, b;
    a.runId = QStringLiteral("a");
    b.runId = QStringLiteral("b");
    QStringList moved;
    QTimer::singleShot(500, [&] { moved = requestAllShellBackgrounds(); });
    const QString firstSleep = test::uniqueSleepSeconds(QStringLiteral("967")), secondSleep = test::uniqueSleepSeconds(QStringLiteral("968"));
    auto both = [&]() -> QCoro::Task<std::pair<ShellExecResult, ShellExecResult>> {
        // A QCoro task starts when it is created, so both shells are running and registered before
        // the first co_await. Awaiting the first before creating the second would leave the timer
        // a single run to move.
        auto first = execShell(provider, QStringLiteral("sleep ") + firstSleep, QDir::homePath(), {}, 20s, a);
        auto second = execShell(provider, QStringLiteral("sleep ") + secondSleep, QDir::homePath(), {}, 20s, b);
        auto r1 = co_await std::move(first);
        auto r2 = co_await std::move(second);
        co_return std::make_pair(std::move(r1), std::move(r2));
    };
    auto [r1, r2] = test::runTask(both(), 30s);
    // Sorting keeps the comparison free of the order in which the ids are returned.
    moved.sort();
    EXPECT_EQ(moved, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(r1.backgrounded);
    EXPECT_TRUE(r2.backgrounded);
    // Background runs outlive their results, so the test ends them itself. The checks below then
    // show that the kill reaches the sleep under each shell as well.
    for (const auto *r : {&r1, &r2}) test::runTask(killProcessTree(r->pid));
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), firstSleep}), QStringList());
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), secondSleep}), QStringList());
}

TEST(ExecShell, ProgressShowsTheTailOfTheOutputFile) {
    test::ShellTempScope temp;
    ExecShellOptions options;
    std::vector<ShellProgress> seen;
    options.onProgress = [&](const ShellProgress &p) { seen.push_back(p); };
    // The closing sleep keeps the run alive for half a second after the last number, giving a
    // progress call time to see the complete file.
    const auto result = run(QStringLiteral("seq 1 10000; sleep 0.5"), QDir::homePath(), 20s, {}, options);
    ASSERT_EQ(result.exitCode, 0);
    ASSERT_FALSE(seen.empty());
    const ShellProgress &last = seen.back();
    // byteCount is the size of the whole file and not of the tail: the numbers 1 to 10000 with
    // their line breaks take 18 + 270 + 3600 + 45000 + 6 = 48894 bytes.
    EXPECT_EQ(last.byteCount, result.stdoutText.toUtf8().size());
    const QStringList shown = last.output.split(u'\n');
    // Splitting gives 50 pieces: 49 numbers, 9952 to 10000, and the empty piece after the final
    // line break.
    EXPECT_EQ(shown.size(), 50);
    EXPECT_EQ(shown.at(shown.size() - 2), QStringLiteral("10000"));
    EXPECT_EQ(shown.last(), QString());  // the text ends with a line break
    // the last 4096 bytes hold about 820 lines of five digits
    EXPECT_GT(last.lineCount, 800);
    // Taking the 6 bytes of "10000\n" from 4096 leaves 4090, or 818 lines of four digits and a
    // break, so about 819 lines. The count covers that tail and not the 10000 lines of the file.
    EXPECT_LT(last.lineCount, 830);
}

TEST(ExecShell, StartFailureThrowsAndLeavesNoFiles) {
    test::ShellTempScope temp;
    auto provider = createBashShellProvider(QStringLiteral("/nonexistent/bash"));
    // Without a shell there is no exit code to report, so the failure arrives as an exception.
    // Whatever was created for the run must be gone on this path too.
    EXPECT_THROW(test::runTask(execShell(provider, QStringLiteral("true"), QDir::homePath(), {}, 5s)), StateError);
    EXPECT_EQ(temp.leftovers(), QStringList());
}

}  // namespace TL_UNITY_ID

// A "!" command becomes three user messages: the caveat for the model, the command, and its
// output with the standard error escaped and the exit code, time-out, cancellation or hand-over
// to the background reported in it; a failing shell becomes "Command failed: ".
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "chat_session/cc_bash_message.h"
#include "chat_session/cc_bash_turn.h"
#include "tool.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_mode_runner.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Stands in for a shell: it records the command and either returns a prepared result or throws, so
// message formatting can be tested without a process.
struct CannedShell final : ShellModeExecutor {
    std::optional<ShellModeRunResult> result;  // none: the run throws
    QString failure;
    QString lastCommand;
    QCoro::Task<ShellModeRunResult> runShellMode(QString command, ShellProgressCallback, AbortSignalPtr) override {
        lastCommand = command;
        // Thrown inside a coroutine, the error reaches the caller when the task is awaited, as a
        // shell that fails to start would report it.
        if (!result) throw StateError(failure);
        co_return ShellModeRunResult(*result);  // a copy: co_return of a member moves it out
    }
};

// Builds a finished run with a fixed directory and duration. Any exit code other than 0 also sets
// isError; the other outcomes are set by the tests.
ShellModeRunResult ran(QString out, QString err, int exitCode = 0) {
    ShellModeRunResult r;
    r.cwd = QStringLiteral("/work/project");
    r.stdoutText = std::move(out);
    r.stderrText = std::move(err);
    r.exitCode = exitCode;
    r.isError = exitCode != 0;
    r.durationMs = 15;
    return r;
}

}  // namespace

TEST(BashTurnMessages, TheOutputMessageReportsHowTheCommandEnded) {
    ShellModeRunResult timedOut = ran(QStringLiteral("part"), QStringLiteral("slow"), 143);
    timedOut.timedOut = true;
    // 119500 ms is 119.5 seconds, which rounds up to 120 and so reads "2m 0s" in the expected
    // text.
    timedOut.durationMs = 119500;
    ShellModeRunResult interrupted = ran(QStringLiteral("a < b"), QString(), 130);
    interrupted.interrupted = true;
    ShellModeRunResult interruptedWithErr = interrupted;
    // The spaces and line break around "killed" are trimmed before the abort notice is added on
    // its own line.
    interruptedWithErr.stderrText = QStringLiteral("  killed\n");
    // Exit code -1 marks this run as an error, yet the expected text reports neither a code nor a
    // standard error part: the background task id takes precedence.
    ShellModeRunResult backgrounded = ran(QString(), QString(), -1);
    backgrounded.backgroundTaskId = QStringLiteral("b1234abcd");
    // The angle brackets in the path must come out escaped, although ordinary standard output is
    // passed through as it is.
    backgrounded.outputFile = QStringLiteral("/tmp/out<1>.txt");

    const struct {
        const char *name;
        ShellModeRunResult result;
        QString output;
    } cases[] = {
        {"no output, exit 0", ran(QString(), QString()),
         "<bash-stdout>(Bash completed with no output)</bash-stdout><bash-stderr></bash-stderr>"},
        {"a failing command without output", ran(QString(), QString(), 2),
         "<bash-stdout></bash-stdout><bash-stderr>Exit code 2</bash-stderr>"},
        {"stderr is escaped, stdout is not", ran(QStringLiteral("<b>&</b>\n"), QStringLiteral("x < y && z > w")),
         "<bash-stdout><b>&</b>\n</bash-stdout><bash-stderr>x &lt; y &amp;&amp; z &gt; w</bash-stderr>"},
        {"a time-out adds its duration, not the exit code", timedOut,
         "<bash-stdout>part</bash-stdout><bash-stderr>slow\nCommand timed out after 2m 0s</bash-stderr>"},
        {"a cancelled command", interrupted,
         "<bash-stdout>a < b</bash-stdout><bash-stderr>Command was aborted before completion</bash-stderr>"},
        {"a cancelled command with stderr", interruptedWithErr,
         "<bash-stdout>a < b</bash-stdout><bash-stderr>killed\nCommand was aborted before completion</bash-stderr>"},
        {"a command moved to the background", backgrounded,
         "<bash-stdout>Command was manually backgrounded as task b1234abcd. Output is being written to: "
         "/tmp/out&lt;1&gt;.txt</bash-stdout>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = std::make_shared<CannedShell>();
        shell->result = c.result;
        const ProcessBashCommandResult r =
            runTask(processBashCommand(QStringLiteral("make <all>"), shell, std::nullopt, {}, std::nullopt, nullptr, QString()));
        // A hard stop, because the checks below index all three messages.
        ASSERT_EQ(r.messages.size(), 3u);
        EXPECT_EQ(shell->lastCommand, QStringLiteral("make <all>"));
        const auto *caveat = r.messages[0]->as<UserMessage>();
        ASSERT_TRUE(caveat);
        // The caveat is marked meta and the command is not, which keeps the note for the model
        // apart from what the user typed.
        EXPECT_TRUE(caveat->isMeta);
        EXPECT_EQ(caveat->content, localCommandCaveatText());
        const auto *input = r.messages[1]->as<UserMessage>();
        ASSERT_TRUE(input);
        EXPECT_EQ(input->content, QStringLiteral("<bash-input>make <all></bash-input>")) << "the command is not escaped";
        // The directory comes from the run's result, so the command message can only be completed
        // after the shell has returned.
        EXPECT_EQ(input->bashCwd, QStringLiteral("/work/project"));
        EXPECT_FALSE(input->isMeta);
        EXPECT_EQ(r.messages[2]->content(), c.output);
    }
}

// An exception from the shell must not escape processBashCommand: it becomes the third message,
// and the first two are still produced.
TEST(BashTurnMessages, AFailingShellStillGivesThreeMessagesWithTheEscapedError) {
    auto shell = std::make_shared<CannedShell>();
    shell->failure = QStringLiteral("bash not found <here>");
    const std::vector<ChatImageRef> images{ChatImageRef{1, "file:///a.png", std::nullopt}};
    const ProcessBashCommandResult r =
        runTask(processBashCommand(QStringLiteral("ls"), shell, std::nullopt, {}, images, nullptr, QString()));
    ASSERT_EQ(r.messages.size(), 3u);
    const auto *input = r.messages[1]->as<UserMessage>();
    EXPECT_EQ(input->bashCwd, std::nullopt) << "the run never returned a directory";
    ASSERT_TRUE(input->photoRefs.has_value());
    EXPECT_EQ(input->photoRefs->size(), 1u) << "attached images travel with the command";
    // There is no standard output part at all here, unlike a command that ran and printed nothing.
    EXPECT_EQ(r.messages[2]->content(), QStringLiteral("<bash-stderr>Command failed: bash not found &lt;here&gt;</bash-stderr>"));
}

// Below a minute the seconds are cut, so 59999 ms gives "59s". From a minute on they are rounded:
// 3599600 ms is 3599.6 seconds, becomes 3600 and carries up to "1h 0m 0s". From a day on the
// seconds are dropped, so 93784000 ms, which is 1d 2h 3m 4s, ends at the minutes.
TEST(BashTurnMessages, DurationsReadAsTheChatWritesThem) {
    const struct {
        qint64 ms;
        const char *text;
    } cases[] = {{0, "0s"},        {400, "0s"},          {59999, "59s"},         {60000, "1m 0s"},
                 {119500, "2m 0s"}, {3723000, "1h 2m 3s"}, {3599600, "1h 0m 0s"}, {93784000, "1d 2h 3m"}};
    for (const auto &c : cases) EXPECT_EQ(formatChatDuration(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

// Repeats the main output forms with a real bash, so the prepared results above are backed by what
// the runner actually returns.
TEST(BashTurnMessages, RealBashGivesOutputExitCodeAndTimeOutForms) {
    test::ShellTempScope temp;
    QTemporaryDir project;
    // Temporary folders may be reached through a symbolic link, so the path is resolved before it
    // is compared with the directory the shell reports.
    const QString root = QFileInfo(project.path()).canonicalFilePath();
    ShellModeContext context;
    context.rootPath = [root] { return std::optional<QString>(root); };
    context.sessionId = QStringLiteral("s-bash");
    context.cwdStore = std::make_shared<ShellCwdStore>();
    // Long enough for the quick commands below and far shorter than the 20 second sleep, which
    // therefore has to be stopped.
    context.timeout = std::chrono::milliseconds(1500);
    auto bash = std::make_shared<ShellModeRunner>(ShellModeShell::Bash, context);
    // Runs one command and returns its output message, checking each time that the shell reported
    // the project root as its directory.
    auto outputOf = [&](const QString &command) {
        const ProcessBashCommandResult r = runTask(
            processBashCommand(command, bash, std::nullopt, {}, std::nullopt, nullptr, QString()), std::chrono::seconds(60));
        EXPECT_EQ(r.messages[1]->as<UserMessage>()->bashCwd, root);
        return r.messages[2]->content().value_or(QString());
    };

    EXPECT_EQ(outputOf(QStringLiteral("echo hi")), QStringLiteral("<bash-stdout>hi\n</bash-stdout><bash-stderr></bash-stderr>"));
    EXPECT_EQ(outputOf(QStringLiteral("true")),
              QStringLiteral("<bash-stdout>(Bash completed with no output)</bash-stdout><bash-stderr></bash-stderr>"));
    EXPECT_EQ(outputOf(QStringLiteral("exit 3")), QStringLiteral("<bash-stdout></bash-stdout><bash-stderr>Exit code 3</bash-stderr>"));
    const QString slow = outputOf(QStringLiteral("sleep 20"));
    // Only the start and end are compared, so anything bash itself writes to standard error when
    // it is stopped does not break the test.
    EXPECT_TRUE(slow.startsWith(QStringLiteral("<bash-stdout></bash-stdout><bash-stderr>"))) << slow.toStdString();
    // The limit is 1.5 seconds and durations under a minute are cut, so the message says 1s.
    EXPECT_TRUE(slow.endsWith(QStringLiteral("Command timed out after 1s</bash-stderr>"))) << slow.toStdString();
    EXPECT_FALSE(slow.contains(QStringLiteral("Exit code")));
}

// All commands share one runner, session id and directory store, which is what carries a cd from
// one command to the next.
TEST(BashTurnMessages, ACdStaysInsideTheProjectAndLeavingItSaysTheShellWentBackToTheRoot) {
    test::ShellTempScope temp;
    QTemporaryDir project;
    QDir(project.path()).mkpath(QStringLiteral("src"));
    const QString root = QFileInfo(project.path()).canonicalFilePath();
    ShellModeContext context;
    context.rootPath = [root] { return std::optional<QString>(root); };
    context.sessionId = QStringLiteral("s-cd");
    context.cwdStore = std::make_shared<ShellCwdStore>();
    auto bash = std::make_shared<ShellModeRunner>(ShellModeShell::Bash, context);
    auto outputOf = [&](const QString &command) {
        const ProcessBashCommandResult r = runTask(
            processBashCommand(command, bash, std::nullopt, {}, std::nullopt, nullptr, QString()), std::chrono::seconds(60));
        return r.messages[2]->content().value_or(QString());
    };

    // The output is ignored; what matters is the directory that the next command starts in.
    outputOf(QStringLiteral("cd src"));
    EXPECT_EQ(outputOf(QStringLiteral("pwd")), QStringLiteral("<bash-stdout>") + root + QStringLiteral("/src\n</bash-stdout><bash-stderr></bash-stderr>"));

    // Leaving the project is not lost without a word: the card ends with the reset as a warning.
    const QString left = outputOf(QStringLiteral("cd /tmp"));
    // Input and output are parsed into the card shown in the chat, so the check covers the reset
    // notice from the shell run through to its display.
    const TerminalMessageCard card = terminalMessageCard(QStringLiteral("<bash-input>cd /tmp</bash-input>"), left);
    // The warning is the only segment, as cd prints nothing itself.
    const std::vector<ResultSegment> expected{{QStringLiteral("Shell cwd was reset to ") + root, ResultSegmentKind::warning}};
    EXPECT_EQ(card.segments, expected) << left.toStdString();
    // The shell is back at the root, not in src where it stood before the attempt and not in /tmp.
    EXPECT_EQ(outputOf(QStringLiteral("pwd")), QStringLiteral("<bash-stdout>") + root + QStringLiteral("\n</bash-stdout><bash-stderr></bash-stderr>"));
}

}  // namespace TL_UNITY_ID

/*
 * Follows a command typed in shell mode from ShellModeRunner through a real bash to its result,
 * and the directory that each conversation carries from one command to the next. Conversation ties
 * a runner pair to one project root, directory store and task registry, so a test reads as a
 * series of commands in one session. The prompt tests put a runner behind
 * executeShellCommandsInPrompt, first a real one and then a scripted one, to check which snippets
 * are replaced and how failures are worded. The last test exercises the directory store without a
 * shell.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "support/coro_test.h"
#include "tasks/local_shell/local_shell_task.h"
#include "utils/file_tools_sandbox.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_mode_runner.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// One record for each call of the change hook, kept in the order of the calls.
struct CwdChange {
    QString session, oldCwd, newCwd;
};

// A conversation: its project root (a real folder with a sub-folder), task registry and store.
class Conversation {
public:
    // Both runners are built from the same context and so share the store, registry and hook. The
    // lambdas capture this, so a Conversation must stay where it was built: a copy or move would
    // leave them pointing at the old object.
    explicit Conversation(std::optional<QString> session = QStringLiteral("sess-a")) {
        QDir(root()).mkpath(QStringLiteral("src/deep"));
        registry = std::make_shared<TaskRegistry>(session);
        ShellModeContext context;
        context.rootPath = [this] { return std::optional<QString>(root()); };
        context.sessionId = session;
        // The adopter receives a function and not the registry itself, so the registry can be
        // looked up when a run is handed over.
        context.adoptBackgroundRun = shellTaskAdopter([this] { return registry; });
        context.cwdStore = store;
        context.onCwdChanged = [this](const QString &s, const QString &o, const QString &n) { changes.push_back({s, o, n}); };
        bash = std::make_shared<ShellModeRunner>(ShellModeShell::Bash, context);
        powershell = std::make_shared<ShellModeRunner>(ShellModeShell::PowerShell, context);
    }
    // The shell reports resolved paths, so the root is resolved too. With a symbolic link in the
    // temporary path, the comparison with /src below the root would fail.
    QString root() const { return QFileInfo(_dir.path()).canonicalFilePath(); }
    ShellModeRunResult run(const QString &command, AbortSignalPtr signal = {}) {
        return test::runTask(bash->runShellMode(command, {}, signal), 150s);
    }

    TaskRegistryPtr registry;
    // Initialised here so that the store already exists when the constructor body copies the
    // pointer into the context.
    std::shared_ptr<ShellCwdStore> store = std::make_shared<ShellCwdStore>();
    std::vector<CwdChange> changes;
    std::shared_ptr<ShellModeRunner> bash;
    std::shared_ptr<ShellModeRunner> powershell;

private:
    // Though declared last, the folder is created before the constructor body runs, so root() can
    // be used there.
    QTemporaryDir _dir;
};

}  // namespace

TEST(ShellModeRun, KeepsACdInsideTheRootAndResetsOneOutsideIt) {
    test::ShellTempScope temp;
    Conversation conv;
    const QString root = conv.root();

    auto r = conv.run(QStringLiteral("cd src"));
    // The cwd in the result is where the command started, not where it ended: this run reports the
    // root, and the pwd that follows reports src.
    EXPECT_EQ(r.cwd, root);
    EXPECT_FALSE(r.isError);
    ASSERT_EQ(conv.changes.size(), 1u);
    EXPECT_EQ(conv.changes[0].session, QStringLiteral("sess-a"));
    EXPECT_EQ(conv.changes[0].oldCwd, root);
    EXPECT_EQ(conv.changes[0].newCwd, root + QStringLiteral("/src"));

    r = conv.run(QStringLiteral("pwd"));
    EXPECT_EQ(r.cwd, root + QStringLiteral("/src"));
    EXPECT_EQ(r.stdoutText, root + QStringLiteral("/src\n"));
    EXPECT_EQ(conv.changes.size(), 1u);  // same directory: no hook

    // a failing command reports no final directory: nothing changes
    r = conv.run(QStringLiteral("cd deep && false"));
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.exitCode, 1);
    // The directory reached by the failed command, src/deep, is not stored, so the next command
    // would start in src again.
    EXPECT_EQ(conv.store->resolve(root), root + QStringLiteral("/src"));

    // leaving the project resets to the root and says so on the last line of stderr
    r = conv.run(QStringLiteral("cd /"));
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.stderrText, QStringLiteral("Shell cwd was reset to ") + root);
    // Running pwd shows that the reset reached the store and not just the message.
    EXPECT_EQ(conv.run(QStringLiteral("pwd")).stdoutText, root + u'\n');
}

TEST(ShellModeRun, ConversationsKeepTheirOwnDirectoryAndRunId) {
    test::ShellTempScope temp;
    // Each conversation has its own store and root, so the cd in one cannot show up in the other.
    Conversation a(QStringLiteral("sess-a")), b(QStringLiteral("sess-b"));
    a.run(QStringLiteral("cd src"));
    EXPECT_EQ(b.run(QStringLiteral("pwd")).stdoutText, b.root() + u'\n');
    EXPECT_EQ(a.run(QStringLiteral("pwd")).stdoutText, a.root() + QStringLiteral("/src\n"));
    // The session is part of the id, which lets a background request address the run of one
    // conversation. Without a session the bare name is used.
    EXPECT_EQ(shellModeRunId(QStringLiteral("sess-a")), QStringLiteral("bash-mode:sess-a"));
    EXPECT_EQ(shellModeRunId(std::nullopt), QStringLiteral("bash-mode"));
}

TEST(ShellModeRun, InterpretationInterruptionAndBackground) {
    test::ShellTempScope temp;
    // The application data root is moved into the temporary scope for the task started below, and
    // put back on the last line of the test.
    FileToolsSandbox::setAppDataRootForTesting(temp.path() + QStringLiteral("/appdata"));
    Conversation conv;

    auto r = conv.run(QStringLiteral("printf 'a\\nb\\n' | grep zzz"));
    EXPECT_EQ(r.exitCode, 1);
    // A status of 1 from grep means no match, so the code is passed on but is not treated as an
    // error. The plain exit 1 below has the same code and does count as one.
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(conv.run(QStringLiteral("exit 1")).isError, true);

    auto signal = makeAbortSignal();
    QTimer::singleShot(200, [signal] { signal->abort(); });
    const QString sleeper = test::uniqueSleepSeconds(QStringLiteral("947"));
    r = conv.run(QStringLiteral("sleep ") + sleeper, signal);
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), sleeper}), QStringList());

    // The request falls 300 ms into a sleep of 500 ms, so the command is still running and its
    // echo is yet to come.
    QTimer::singleShot(300, [] { requestShellBackground(shellModeRunId(QStringLiteral("sess-a"))); });
    r = conv.run(QStringLiteral("sleep 0.5; echo later"));
    ASSERT_TRUE(r.backgroundTaskId.has_value());
    EXPECT_EQ(r.exitCode, -1);
    // Being moved to the background is no failure, although the exit code is -1 as in the
    // interrupted run above.
    EXPECT_FALSE(r.isError || r.timedOut || r.interrupted);
    EXPECT_TRUE(r.stdoutText.isEmpty());
    const auto task = conv.registry->get(*r.backgroundTaskId);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->description, QStringLiteral("sleep"));
    EXPECT_EQ(r.outputFile, std::optional<QString>(task->outputFile));
    // The task's status changes when the child ends, which is learned through events, so the wait
    // spins the event loop.
    ASSERT_TRUE(test::spinUntil([&] { return conv.registry->get(*r.backgroundTaskId)->status == TaskStatus::Completed; }, 10000));
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(ShellModeRun, MissingPowerShellIsAnErrorResult) {
    test::ShellTempScope temp;
    // Forgets what earlier tests found, so that the missing program is established by this run.
    resetShellDiscoveryForTesting();
    Conversation conv;
    const auto r = test::runTask(conv.powershell->runShellMode(QStringLiteral("Get-Date")));
    // A missing shell comes back as a result with an error text, while a missing project root, in
    // the next test, is thrown.
    EXPECT_EQ(r.stderrText, QStringLiteral("PowerShell is not available on this system."));
    EXPECT_TRUE(r.isError);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.stdoutText.isEmpty());
    EXPECT_EQ(r.cwd, conv.root());
}

TEST(ShellModeRun, ProjectWithoutRootFails) {
    ShellModeContext context;
    context.rootPath = [] { return std::optional<QString>(); };
    ShellModeRunner runner(ShellModeShell::Bash, context);
    EXPECT_THROW(test::runTask(runner.runShellMode(QStringLiteral("ls"))), StateError);
    // The label is the first word after leading blanks, "shell" when there is none, and at most 40
    // characters: 50 letters x are cut to 40.
    EXPECT_EQ(shortCommandLabel(QStringLiteral("  npm run build")), QStringLiteral("npm"));
    EXPECT_EQ(shortCommandLabel(QStringLiteral("   ")), QStringLiteral("shell"));
    EXPECT_EQ(shortCommandLabel(QString(50, u'x')), QString(40, u'x'));
}

TEST(PromptShell, RealRunnerReplacesSnippetsAndRefusesWithoutPermission) {
    test::ShellTempScope temp;
    Conversation conv;
    // A coroutine lambda reads its captures from the lambda object, which must outlive the call.
    // This one captures nothing, so that question does not arise.
    auto allowAll = [](QString) -> QCoro::Task<bool> { co_return true; };
    const auto runner = buildPromptShellRunner(conv.bash, allowAll);
    // Covers an inline snippet, a fenced block and a command without a match. The last one exits
    // with 1, which is no error for grep, so its empty output leaves "end ." behind.
    const QString prompt = QStringLiteral("Status: !`echo clean` and\n```!\necho block; echo warn >&2\n```\nend !`printf 'a\\nb' | grep zzz`.");
    const QString expanded = test::runTask(executeShellCommandsInPrompt(prompt, runner), 60s);
    // the command's standard error lands in its output file, so it is part of stdout
    EXPECT_EQ(expanded, QStringLiteral("Status: clean and\nblock\nwarn\nend ."));

    auto refuse = [](QString) -> QCoro::Task<bool> { co_return false; };
    try {
        // A refusal ends the whole expansion with an exception that quotes the snippet as written;
        // it does not put an empty text in its place.
        test::runTask(executeShellCommandsInPrompt(QStringLiteral("x !`rm -rf /tmp/nothing`"), buildPromptShellRunner(conv.bash, refuse)));
        ADD_FAILURE() << "expected a refusal";
    } catch (const PromptShellCommandError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Shell command permission check failed for pattern \"!`rm -rf /tmp/nothing`\": Permission denied"));
    }
    try {
        test::runTask(executeShellCommandsInPrompt(QStringLiteral("!`echo out; exit 2`"), runner), 60s);
        ADD_FAILURE() << "expected a failure";
    } catch (const PromptShellCommandError &e) {
        // The failure message carries the output produced before the exit, without its line break.
        EXPECT_EQ(e.message(), QStringLiteral("Shell command failed for pattern \"!`echo out; exit 2`\": out"));
    }
}

TEST(PromptShell, SnippetMatchingAndErrorsWithAScriptedRunner) {
    QStringList ran;
    // Records each command it is given and answers by fixed words, so matching and error texts are
    // checked without a shell. The closure refers to ran and is kept in echoRunner, which outlives
    // the calls below.
    PromptShellRunner echoRunner = [&ran](QString command) -> QCoro::Task<PromptShellResult> {
        ran << command;
        if (command == QStringLiteral("deny")) throw PromptShellPermissionError(QString());
        if (command == QStringLiteral("interrupt")) throw PromptShellError(QString(), QString(), true);
        if (command == QStringLiteral("boom")) throw StateError(QStringLiteral("no bash"));
        // Standard output is blank here, so the expansion shows just the trimmed error text under
        // its [stderr] heading.
        if (command == QStringLiteral("err")) co_return PromptShellResult{QStringLiteral("  "), QStringLiteral(" only stderr \n")};
        co_return PromptShellResult{QStringLiteral("<") + command + QStringLiteral(">\n"), QString()};
    };
    // An inline snippet needs the start of the text or white space before it, so word!`a` stays as
    // it is, as does a blank snippet. A command that occurs twice is run twice. In a fenced block
    // the command may begin on the opening line.
    const struct { QString in, out; QStringList commands; } cases[] = {
        {QStringLiteral("no snippets here ! ` x"), QStringLiteral("no snippets here ! ` x"), {}},
        {QStringLiteral("!`a` start"), QStringLiteral("<a> start"), {QStringLiteral("a")}},
        {QStringLiteral("word!`a` x"), QStringLiteral("word!`a` x"), {}},
        {QStringLiteral("x\n!`a` and !`a`"), QStringLiteral("x\n<a> and <a>"), {QStringLiteral("a"), QStringLiteral("a")}},
        {QStringLiteral("blank !`   ` stays"), QStringLiteral("blank !`   ` stays"), {}},
        {QStringLiteral("```!\nerr\n```"), QStringLiteral("[stderr]\nonly stderr"), {QStringLiteral("err")}},
        {QStringLiteral("```!  one\n```"), QStringLiteral("<one>"), {QStringLiteral("one")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        ran.clear();
        EXPECT_EQ(test::runTask(executeShellCommandsInPrompt(c.in, echoRunner)), c.out);
        // Checks which commands ran, how often and in what order, which the replaced text alone
        // would not show for snippets left untouched.
        EXPECT_EQ(ran, c.commands);
    }
    // Permission and interruption errors are worded with the snippet's pattern. Another exception,
    // such as the StateError for boom, reaches the caller as the same type but with an [Error]
    // heading and no pattern.
    const struct { QString in, message; } failures[] = {
        {QStringLiteral("!`deny`"), QStringLiteral("Shell command permission check failed for pattern \"!`deny`\": Permission denied")},
        {QStringLiteral("!`interrupt`"), QStringLiteral("Shell command interrupted for pattern \"!`interrupt`\": [Command interrupted]")},
        {QStringLiteral("!`boom`"), QStringLiteral("[Error]\nno bash")},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.in.toStdString());
        try {
            // A good snippet comes first, so the failure arises midway; the caller gets the
            // exception and no half-expanded prompt.
            test::runTask(executeShellCommandsInPrompt(QStringLiteral("ok !`fine` ") + f.in, echoRunner));
            ADD_FAILURE() << "expected a failure";
        } catch (const PromptShellCommandError &e) {
            EXPECT_EQ(e.message(), f.message);
        }
    }
}

TEST(ShellCwdStore, ResolveAndUpdate) {
    ShellCwdStore store;
    // With nothing stored, the root itself is the directory.
    EXPECT_EQ(store.resolve(QStringLiteral("/p/root")), QStringLiteral("/p/root"));
    EXPECT_EQ(store.update(QStringLiteral("/p/root"), std::nullopt), std::nullopt);
    // The path is normalised before it is stored: /p/root/src/./x/.. becomes /p/root/src. No value
    // returned means there is no message to show.
    EXPECT_EQ(store.update(QStringLiteral("/p/root"), QStringLiteral("/p/root/src/./x/..")), std::nullopt);
    EXPECT_EQ(store.resolve(QStringLiteral("/p/root")), QStringLiteral("/p/root/src"));
    // another project whose root does not contain it forgets it
    EXPECT_EQ(store.resolve(QStringLiteral("/p/other")), QStringLiteral("/p/other"));
    // Resolving for another root has dropped the stored folder for good, so going back to /p/root
    // gives the root and not src.
    EXPECT_EQ(store.resolve(QStringLiteral("/p/root")), QStringLiteral("/p/root"));
    // a sibling sharing the prefix is outside
    EXPECT_EQ(store.update(QStringLiteral("/p/root"), QStringLiteral("/p/root2")), std::optional<QString>(QStringLiteral("Shell cwd was reset to /p/root")));
    // A reset empties the store instead of storing the root.
    EXPECT_FALSE(store.stored().has_value());
    // The trailing slash of the root is removed before it is used in the message, and a parent of
    // the root counts as outside.
    EXPECT_EQ(store.update(QStringLiteral("/p/root/"), QStringLiteral("/p")), std::optional<QString>(QStringLiteral("Shell cwd was reset to /p/root")));
}

}  // namespace TL_UNITY_ID

/*
 * Runs real bash commands as background tasks and checks the registry state, the output file and
 * the notification each one leaves. A task starts either through spawnShellTask() or by adopting a
 * foreground run, and its end is seen by polling the registry, with notifications collected by a
 * sink in the fixture. Kill, failed start and a pause at a prompt are covered as separate ways
 * through the same path. Two plain tests check the notification text and the registry's own rules
 * without starting a process.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "support/coro_test.h"
#include "tasks/local_shell/local_shell_task.h"
#include "utils/task_notification_sink.h"
#include "utils/ecma_regex.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/process_group.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// One call of the notification sink, kept in arrival order so that tests can check both the number
// and the sequence.
struct Delivered {
    std::optional<QString> sessionId;
    QString text;
};

// An app-data root, a private shell folder and a sink that records notifications.
class ShellTaskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
        // The sink is installed process-wide and captures this fixture, so TearDown() has to
        // remove it before the fixture is destroyed.
        installTaskNotificationSink([this](const std::optional<QString> &session, const QString &text) {
            delivered.push_back({session, text});
        });
        registry = std::make_shared<TaskRegistry>(QStringLiteral("sess-9"));
        provider = createBashShellProvider(test::systemBash());
    }
    void TearDown() override {
        installTaskNotificationSink(nullptr);
        // Puts back the timing that the stall test shortens, so that it does not carry over into
        // the next test.
        setShellStallTimingForTesting(5000ms, 45000ms);
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    // Returns a snapshot of the current state, or null when the id is unknown or not a shell task.
    LocalShellTaskPtr task(const QString &id) const { return std::dynamic_pointer_cast<const LocalShellTaskState>(registry->get(id)); }
    // Waits for both the final status and the notified mark, so tests can look at the delivered
    // messages next. The id must be registered, since the pointer is used unchecked.
    bool ended(const QString &id) const { return isTerminalTaskStatus(task(id)->status) && task(id)->notified; }

    QTemporaryDir _root;
    test::ShellTempScope temp;
    std::vector<Delivered> delivered;
    TaskRegistryPtr registry;
    std::shared_ptr<ShellProvider> provider;
};

}  // namespace

TEST(ShellNotificationXml, ExactTextAndEscaping) {
    ShellNotification n;
    n.taskId = QStringLiteral("b12345678");
    n.toolUseId = QStringLiteral("call_1");
    n.outputFile = QStringLiteral("/t/b12345678.out");
    n.status = TaskStatus::Failed;
    // Holds each of the characters that need escaping: both kinds of quote, the less-than sign and
    // the ampersand.
    n.summary = QStringLiteral("Background command \"a<b & 'c'\" failed with exit code 3");
    n.exitCode = 3;
    EXPECT_EQ(renderShellNotificationXml(n),
              QStringLiteral("<task-notification>\n"
                             "  <task-id>b12345678</task-id>\n"
                             "  <task-type>local_bash</task-type>\n"
                             "  <tool-use-id>call_1</tool-use-id>\n"
                             "  <output-file>/t/b12345678.out</output-file>\n"
                             "  <status>failed</status>\n"
                             "  <summary>Background command &quot;a&lt;b &amp; &apos;c&apos;&quot; failed with exit code 3</summary>\n"
                             "  <exit-code>3</exit-code>\n"
                             "</task-notification>"));
    n.toolUseId = QString();  // an empty tool-use id leaves its line out
    n.exitCode.reset();
    const QString text = renderShellNotificationXml(n);
    EXPECT_FALSE(text.contains(QStringLiteral("tool-use-id")));
    EXPECT_FALSE(text.contains(QStringLiteral("exit-code")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("</summary>\n</task-notification>")));

    // The output is 303 characters long and its last 256 are kept, so 253 x's are left before END.
    // The newline in front of them in the expected text proves that not one more is kept.
    const QString stall = renderStallNotification(QStringLiteral("npm"), QStringLiteral("/o"), QString(300, u'x') + QStringLiteral("END"), QStringLiteral("b1"));
    EXPECT_TRUE(stall.contains(QStringLiteral("<status>running</status>")));
    EXPECT_TRUE(stall.contains(QStringLiteral("appears to be waiting on an interactive prompt. Last output (truncated):\n") + QString(253, u'x') + QStringLiteral("END</summary>")));
}

TEST_F(ShellTaskFixture, SpawnedTaskNotifiesOnExitWithItsOutcome) {
    const struct { QString command; int code; QString status; QString summaryEnd; } cases[] = {
        {QStringLiteral("echo done-output"), 0, QStringLiteral("completed"), QStringLiteral("completed (exit code 0)")},
        {QStringLiteral("echo partial; exit 3"), 3, QStringLiteral("failed"), QStringLiteral("failed with exit code 3")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        delivered.clear();
        // Returns once the command has been started, not when it ends, hence the Running status
        // below and the wait for ended().
        const auto started = test::runTask(spawnShellTask(c.command, QDir::homePath(), QStringLiteral("demo <job>"), provider, registry, QStringLiteral("u1")), 20s);
        EXPECT_TRUE(started->id.startsWith(u'b'));
        // The letter b for a shell task and eight random characters.
        EXPECT_EQ(started->id.size(), 9);
        EXPECT_EQ(started->status, TaskStatus::Running);
        EXPECT_EQ(started->sessionId, std::optional<QString>(QStringLiteral("sess-9")));
        EXPECT_EQ(started->outputFile, FileToolsSandbox::tasksPath(QStringLiteral("u1")) + u'/' + started->id + QStringLiteral(".out"));
        ASSERT_TRUE(test::spinUntil([&] { return ended(started->id); }, 10000));
        const auto done = task(started->id);
        EXPECT_EQ(done->result, std::optional<ShellResult>(ShellResult{c.code}));
        // The process handle is released with the end of the task, while result keeps the exit
        // code.
        EXPECT_FALSE(done->process);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].sessionId, std::optional<QString>(QStringLiteral("sess-9")));
        // Compared as a whole, which also proves what is absent: there is no tool-use-id line, as
        // none was passed. The summary shows the escaped description rather than the command.
        EXPECT_EQ(delivered[0].text,
                  QStringLiteral("<task-notification>\n  <task-id>") + started->id + QStringLiteral("</task-id>\n  <task-type>local_bash</task-type>\n"
                  "  <output-file>") + started->outputFile + QStringLiteral("</output-file>\n  <status>") + c.status +
                  QStringLiteral("</status>\n  <summary>Background command &quot;demo &lt;job&gt;&quot; ") + c.summaryEnd +
                  QStringLiteral("</summary>\n  <exit-code>") + QString::number(c.code) + QStringLiteral("</exit-code>\n</task-notification>"));
        // The output file is still there after the task has ended, so whoever gets the
        // notification can read it.
        QFile out(started->outputFile);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        EXPECT_TRUE(out.readAll().startsWith(c.code == 0 ? "done-output" : "partial"));
    }
    EXPECT_EQ(temp.leftovers(), QStringList());  // the cwd files are gone
}

TEST_F(ShellTaskFixture, KillEndsTheWholeGroupWithoutNotification) {
    ensureLocalShellKillerRegistered();
    // Sleep lengths unique to this run let the process list be searched for exactly these two
    // processes, even with other tests running beside it.
    const QString first = test::uniqueSleepSeconds(QStringLiteral("957")), second = test::uniqueSleepSeconds(QStringLiteral("958"));
    // The first sleep is a background child of the shell and the second a foreground one. Ending
    // only the shell would leave both running.
    const auto started = test::runTask(spawnShellTask(QStringLiteral("sleep %1 & sleep %2; wait").arg(first, second), QDir::homePath(), QStringLiteral("sleepers"), provider, registry, QStringLiteral("u1")), 20s);
    // The shell launches the first sleep before the second, so once the second is seen both have
    // been started and the kill has a whole group to end.
    ASSERT_TRUE(test::spinUntil([&] { return test::liveProcessesWith({QStringLiteral("sleep"), second}).size() == 1; }));
    test::runTask(stopTask(started->id, registry), 20s);
    const auto killed = task(started->id);
    EXPECT_EQ(killed->status, TaskStatus::Killed);
    // The kill itself sets the notified mark, which is how the task counts as reported without a
    // message being sent.
    EXPECT_TRUE(killed->notified);
    EXPECT_FALSE(killed->process);
    // once reported killed, nothing of it runs any more
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), first}), QStringList());
    EXPECT_EQ(test::liveProcessesWith({QStringLiteral("sleep"), second}), QStringList());
    // A task started after the kill notifies when it ends: a notification of the killed one,
    // were it wrongly sent, would have been delivered before it.
    const auto later = test::runTask(spawnShellTask(QStringLiteral("true"), QDir::homePath(), QStringLiteral("later"), provider, registry, QStringLiteral("u1")), 20s);
    // Waiting for the later task's message gives a definite point at which to count, where a fixed
    // delay could only guess that nothing more was coming.
    ASSERT_TRUE(test::spinUntil([&] { return !delivered.empty(); }, 10000));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].text.contains(QStringLiteral("<task-id>") + later->id + QStringLiteral("</task-id>"))) << delivered[0].text.toStdString();
    EXPECT_EQ(task(started->id)->status, TaskStatus::Killed);

    // a task that has ended is left alone
    try {
        // stopTask() refuses a task that has ended by throwing, whereas killTask() further down
        // accepts it and changes nothing.
        test::runTask(stopTask(started->id, registry));
        ADD_FAILURE() << "expected a failure";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Task ") + started->id + QStringLiteral(" is not running (status=killed)"));
    }
    test::runTask(killTask(started->id, registry));
    EXPECT_EQ(task(started->id)->status, TaskStatus::Killed);
    // An unknown id is refused with the same error type as an ended task.
    EXPECT_THROW(test::runTask(stopTask(QStringLiteral("bmissing0"), registry)), StateError);
}

TEST_F(ShellTaskFixture, StartFailureIsRecordedNotifiedAndThrown) {
    auto broken = createBashShellProvider(QStringLiteral("/nonexistent/bash"));
    // A failed start is told in three ways: the exception for the caller, a Failed task in the
    // registry and a notification.
    EXPECT_THROW(test::runTask(spawnShellTask(QStringLiteral("true"), QDir::homePath(), QStringLiteral("x"), broken, registry, QStringLiteral("u1")), 20s), StateError);
    ASSERT_EQ(registry->tasks().size(), 1);
    // The exception carries no task object, so the id is unknown here and the only registered task
    // is taken.
    const auto failed = registry->tasks().first();
    EXPECT_EQ(failed->status, TaskStatus::Failed);
    ASSERT_EQ(delivered.size(), 1u);
    // No process ran that could give an exit code, so -1 stands in for it.
    EXPECT_TRUE(delivered[0].text.contains(QStringLiteral("failed with exit code -1</summary>")));
}

TEST_F(ShellTaskFixture, StallOnAnInteractivePromptIsReportedOncePerPause) {
    // Short enough for the command's pauses of 0.9 s, which are three times the longer value, to
    // count as stalls.
    setShellStallTimingForTesting(50ms, 300ms);
    // two pauses after a question, then a pause after output that pushed the question out of
    // the inspected tail: two reports
    const auto started = test::runTask(spawnShellTask(
        QStringLiteral("echo 'Overwrite? [y/N]'; sleep 0.9; echo 'more'; echo 'Continue? '; sleep 0.9; printf '%01100d\\n' 0; sleep 0.9"),
        QDir::homePath(), QStringLiteral("asker"), provider, registry, QStringLiteral("u1")), 20s);
    ASSERT_TRUE(test::spinUntil([&] { return ended(started->id); }, 15000));
    std::vector<QString> stalls;
    // A stall message is told apart by its running status, as the task goes on after it. The final
    // message carries completed.
    for (const auto &d : delivered)
        if (d.text.contains(QStringLiteral("<status>running</status>"))) stalls.push_back(d.text);
    // There are three pauses but two reports. The first two follow a question, while printf then
    // writes 1100 zeros, so the tail inspected in the third pause no longer contains "Continue? ".
    ASSERT_EQ(stalls.size(), 2u);
    EXPECT_TRUE(stalls[0].contains(QStringLiteral("Background command &quot;asker&quot; appears to be waiting on an interactive prompt.")));
    EXPECT_TRUE(stalls[0].contains(QStringLiteral("Overwrite? [y/N]")));
    EXPECT_TRUE(stalls[1].contains(QStringLiteral("Continue? ")));
    // The normal end is still notified, and last, so a stall report does not use up the task's
    // final notification.
    EXPECT_TRUE(delivered.back().text.contains(QStringLiteral("<status>completed</status>")));
}

TEST_F(ShellTaskFixture, AdoptedForegroundRunBecomesATask) {
    ExecShellOptions options;
    // The name under which requestShellBackground() finds this run. Both strings must match.
    options.runId = QStringLiteral("call_7");
    // The command waits for a marker the test makes only once the run is in the background, so
    // a slow machine cannot let it finish in the foreground first.
    QTemporaryDir markers;
    const QString go = markers.filePath("go");
    const QString command = QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done; echo finished; exit 5").arg(go);
    QTimer asker;
    // execShell() keeps the test waiting below, so the request has to come from a timer in the
    // event loop that runs meanwhile. It is repeated every 100 ms because a request made before
    // the run is known is turned down, and it stops at the first one accepted.
    QObject::connect(&asker, &QTimer::timeout, [&] {
        if (requestShellBackground(QStringLiteral("call_7"))) asker.stop();
    });
    asker.start(100);
    const auto run = test::runTask(execShell(provider, command, QDir::homePath(), {}, 20s, options), 20s);
    ASSERT_TRUE(run.backgrounded);
    // The task takes over the process and the files of the run, so the command goes on without a
    // restart and later output lands in the same file.
    const auto adopted = test::runTask(adoptShellTask(command, *run.cwdPath, QStringLiteral("sleep"), *run.outputPath, run.process,
                                                      registry, QStringLiteral("call_7")));
    EXPECT_EQ(adopted->status, TaskStatus::Running);
    EXPECT_EQ(adopted->outputFile, *run.outputPath);
    // Creating the marker lets the loop end. Done after the adoption, it makes sure that the exit
    // is seen by the task and not by the foreground run.
    QFile marker(go);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    ASSERT_TRUE(test::spinUntil([&] { return ended(adopted->id); }, 10000));
    // The command ends with exit 5, and a non-zero code makes the task Failed just as for a
    // spawned one.
    EXPECT_EQ(task(adopted->id)->status, TaskStatus::Failed);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].text.contains(QStringLiteral("  <tool-use-id>call_7</tool-use-id>\n")));
    EXPECT_TRUE(delivered[0].text.contains(QStringLiteral("<exit-code>5</exit-code>")));
    QFile out(*run.outputPath);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), QByteArray("finished\n"));
    // The file in which the shell left its working directory is removed at the end of the task,
    // unlike the output file.
    EXPECT_FALSE(QFileInfo::exists(*run.cwdPath));
}

TEST(TaskRegistry, RegistrationUpdatesAndIds) {
    // Built without a session id, so a task registered in it gets none, in contrast to the
    // fixture's registry.
    auto registry = std::make_shared<TaskRegistry>();
    auto state = std::make_shared<LocalShellTaskState>(QStringLiteral("ls"), QStringLiteral("ls"), QStringLiteral("b00000001"), QStringLiteral("/o"), std::nullopt);
    registry->registerTask(state);
    EXPECT_FALSE(registry->get(QStringLiteral("b00000001"))->sessionId.has_value());
    try {
        registry->registerTask(state);
        ADD_FAILURE();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Task already registered: b00000001"));
    }
    // The callback edits a copy that then takes the place of the stored state. The caller's own
    // pointer still reads Pending afterwards, so code that wants the news must call get() again.
    registry->updateTaskState<LocalShellTaskState>(QStringLiteral("b00000001"), [](LocalShellTaskState &s) { s.status = TaskStatus::Running; });
    EXPECT_EQ(registry->get(QStringLiteral("b00000001"))->status, TaskStatus::Running);
    EXPECT_EQ(state->status, TaskStatus::Pending);  // updates replace, never mutate a published state
    QSet<QString> ids;
    // Eight characters out of 36 give about 2.8 million million ids, so a repeat among 200 points
    // to a broken generator and not to chance.
    for (int i = 0; i < 200; ++i) {
        const QString id = generateTaskId(TaskType::LocalBash);
        EXPECT_TRUE(EcmaRegex(QStringLiteral("^b[0-9a-z]{8}$")).test(id)) << id.toStdString();
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200);
}

}  // namespace TL_UNITY_ID

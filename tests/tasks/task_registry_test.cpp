// The task registry's lifecycle: ids, eviction after the last change, stop errors, the
// placeholder kills, disposal, and the output-file link.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "tasks/local_agent/local_agent_task.h"
#include "utils/task_notification_sink.h"
#include "tasks/task_registry.h"
#include "tasks/tasks_provider.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// Returns a state that no registry holds yet. It stays pending until registerAsyncAgent or the
// test itself moves it on, so a test can pick either starting point.
std::shared_ptr<LocalAgentTaskState> agent(const QString &id) {
    return newLocalAgentTaskState(u"general-purpose"_qs, u"job"_qs, true, u"/out"_qs, u"p"_qs, id);
}

TEST(TaskRegistryLifecycle, IdsHaveTheTypeLetterAndEightBase36Characters) {
    for (TaskType type : {TaskType::LocalBash, TaskType::LocalAgent, TaskType::Dream}) {
        const QString id = generateTaskId(type);
        // One type letter and eight base-36 characters make nine.
        EXPECT_EQ(id.size(), 9);
        EXPECT_TRUE(isValidTaskId(id)) << id.toStdString();
    }
    EXPECT_EQ(generateTaskId(TaskType::LocalAgent).front(), u'a');
    // Apart from the first two, which are one character short and one too long, these ids have the
    // right length of nine, so they must fail on content: an uppercase type letter, a slash, a
    // relative path, and the letter x, which is no task type.
    for (const QString &bad : {u"a1234567"_qs, u"a123456789"_qs, u"A12345678"_qs, u"a1234567/"_qs, u"../../etc"_qs, u"x12345678"_qs})
        EXPECT_FALSE(isValidTaskId(bad)) << bad.toStdString();
}

TEST(TaskRegistryLifecycle, AFinishedTaskStaysUntilTheDelayAfterItsLastChange) {
    auto registry = std::make_shared<TaskRegistry>(u"s1"_qs);
    // One second leaves room for both steps below. A change at about 500 ms moves the deadline
    // from 1000 to about 1500, and the look at 1200 falls between the two.
    registry->evictionDelay = 1000ms;
    // The delay runs on the real clock. An attempt counts when the machine kept pace: the change
    // came before the first delay could run out, and the look came after it had but before the
    // restarted one could (a coarse timer may fire 5 % early or late). A stalled attempt is made
    // again with a fresh task.
    bool counted = false;
    for (int attempt = 1; attempt <= 5 && !counted; ++attempt) {
        // The number gives each attempt its own valid id, a00000001 to a00000005, because the task
        // of a discarded attempt may still be in the registry.
        const QString id = QStringLiteral("a0000000%1").arg(attempt);
        registerAsyncAgent(registry, agent(id));
        // agent() passes no session id, so the value found here is the one the registry was
        // constructed with.
        EXPECT_EQ(*registry->get(id)->sessionId, u"s1"_qs);
        EXPECT_TRUE(registry->hasRunningTask());
        completeAgentTask(registry, AgentToolResult{u"done"_qs}, id);
        QElapsedTimer sinceDone;
        sinceDone.start();
        EXPECT_FALSE(registry->hasRunningTask());
        test::spin(500);
        // The clock is read on both sides of the update. The later reading is the worst case for
        // beating the first deadline, the earlier one the worst case for the restarted delay.
        const qint64 changeStarted = sinceDone.elapsed();
        registry->updateTaskState<LocalAgentTaskState>(id, [](LocalAgentTaskState &s) { s.notified = true; });
        const qint64 changed = sinceDone.elapsed();
        test::spinUntil([&] { return sinceDone.elapsed() >= 1200; }, 10000);
        // The lookup comes before the clock is read, so looked can only overstate the time at
        // which the task was seen.
        const bool present = bool(registry->get(id));
        const qint64 looked = sinceDone.elapsed();
        // The limit of 900 stays below the 950 ms at which a timer running 5 % early could fire.
        // With a change at 500 and a look at 1205 the gap is 705 and the attempt counts; a look at
        // 1450 gives 950 and the attempt is dropped.
        if (changed >= 900 || looked - changeStarted >= 900) continue;
        EXPECT_TRUE(present) << "the second change restarted the delay";
        counted = true;
    }
    EXPECT_TRUE(counted) << "the machine stalled in every attempt";
    // The restarted delay must still run out in the end, for the tasks of discarded attempts as
    // well, so the whole registry has to become empty.
    EXPECT_TRUE(test::spinUntil([&] { return registry->snapshot().empty(); }, 10000));
}

TEST(TaskRegistryLifecycle, StopErrorsCarryTheirCodes) {
    auto registry = std::make_shared<TaskRegistry>();
    auto pending = agent(u"a00000002"_qs);
    registry->registerTask(pending);  // still pending
    // The first id was never registered, and the second belongs to the pending task above, which
    // shows that being registered is not enough for a stop.
    const struct {
        QString id;
        StopTaskErrorCode code;
        QString message;
    } cases[] = {
        {u"a99999999"_qs, StopTaskErrorCode::notFound, u"Task not found: a99999999"_qs},
        {u"a00000002"_qs, StopTaskErrorCode::notRunning, u"Task a00000002 is not running (status=pending)"_qs},
    };
    for (const auto &c : cases) {
        try {
            test::runTask(stopTask(c.id, registry));
            // Reached only if stopTask returns without throwing.
            ADD_FAILURE() << c.id.toStdString();
        } catch (const StopTaskError &error) {
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.message(), c.message);
            // message() is the bare sentence, while text() puts the error type and the name of the
            // code in front of it.
            EXPECT_EQ(error.text(), u"StopTaskError("_qs + stopTaskErrorCodeName(c.code) + u"): "_qs + c.message);
        }
    }
}

TEST(TaskRegistryLifecycle, PlaceholderKillsAndDisposal) {
    ensureRemoteAgentKillerRegistered();
    auto registry = std::make_shared<TaskRegistry>();
    auto remote = agent(u"r00000004"_qs);
    // An ordinary agent state is turned into a remote one. The status must be set by hand too,
    // since registerTask leaves a pending task pending and stopTask refuses any task that is not
    // running.
    remote->type = TaskType::RemoteAgent;
    remote->status = TaskStatus::Running;
    registry->registerTask(remote);
    test::runTask(stopTask(u"r00000004"_qs, registry));
    EXPECT_EQ(registry->get(u"r00000004"_qs)->status, TaskStatus::Killed);
    EXPECT_TRUE(registry->get(u"r00000004"_qs)->endTime.has_value());

    // a conversation's registry stops what still runs when it goes away
    ensureLocalAgentKillerRegistered();
    // This pointer is kept so that the registry can still be examined after its conversation has
    // been disposed of.
    const TaskRegistryPtr conversation = tasksFor(u"conv-dispose"_qs);
    auto running = agent(u"a00000005"_qs);
    // Disposal empties the registry, so the abort controller has to be taken beforehand to see
    // whether the task was told to stop.
    const auto abort = running->abortController;
    registerAsyncAgent(conversation, running);
    disposeTasksFor(u"conv-dispose"_qs);
    EXPECT_TRUE(abort->aborted);
    EXPECT_TRUE(conversation->snapshot().empty());
    conversation->registerTask(agent(u"a00000006"_qs));  // ignored once disposed
    EXPECT_FALSE(conversation->get(u"a00000006"_qs));
}

TEST(TaskRegistryLifecycle, TheOutputFileBecomesALinkOrAnEmptyFile) {
    QTemporaryDir dir;
    const QString target = dir.filePath(u"side.jsonl"_qs);
    const QString output = dir.filePath(u"a1.out"_qs);
    // The temporary QFile closes the file when the statement ends, leaving an empty plain file
    // that the link has to replace.
    QFile(output).open(QIODevice::WriteOnly);  // something already there
    initTaskOutputAsSymlink(output, target);
    // The test never creates the target, so the link must be made even when it points at nothing
    // yet.
    EXPECT_EQ(QFileInfo(output).symLinkTarget(), QFileInfo(target).absoluteFilePath());

    const QString unreachable = dir.filePath(u"missing-folder/a2.out"_qs);
    initTaskOutputAsSymlink(unreachable, target);  // never fails
    EXPECT_FALSE(QFileInfo::exists(unreachable));
}

TEST(LocalAgentTask, NotificationMessagesAndEndings) {
    auto registry = std::make_shared<TaskRegistry>(u"s1"_qs);
    registerAsyncAgent(registry, agent(u"a00000010"_qs));
    // The texts run from "0" to "50", one more than the 50 that are kept. The oldest is dropped,
    // which leaves "1" at the front and "50" as the latest text.
    for (int i = 0; i < 51; ++i) appendMessageToLocalAgent(u"a00000010"_qs, QString::number(i), registry);
    auto state = std::dynamic_pointer_cast<const LocalAgentTaskState>(registry->get(u"a00000010"_qs));
    EXPECT_EQ(state->messages.size(), 50);
    EXPECT_EQ(state->messages.front(), u"1"_qs);

    int changes = 0;
    // Connected after the setup, so the counter starts at zero and shows that draining an empty
    // queue announces no change.
    QObject::connect(registry.get(), &TaskRegistry::tasksChanged, [&] { ++changes; });
    EXPECT_TRUE(drainPendingMessages(u"a00000010"_qs, registry).isEmpty());
    EXPECT_EQ(changes, 0);
    queuePendingMessage(u"a00000010"_qs, u"one"_qs, registry);
    queuePendingMessage(u"a00000010"_qs, u"two"_qs, registry);
    // Draining returns the messages in the order they were queued and also clears the queue, so
    // the next drain finds nothing.
    EXPECT_EQ(drainPendingMessages(u"a00000010"_qs, registry), QStringList({u"one"_qs, u"two"_qs}));
    EXPECT_TRUE(drainPendingMessages(u"a00000010"_qs, registry).isEmpty());

    // the first ending wins; a killed agent reports its latest text and no usage
    test::runTask(killAsyncAgent(u"a00000010"_qs, registry));
    completeAgentTask(registry, AgentToolResult{u"late"_qs, 1, 1, 1}, u"a00000010"_qs);
    // The state is fetched again so that the checks see it after both endings.
    state = std::dynamic_pointer_cast<const LocalAgentTaskState>(registry->get(u"a00000010"_qs));
    EXPECT_EQ(state->status, TaskStatus::Killed);
    EXPECT_FALSE(state->result.has_value());

    QStringList sent;
    installTaskNotificationSink([&sent](const std::optional<QString> &, const QString &text) { sent << text; });
    enqueueAgentNotification(registry, u"a00000010"_qs);
    enqueueAgentNotification(registry, u"a00000010"_qs);
    // The sink holds a reference to the local list, so it is removed before any assertion can
    // leave the test early.
    installTaskNotificationSink(nullptr);
    // The second enqueue for the same task must add nothing.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent.first().contains(u"  <result>50</result>\n"_qs));
    EXPECT_FALSE(sent.first().contains(u"<usage>"_qs));
    EXPECT_TRUE(sent.first().endsWith(u"</summary>\n  <result>50</result>\n</task-notification>"_qs));
}

TEST(LocalAgentTask, TheUsageLineHoldsTheThreeNumbersInOrder) {
    TaskNotificationFields fields;
    fields.taskId = u"a1"_qs;
    fields.taskType = u"local_agent"_qs;
    fields.outputFile = u"/o"_qs;
    fields.status = u"completed"_qs;
    // The quotes in the summary have to come out as &quot; in the rendered text.
    fields.summary = u"Agent \"x\" completed"_qs;
    fields.result = u"done"_qs;
    fields.totalTokens = 1200;
    fields.toolUses = 3;
    fields.durationMs = 4500;
    EXPECT_EQ(renderTaskNotificationXml(fields),
              u"<task-notification>\n  <task-id>a1</task-id>\n  <task-type>local_agent</task-type>\n  <output-file>/o</output-file>\n"
              "  <status>completed</status>\n  <summary>Agent &quot;x&quot; completed</summary>\n  <result>done</result>\n"
              "  <usage><total_tokens>1200</total_tokens><tool_uses>3</tool_uses><duration_ms>4500</duration_ms></usage>\n"
              "</task-notification>"_qs);
}

}  // namespace

}  // namespace TL_UNITY_ID

/*
 * Drives a dream task through its life in a TaskRegistry, by the hooks and by the free functions
 * that start, complete, fail and kill it. The tests change state through an id and then fetch a
 * new snapshot from the registry to see the result. They fix which turns and files are recorded,
 * that an ended dream keeps its status, and that the rollback runs for a running dream alone. The
 * last test covers the label for a set of tasks and what counts as a background task.
 */
#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "tasks/dream/dream_task.h"
#include "tasks/local_agent/local_agent_task.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// Fetches the current state on each call, because a pointer taken earlier does not show later
// updates. Null if the id is unknown or belongs to another kind of task.
std::shared_ptr<const DreamTaskState> dreamOf(const TaskRegistryPtr &registry, const QString &id) {
    return std::dynamic_pointer_cast<const DreamTaskState>(registry->get(id));
}
}  // namespace

TEST(DreamTask, TurnsAndTouchedFiles) {
    auto registry = std::make_shared<TaskRegistry>(QStringLiteral("c1"));
    QStringList saved;
    const DreamTaskHooks hooks = makeDreamTaskHooks(registry, [&](const QStringList &paths) { saved = paths; });
    const QString id = hooks.onStart(4, 0, std::make_shared<TurnCancelToken>(), {});
    auto task = dreamOf(registry, id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TaskStatus::Running);
    // Marked as notified from the start, while still running.
    EXPECT_TRUE(task->notified);
    EXPECT_EQ(task->description, QStringLiteral("Consolidating memories"));

    // With no text and a count of 0 the call adds files but no turn. Duplicates are dropped and
    // first-seen order is kept: a, b, a becomes a, b.
    hooks.onTurn(id, QString(), 0, {"a", "b", "a"});
    EXPECT_EQ(dreamOf(registry, id)->filesTouched, (QStringList{"a", "b"}));
    EXPECT_TRUE(dreamOf(registry, id)->turns.empty());
    hooks.onTurn(id, QString(), 0, {"b"});  // nothing new: unchanged
    EXPECT_TRUE(dreamOf(registry, id)->turns.empty());
    // A count above zero is enough to record a turn, even with empty text.
    hooks.onTurn(id, QString(), 2, {});
    EXPECT_EQ(dreamOf(registry, id)->turns.size(), 1u);
    // The empty turn plus these 30 make 31, one over the limit of 30, so the oldest goes and t0
    // moves to the front.
    for (int i = 0; i < 30; ++i) hooks.onTurn(id, QStringLiteral("t%1").arg(i), 0, {});
    ASSERT_EQ(dreamOf(registry, id)->turns.size(), 30u);
    EXPECT_EQ(dreamOf(registry, id)->turns.front().text, QStringLiteral("t0"));  // the first (empty) turn dropped

    hooks.onComplete(id);
    EXPECT_EQ(dreamOf(registry, id)->status, TaskStatus::Completed);
    // Completion passes the collected files to the callback given to makeDreamTaskHooks().
    EXPECT_EQ(saved, (QStringList{"a", "b"}));
}

TEST(DreamTask, KillCancelsAndRollsBackOnlyARunningDream) {
    auto registry = std::make_shared<TaskRegistry>(QStringLiteral("c1"));
    int rollbacks = 0;
    auto rollback = [&]() -> QCoro::Task<void> {
        ++rollbacks;
        co_return;
    };
    auto token = std::make_shared<TurnCancelToken>();
    const QString id = startDreamTask(token, rollback, registry, 1);
    // Stopping runs to its end here, so the rollback has been awaited before the count is checked.
    test::runTask(stopTask(id, registry));
    EXPECT_TRUE(token->isCancelled());
    EXPECT_EQ(rollbacks, 1);
    EXPECT_EQ(dreamOf(registry, id)->status, TaskStatus::Killed);

    const QString done = startDreamTask(std::make_shared<TurnCancelToken>(), rollback, registry, 1);
    completeDreamTask(done, registry);
    // Killing a completed dream does nothing and does not throw: the count stays 1 and the status
    // stays Completed.
    test::runTask(killDreamTask(done, registry));
    EXPECT_EQ(rollbacks, 1);
    EXPECT_EQ(dreamOf(registry, done)->status, TaskStatus::Completed);
    failDreamTask(done, registry);
    EXPECT_EQ(dreamOf(registry, done)->status, TaskStatus::Completed);
}

TEST(DreamTask, PillLabels) {
    // All states are built as dream states with the type overwritten, so the label can depend on
    // nothing but the type and the number of tasks.
    auto make = [](TaskType type) {
        auto t = std::make_shared<DreamTaskState>(QStringLiteral("d1"));
        t->type = type;
        return std::static_pointer_cast<const TaskStateBase>(t);
    };
    const struct {
        std::vector<TaskType> types;
        const char *label;
    } cases[] = {
        {{TaskType::Dream}, "dreaming"},
        {{TaskType::LocalBash, TaskType::LocalAgent}, "2 background tasks"},
        {{TaskType::LocalBash, TaskType::LocalBash, TaskType::LocalBash}, "3 shells"},
        {{TaskType::LocalBash}, "1 shell"},
        {{TaskType::LocalAgent, TaskType::LocalAgent}, "2 local agents"},
        {{TaskType::LocalWorkflow}, "1 background workflow"},
        {{TaskType::RemoteAgent}, "1 background task"},
    };
    for (const auto &c : cases) {
        std::vector<TaskStatePtr> tasks;
        for (TaskType type : c.types) tasks.push_back(make(type));
        EXPECT_EQ(getPillLabel(tasks), QString::fromLatin1(c.label)) << c.label;
    }
    LocalAgentTaskState agent(QStringLiteral("d"), QStringLiteral("a1"), QString(), std::nullopt);
    agent.status = TaskStatus::Running;
    // Running is not enough: a local agent counts only while it is both backgrounded and not yet
    // ended.
    EXPECT_FALSE(isBackgroundTask(agent));
    agent.isBackgrounded = true;
    EXPECT_TRUE(isBackgroundTask(agent));
    agent.status = TaskStatus::Completed;
    EXPECT_FALSE(isBackgroundTask(agent));
}

}  // namespace TL_UNITY_ID

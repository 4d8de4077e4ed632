/*
 * Checks when the model is reminded of its task tools and what the reminder says. Small builders
 * make message lists, from which two numbers are counted: turns since the last reminder and turns
 * since the last use of a task tool. A reminder is due once both reach ten, so appending a
 * reminder or a task-tool turn to the list is what restarts the wait.
 */
#include <gtest/gtest.h>

#include "utils/task_reminders.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

MessagePtr textTurn() { return std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"ok"}}); }
MessagePtr thinkingOnly() { return std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ThinkingBlock{"hm"}}); }
MessagePtr toolTurn(const QString &tool) {
    return std::make_shared<AssistantMessage>(
        std::vector<ContentBlock>{ToolUseBlock{"c", tool, Json::object(), {}, false, false}});
}
// It carries no tasks, as its kind alone ends the count.
MessagePtr reminder() { return std::make_shared<AttachmentMessage>(TaskReminderAttachment{}); }

// Adds a user message and an answer per turn. Only the answer counts, so n raises both numbers by
// n.
void addTurns(MessageList &list, int n) {
    for (int i = 0; i < n; ++i) {
        list.push_back(std::make_shared<UserMessage>(QStringLiteral("go")));
        list.push_back(textTurn());
    }
}

}  // namespace

TEST(TaskReminder, CountsOnlyTurnsWithTextOrToolCalls) {
    MessageList list;
    addTurns(list, 3);
    list.push_back(thinkingOnly());
    list.push_back(toolTurn("Read"));
    // Three text turns and the Read call make 4, and the turn with thinking alone adds nothing.
    EXPECT_EQ(taskReminderTurnCounts(list), (TaskReminderTurnCounts{4, 4}));

    list.push_back(toolTurn("TaskUpdate"));  // the task-tool turn itself is not counted
    addTurns(list, 2);
    // The first number, since the last reminder, does include the TaskUpdate turn: 4 + 1 + 2 = 7.
    // The second starts after it and is 2.
    EXPECT_EQ(taskReminderTurnCounts(list), (TaskReminderTurnCounts{7, 2}));

    list.push_back(reminder());
    list.push_back(textTurn());
    // The reminder restarts the first number only. The second runs on across it: 2 + 1 = 3.
    EXPECT_EQ(taskReminderTurnCounts(list), (TaskReminderTurnCounts{1, 3}));
}

TEST(TaskReminder, ABoundedCountStopsOnceBothCountsReachTheBound) {
    // The newest turns decide: a count that reached the bound, or ended at a task-tool turn or a
    // reminder, is settled, and older messages are not read.
    MessageList list;
    addTurns(list, 30);
    EXPECT_EQ(taskReminderTurnCounts(list), (TaskReminderTurnCounts{30, 30}));
    EXPECT_EQ(taskReminderTurnCounts(list, 10), (TaskReminderTurnCounts{10, 10}));

    list.push_back(toolTurn("TaskCreate"));
    addTurns(list, 3);
    // The first number stops at the bound of 10 although 34 turns are there, while the second
    // ended at TaskCreate after 3.
    EXPECT_EQ(taskReminderTurnCounts(list, 10), (TaskReminderTurnCounts{10, 3}));
    list.push_back(reminder());
    addTurns(list, 4);
    // Four turns follow the reminder, and 3 + 4 = 7 follow TaskCreate.
    EXPECT_EQ(taskReminderTurnCounts(list, 10), (TaskReminderTurnCounts{4, 7}));
}

TEST(TaskReminder, DueAfterTenTurnsAndRestartsAfterEachReminder) {
    int snapshots = 0;
    // Counting the calls shows that the task list is fetched only when a reminder is really due.
    auto snapshot = [&] {
        ++snapshots;
        return std::vector<TaskReminderTask>{{"1", "pending", "Do it"}};
    };
    MessageList list;
    addTurns(list, 9);
    EXPECT_FALSE(maybeBuildTaskReminderAttachment(list, snapshot, true).has_value());
    EXPECT_EQ(snapshots, 0);

    addTurns(list, 1);
    EXPECT_FALSE(maybeBuildTaskReminderAttachment(list, snapshot, false).has_value());
    EXPECT_EQ(snapshots, 0);  // without the task tools the snapshot is not taken

    auto due = maybeBuildTaskReminderAttachment(list, snapshot, true);
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(due->tasks, (std::vector<TaskReminderTask>{{"1", "pending", "Do it"}}));
    EXPECT_EQ(snapshots, 1);

    // The reminder has to be put into the list by the caller. The next wait starts from there: 9
    // turns later nothing is due, one more makes it 10.
    list.push_back(std::make_shared<AttachmentMessage>(*due));
    addTurns(list, 9);
    EXPECT_FALSE(maybeBuildTaskReminderAttachment(list, snapshot, true).has_value());
    addTurns(list, 1);
    EXPECT_TRUE(maybeBuildTaskReminderAttachment(list, snapshot, true).has_value());

    // A task-tool use needs ten further counted turns after it.
    list.push_back(toolTurn("TaskCreate"));
    addTurns(list, 9);
    list.push_back(thinkingOnly());
    // The turns since the last reminder are long past ten by now, so the task-tool count of 9
    // alone holds the reminder back.
    EXPECT_FALSE(maybeBuildTaskReminderAttachment(list, snapshot, true).has_value());
}

TEST(TaskReminder, Text) {
    const QString empty = buildTaskReminderText({});
    EXPECT_TRUE(empty.startsWith("The task tools haven't been used recently."));
    EXPECT_TRUE(empty.endsWith("NEVER mention this reminder to the user\n"));
    EXPECT_FALSE(empty.contains("Here are"));

    const QString withTasks = buildTaskReminderText({{"1", "in_progress", "Write code"}, {"2", "pending", "Test"}});
    // With tasks, the same text is extended by one line for each task, holding its id, status and
    // subject.
    EXPECT_EQ(withTasks, empty + "\n\nHere are the existing tasks:\n\n#1. [in_progress] Write code\n#2. [pending] Test");
}

}  // namespace TL_UNITY_ID

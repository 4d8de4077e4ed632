#pragma once
// The task reminder: after ten counted turns without the task tools and without a reminder,
// the model is nudged to keep its task list in use.
#include <QString>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "types/attachment.h"
#include "types/message.h"

namespace tl {

struct TaskReminderTurnCounts {
    int turnsSinceReminder = 0;
    int turnsSinceTaskTool = 0;
    bool operator==(const TaskReminderTurnCounts &) const = default;
};

/// Counts the assistant turns (replies with text or a tool call) after the last task-tool use
/// ("TaskCreate" or "TaskUpdate") and after the last task reminder, newest first. The count stops
/// once both reach `enough`: a long conversation that never used the task tools is not walked
/// whole on every turn to learn what its last few turns tell.
TaskReminderTurnCounts taskReminderTurnCounts(const MessageList &messages, int enough = std::numeric_limits<int>::max());

/// The model text of a reminder: the fixed nudge, then the task lines when there are tasks.
QString buildTaskReminderText(const std::vector<TaskReminderTask> &tasks);

/// A reminder with the tasks `taskSnapshot` returns when the task tools are available and both
/// counts are at least ten; none otherwise (the snapshot is then not taken).
std::optional<TaskReminderAttachment> maybeBuildTaskReminderAttachment(
    const MessageList &messages, const std::function<std::vector<TaskReminderTask>()> &taskSnapshot,
    bool taskToolsAvailable);

}  // namespace tl

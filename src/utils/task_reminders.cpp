/*
 * Decides whether a task reminder is due and writes its text. The decision scans the history from
 * the newest message back and compares two turn counts with one threshold. No state is kept
 * between calls: an earlier reminder is known only by its attachment in the messages passed in.
 */
#include "utils/task_reminders.h"

#include <QStringList>

namespace tl {

namespace {

constexpr int kReminderTurns = 10;

const char kReminderText[] =
    "The task tools haven't been used recently. If you're working on tasks that would benefit from tracking "
    "progress, consider using TaskCreate to add new tasks and TaskUpdate to update task status (set to "
    "in_progress when starting, completed when done). Also consider cleaning up the task list if it has become "
    "stale. Only use these if relevant to the current work. This is just a gentle reminder - ignore if not "
    "applicable. Make sure that you NEVER mention this reminder to the user\n";

}  // namespace

TaskReminderTurnCounts taskReminderTurnCounts(const MessageList &messages, int enough) {
    TaskReminderTurnCounts counts;
    // Each flag freezes its own counter once set, while the scan may go on for the other.
    bool foundTaskTool = false;
    bool foundReminder = false;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (const auto *assistant = (*it)->as<AssistantMessage>()) {
            bool counted = false;
            bool usesTaskTool = false;
            for (const auto &block : assistant->contentBlocks) {
                if (block.as<TextBlock>()) counted = true;
                if (const auto *use = block.as<ToolUseBlock>()) {
                    counted = true;
                    if (use->toolName == u"TaskCreate" || use->toolName == u"TaskUpdate") usesTaskTool = true;
                }
            }
            if (!counted) continue;
            // Runs before the counters are raised, so the turn that used a task tool is not
            // counted itself: if the newest reply used one, turnsSinceTaskTool stays 0 while
            // turnsSinceReminder still rises.
            if (!foundTaskTool && usesTaskTool) foundTaskTool = true;
            if (!foundTaskTool) ++counts.turnsSinceTaskTool;
            if (!foundReminder) ++counts.turnsSinceReminder;
        } else if (const auto *attachment = (*it)->as<AttachmentMessage>()) {
            if (!foundReminder && attachment->attachment.type() == QLatin1String(TaskReminderAttachment::kType))
                foundReminder = true;
        }
        // Each count is settled by a find or by reaching the limit. With a limit of 10 and a task
        // tool used four turns back, turnsSinceTaskTool stays at 3 and the scan goes on until it
        // meets a reminder or has counted 10 turns.
        if ((foundTaskTool || counts.turnsSinceTaskTool >= enough) && (foundReminder || counts.turnsSinceReminder >= enough))
            break;
    }
    return counts;
}

QString buildTaskReminderText(const std::vector<TaskReminderTask> &tasks) {
    QStringList lines;
    // Gives lines such as "#3. [pending] Water the trees".
    for (const auto &t : tasks) lines << u'#' + t.id + QStringLiteral(". [") + t.status + QStringLiteral("] ") + t.subject;
    const QString joined = lines.join(u'\n');
    QString text = QString::fromUtf8(kReminderText);
    if (!joined.isEmpty()) text += QStringLiteral("\n\nHere are the existing tasks:\n\n") + joined;
    return text;
}

std::optional<TaskReminderAttachment> maybeBuildTaskReminderAttachment(
    const MessageList &messages, const std::function<std::vector<TaskReminderTask>()> &taskSnapshot,
    bool taskToolsAvailable) {
    if (!taskToolsAvailable) return std::nullopt;
    const auto counts = taskReminderTurnCounts(messages, kReminderTurns);
    if (counts.turnsSinceTaskTool < kReminderTurns || counts.turnsSinceReminder < kReminderTurns) return std::nullopt;
    TaskReminderAttachment reminder;
    // An empty function is accepted: the reminder is then still returned, with its task list left
    // at the default.
    if (taskSnapshot) reminder.tasks = taskSnapshot();
    return reminder;
}

}  // namespace tl

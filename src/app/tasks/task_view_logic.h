#pragma once
// The rules behind the task views (pills, task list, background tasks and their details, the
// sub-agent card and transcript page), kept apart from the views so that they can be tested
// without a window.
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include "services/todos/todo_entry.h"
#include "tasks/task_registry.h"
#include "types/message.h"
#include "utils/json.h"

namespace tl {

class ToolRegistry;
struct ToolActivity;
struct DreamTaskState;

// ---- durations and output ----

/// "0s", "59s", "-0.5s", "1m 0s", "1h 0m 0s", "1d 1h 1m".
QString formatTaskDuration(qint64 ms);
/// The last 10 lines of a text, trailing empty lines dropped.
QStringList lastOutputLines(const QString &text);

struct OutputTail {
    QString text;       // the last 8192 bytes at most, decoded as UTF-8
    qint64 size = 0;    // the file's length in bytes
};
/// The tail of a task's output file; empty with size 0 when it is missing or unreadable.
OutputTail readOutputTail(const QString &path);
/// "Showing 3 lines", or "Showing 10 lines of 19.5 KB" when only part of the file was read.
QString outputTailNote(int linesShown, const OutputTail &tail);

// ---- background tasks ----

/// Running tasks first; within each group, the later start first.
std::vector<TaskStatePtr> sortBackgroundTasks(std::vector<TaskStatePtr> tasks);
/// "Pending", "Running", "Done", "Failed", "Stopped".
QString backgroundStatusLabel(TaskStatus status);
/// The glyph name of a task type's icon.
QString backgroundTypeIcon(TaskType type);

/// The grey summary line of a sub-agent's details: status word (ended runs), elapsed time,
/// tokens and tool uses, joined with " · ".
QString agentSummaryLine(TaskStatus status, qint64 elapsedMs, qint64 tokens, qint64 toolUses);
/// A prompt longer than 300 characters: its first 297 and "…".
QString clipAgentPrompt(const QString &prompt);
/// One activity line: the tool's user-facing name with its one-line input in parentheses,
/// else the tool name (no registry, unknown tool, a tool that throws).
QString renderAgentActivity(const ToolActivity &activity, const ToolRegistry *registry);

struct DreamDetailLines {
    QString header;            // "Reviewing 2 sessions · 1 file touched"
    QString hiddenNote;        // "(3 earlier turns)" or ""
    QStringList turns;         // the turns shown
    QString emptyText;         // "Starting…" / "(no text output)" when no turn is kept, else ""
};
DreamDetailLines dreamDetailLines(const DreamTaskState &state);

// ---- the task list ----

/// "3 tasks", "3 tasks · 1 running".
QString todoPillLabel(const std::vector<TodoEntry> &list);
/// "N tasks · D done · P in progress · O open".
QString todoSummary(const std::vector<TodoEntry> &list);

struct TodoPriority {
    std::vector<TodoEntry> visible;
    QString overflow;  // " … +1 completed", or "" when everything is visible
};
/// Up to 10 entries in the order that matters: fresh completions (stamped less than 30 s before
/// `now`), in progress, pending (unblocked first, then by creation), other completions.
TodoPriority prioritizeTodos(const std::vector<TodoEntry> &list, const QHash<QString, QDateTime> &stamps, const QDateTime &now);
/// The ids of `blockedBy` that name entries of the list not yet completed, in order.
QStringList openBlockers(const TodoEntry &entry, const std::vector<TodoEntry> &list);

// ---- the sub-agent card ----

/// "running", "async_launched", "completed", "failed", "killed" or the result's own status.
QString subagentStatus(const std::optional<Json> &resultData);
/// "Done", "Failed", "Stopped" or "Running".
QString subagentStatusLabel(const QString &status);
/// "1 tool use · 12.3k tokens · 2s", or none when the run did not complete or has no figures.
std::optional<QString> subagentStatsLabel(const std::optional<Json> &resultData);
/// "999", "1.0k", "12.3k".
QString formatAgentTokens(qint64 n);

// ---- the sub-agent transcript ----

struct SidechainRead {
    bool ok = false;           // false: the file is missing or could not be read
    int lineCount = 0;         // non-empty lines, parsed or not
    MessageList messages;
};
/// Reads a sidechain transcript: blank lines are skipped, every other line counted, lines that
/// are not messages dropped.
SidechainRead readSidechainFile(const QString &path);
/// Whether the last message is an assistant reply with text and no tool call.
bool inferSubagentCompleted(const MessageList &messages);

}  // namespace tl

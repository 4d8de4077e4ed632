#pragma once
// Per-turn context items that the agent appends to a conversation as attachment messages,
// with their JSON form inside a transcript line.
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

#include "utils/json.h"

namespace tl {

/// A plain text item; `type` names what it is ("runtime_context", "work_environment", ...).
struct TextAttachment {
    QString type = QStringLiteral("text");
    QString content;
    bool operator==(const TextAttachment &) const = default;
};

/// Plan mode is active: the full instructions or the short reminder.
struct PlanModeAttachment {
    static constexpr const char *kType = "plan_mode";
    QString reminderType = QStringLiteral("full");  // "full" or "sparse"
    QString planFilePath;
    bool planExists = false;
    bool operator==(const PlanModeAttachment &) const = default;
};

/// Plan mode was entered again while a plan file exists.
struct PlanModeReentryAttachment {
    static constexpr const char *kType = "plan_mode_reentry";
    QString planFilePath;
    bool operator==(const PlanModeReentryAttachment &) const = default;
};

/// Plan mode was left.
struct PlanModeExitAttachment {
    static constexpr const char *kType = "plan_mode_exit";
    QString planFilePath;
    bool planExists = false;
    bool operator==(const PlanModeExitAttachment &) const = default;
};

/// The text of a conditional instruction rule that applies to files touched in the turn.
struct NestedMemoryAttachment {
    static constexpr const char *kType = "nested_memory";
    QString content;
    bool operator==(const NestedMemoryAttachment &) const = default;
};

/// Language-server diagnostics, already formatted as text.
struct LspDiagnosticsAttachment {
    static constexpr const char *kType = "diagnostics";
    QString content;
    bool operator==(const LspDiagnosticsAttachment &) const = default;
};

/// MCP servers whose instructions appeared, and servers that disconnected.
struct McpInstructionsDeltaAttachment {
    static constexpr const char *kType = "mcp_instructions_delta";
    QStringList addedNames;
    QStringList addedBlocks;
    QStringList removedNames;
    bool operator==(const McpInstructionsDeltaAttachment &) const = default;
};

/// Output tokens of the current turn and of the session, and the turn's token budget.
struct OutputTokenUsageAttachment {
    static constexpr const char *kType = "output_token_usage";
    qint64 turn = 0;
    qint64 session = 0;
    std::optional<qint64> budget;
    bool operator==(const OutputTokenUsageAttachment &) const = default;
};

/// One task of the conversation's task list as the reminder shows it.
struct TaskReminderTask {
    QString id;
    QString status = QStringLiteral("pending");
    QString subject;
    bool operator==(const TaskReminderTask &) const = default;
};

/// A nudge to use the task tools, with the current task list.
struct TaskReminderAttachment {
    static constexpr const char *kType = "task_reminder";
    std::vector<TaskReminderTask> tasks;
    bool operator==(const TaskReminderAttachment &) const = default;
};

/// One per-turn context item of any kind.
class Attachment {
public:
    using Kind = std::variant<TextAttachment, PlanModeAttachment, PlanModeReentryAttachment, PlanModeExitAttachment,
                              NestedMemoryAttachment, LspDiagnosticsAttachment, McpInstructionsDeltaAttachment,
                              OutputTokenUsageAttachment, TaskReminderAttachment>;

    Attachment() = default;  // an empty text item of type "text"
    template <typename T, typename = std::enable_if_t<std::is_constructible_v<Kind, T>>>
    Attachment(T kind) : _kind(std::move(kind)) {}  // NOLINT: implicit, each kind is an attachment

    /// The kind's "type" text (a text item's own type).
    QString type() const;
    /// The object written inside a transcript line's "attachment".
    Json toJson() const;
    /// Reads an attachment object; a "type" no kind has gives a text item that keeps only its
    /// type and content. Throws MessageFormatError when a known key holds the wrong JSON kind.
    static Attachment fromJson(const Json &object);

    const Kind &kind() const { return _kind; }
    template <typename T>
    const T *as() const {
        return std::get_if<T>(&_kind);
    }

    bool operator==(const Attachment &) const = default;

private:
    Kind _kind;
};

}  // namespace tl

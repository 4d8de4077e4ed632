#pragma once
// One occurrence of a hook event and the one JSON object every hook receives about it: command
// hooks read it on standard input, HTTP hooks get it as the request body. Inputs are built by
// their producer and then only read (they travel as pointers to const).
#include <QString>

#include <any>
#include <memory>
#include <optional>

#include "utils/hooks/hook_event.h"
#include "utils/json.h"

namespace tl {

class HookInput {
public:
    virtual ~HookInput() = default;
    HookEvent event() const { return _event; }

    QString sessionId;
    std::optional<QString> cwd;
    std::optional<QString> transcriptPath;
    std::optional<QString> permissionMode;
    std::optional<QString> agentId;
    std::optional<QString> agentType;

    /// Appends the event's own keys, in their fixed order, to `out`.
    virtual void writeOwnFields(Json &out) const = 0;

protected:
    explicit HookInput(HookEvent event) : _event(event) {}

private:
    HookEvent _event;
};

using HookInputPtr = std::shared_ptr<const HookInput>;

/// The inputs that describe one tool call (PreToolUse, PostToolUse, PostToolUseFailure,
/// PermissionRequest, PermissionDenied).
class ToolHookInput : public HookInput {
public:
    QString toolName;
    Json toolInput = Json::object();
    std::optional<QString> toolUseId;

protected:
    using HookInput::HookInput;
    void writeToolFields(Json &out) const;
};

class PreToolUseInput : public ToolHookInput {
public:
    PreToolUseInput() : ToolHookInput(HookEvent::preToolUse) {}
    void writeOwnFields(Json &out) const override;
};

class PostToolUseInput : public ToolHookInput {
public:
    PostToolUseInput() : ToolHookInput(HookEvent::postToolUse) {}
    Json toolResponse = Json::object();
    void writeOwnFields(Json &out) const override;
};

class PostToolUseFailureInput : public ToolHookInput {
public:
    PostToolUseFailureInput() : ToolHookInput(HookEvent::postToolUseFailure) {}
    QString error = QStringLiteral("Tool execution failed");
    void writeOwnFields(Json &out) const override;
};

class PermissionRequestInput : public ToolHookInput {
public:
    PermissionRequestInput() : ToolHookInput(HookEvent::permissionRequest) {}
    std::optional<Json> permissionSuggestions;  // JSON array of permission updates in wire form
    void writeOwnFields(Json &out) const override;
};

class PermissionDeniedInput : public ToolHookInput {
public:
    PermissionDeniedInput() : ToolHookInput(HookEvent::permissionDenied) {}
    QString reason;
    void writeOwnFields(Json &out) const override;
};

class UserPromptSubmitInput : public HookInput {
public:
    UserPromptSubmitInput() : HookInput(HookEvent::userPromptSubmit) {}
    QString prompt;
    void writeOwnFields(Json &out) const override;
};

class PostSamplingInput : public HookInput {
public:
    PostSamplingInput() : HookInput(HookEvent::postSampling) {}
    /// The text content of the new assistant message; none when it holds only tool calls.
    std::optional<QString> assistantText;
    /// The number of messages in the turn's history.
    qint64 historyLength = 0;
    // Carried for internal hooks, never serialised: the assistant message, the history list
    // and the turn's read-file state, in the turn loop's own types.
    std::any assistantMessage;
    std::any history;
    std::any readFileState;
    void writeOwnFields(Json &out) const override;
};

class StopInput : public HookInput {
public:
    StopInput() : HookInput(HookEvent::stop) {}
    bool stopHookActive = false;
    QString lastAssistantMessage;
    std::any history;  // not serialised
    void writeOwnFields(Json &out) const override;
};

class TaskHookInput : public HookInput {
public:
    QString taskId;
    QString taskSubject;
    QString taskDescription;
    void writeOwnFields(Json &out) const override;

protected:
    using HookInput::HookInput;
};

class TaskCreatedInput : public TaskHookInput {
public:
    TaskCreatedInput() : TaskHookInput(HookEvent::taskCreated) {}
};

class TaskCompletedInput : public TaskHookInput {
public:
    TaskCompletedInput() : TaskHookInput(HookEvent::taskCompleted) {}
};

class PreCompactInput : public HookInput {
public:
    PreCompactInput() : HookInput(HookEvent::preCompact) {}
    QString trigger;  // "auto" or "manual"
    std::optional<QString> customInstructions;
    void writeOwnFields(Json &out) const override;
};

class PostCompactInput : public HookInput {
public:
    PostCompactInput() : HookInput(HookEvent::postCompact) {}
    QString trigger;
    QString compactSummary;
    void writeOwnFields(Json &out) const override;
};

class SessionStartInput : public HookInput {
public:
    SessionStartInput() : HookInput(HookEvent::sessionStart) {}
    QString source;  // "startup", "resume" or "compact"
    void writeOwnFields(Json &out) const override;
};

class SessionEndInput : public HookInput {
public:
    SessionEndInput() : HookInput(HookEvent::sessionEnd) {}
    QString reason;  // "clear" or "logout"
    void writeOwnFields(Json &out) const override;
};

class SubagentStartInput : public HookInput {
public:
    SubagentStartInput() : HookInput(HookEvent::subagentStart) {}
    void writeOwnFields(Json &) const override {}
};

class SubagentStopInput : public HookInput {
public:
    SubagentStopInput() : HookInput(HookEvent::subagentStop) {}
    bool stopHookActive = false;
    QString agentTranscriptPath;
    std::optional<QString> lastAssistantMessage;
    void writeOwnFields(Json &out) const override;
};

class StopFailureInput : public HookInput {
public:
    StopFailureInput() : HookInput(HookEvent::stopFailure) {}
    QString error;  // "max_output_tokens", "authentication_failed", "rate_limit", "server_error", "unknown"
    QString errorDetails;
    void writeOwnFields(Json &out) const override;
};

class NotificationInput : public HookInput {
public:
    NotificationInput() : HookInput(HookEvent::notification) {}
    QString message;
    QString notificationType;
    std::optional<QString> title;
    void writeOwnFields(Json &out) const override;
};

class PreElicitationInput : public HookInput {
public:
    PreElicitationInput() : HookInput(HookEvent::preElicitation) {}
    QString mcpServerName;
    QString message;
    QString mode;
    std::optional<QString> url;
    std::optional<QString> elicitationId;
    std::optional<Json> requestedSchema;
    void writeOwnFields(Json &out) const override;
};

class ElicitationResultInput : public HookInput {
public:
    ElicitationResultInput() : HookInput(HookEvent::elicitationResult) {}
    QString mcpServerName;
    QString action;
    std::optional<Json> content;
    QString mode;  // "url" or "form"
    std::optional<QString> elicitationId;
    void writeOwnFields(Json &out) const override;
};

class SetupInput : public HookInput {
public:
    SetupInput() : HookInput(HookEvent::setup) {}
    void writeOwnFields(Json &out) const override;  // "trigger" is always "init"
};

class ConfigChangeInput : public HookInput {
public:
    ConfigChangeInput() : HookInput(HookEvent::configChange) {}
    void writeOwnFields(Json &out) const override;  // "source" is always "user_settings"
};

class InstructionsLoadedInput : public HookInput {
public:
    InstructionsLoadedInput() : HookInput(HookEvent::instructionsLoaded) {}
    QString filePath;
    QString memoryType;  // "Managed", "User", "Project" or "Local"
    QString loadReason;  // "session_start", "include" or "path_glob_match"
    void writeOwnFields(Json &out) const override;
};

class CwdChangedInput : public HookInput {
public:
    CwdChangedInput() : HookInput(HookEvent::cwdChanged) {}
    QString oldCwd;
    QString newCwd;
    void writeOwnFields(Json &out) const override;
};

class FileChangedInput : public HookInput {
public:
    FileChangedInput() : HookInput(HookEvent::fileChanged) {}
    QString filePath;
    QString changeEvent;  // "add", "unlink" or "change"; the JSON key is "event"
    void writeOwnFields(Json &out) const override;
};

/// The JSON object of one input: the event name, the session, the common optional keys (only
/// when set) and the event's own keys.
Json inputToJson(const HookInput &input);

}  // namespace tl

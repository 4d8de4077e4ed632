/*
 * Serialises a hook occurrence to the JSON object that describes it. inputToJson writes the fields
 * shared by every event, then calls the input's virtual writeOwnFields for the rest. The helpers
 * separate two ways of showing an absent value: a key present with null, or no key at all.
 * Required texts are written even when empty.
 */
#include "utils/hooks/hook_input.h"

namespace tl {

namespace {
// Keeps the key in the output whatever the value, so a reader finds null rather than a missing
// key.
Json optText(const std::optional<QString> &value) {
    return value ? Json(value->toStdString()) : Json(nullptr);
}
// Only an unset optional is left out; a set but empty string is still written as "".
void putIfSet(Json &out, const char *key, const std::optional<QString> &value) {
    if (value) out[key] = value->toStdString();
}
// For JSON values an explicit null counts as absent too, so the key never appears with null.
void putIfSet(Json &out, const char *key, const std::optional<Json> &value) {
    if (value && !value->is_null()) out[key] = *value;
}
}  // namespace

// Shared by the tool and permission events, whose own fields are added afterwards. The input is
// embedded as JSON, not as text, and tool_use_id is null when there is no id.
void ToolHookInput::writeToolFields(Json &out) const {
    out["tool_name"] = toolName.toStdString();
    out["tool_input"] = toolInput;
    out["tool_use_id"] = optText(toolUseId);
}

void PreToolUseInput::writeOwnFields(Json &out) const { writeToolFields(out); }

void PostToolUseInput::writeOwnFields(Json &out) const {
    writeToolFields(out);
    out["tool_response"] = toolResponse;
}

void PostToolUseFailureInput::writeOwnFields(Json &out) const {
    writeToolFields(out);
    out["error"] = error.toStdString();
}

// The suggestions key is missing, not null, when there is nothing to suggest.
void PermissionRequestInput::writeOwnFields(Json &out) const {
    writeToolFields(out);
    putIfSet(out, "permission_suggestions", permissionSuggestions);
}

void PermissionDeniedInput::writeOwnFields(Json &out) const {
    writeToolFields(out);
    out["reason"] = reason.toStdString();
}

void UserPromptSubmitInput::writeOwnFields(Json &out) const { out["prompt"] = prompt.toStdString(); }

// assistant_text is present even without a text, as null, unlike the optional fields of most other
// events.
void PostSamplingInput::writeOwnFields(Json &out) const {
    out["assistant_text"] = optText(assistantText);
    out["history_length"] = historyLength;
}

// The last message is a plain string here, so its key is always written; the subagent variant
// below may omit it.
void StopInput::writeOwnFields(Json &out) const {
    out["stop_hook_active"] = stopHookActive;
    out["last_assistant_message"] = lastAssistantMessage.toStdString();
}

void TaskHookInput::writeOwnFields(Json &out) const {
    out["task_id"] = taskId.toStdString();
    out["task_subject"] = taskSubject.toStdString();
    out["task_description"] = taskDescription.toStdString();
}

void PreCompactInput::writeOwnFields(Json &out) const {
    out["trigger"] = trigger.toStdString();
    putIfSet(out, "custom_instructions", customInstructions);
}

void PostCompactInput::writeOwnFields(Json &out) const {
    out["trigger"] = trigger.toStdString();
    out["compact_summary"] = compactSummary.toStdString();
}

void SessionStartInput::writeOwnFields(Json &out) const { out["source"] = source.toStdString(); }

void SessionEndInput::writeOwnFields(Json &out) const { out["reason"] = reason.toStdString(); }

// Without a last message the key is left out, so a reader must test for its presence.
void SubagentStopInput::writeOwnFields(Json &out) const {
    out["stop_hook_active"] = stopHookActive;
    out["agent_transcript_path"] = agentTranscriptPath.toStdString();
    putIfSet(out, "last_assistant_message", lastAssistantMessage);
}

void StopFailureInput::writeOwnFields(Json &out) const {
    out["error"] = error.toStdString();
    out["error_details"] = errorDetails.toStdString();
}

void NotificationInput::writeOwnFields(Json &out) const {
    out["message"] = message.toStdString();
    out["notification_type"] = notificationType.toStdString();
    putIfSet(out, "title", title);
}

// The three optional keys are independent of mode: each is written whenever its field is set, and
// no check ties them together.
void PreElicitationInput::writeOwnFields(Json &out) const {
    out["mcp_server_name"] = mcpServerName.toStdString();
    out["message"] = message.toStdString();
    out["mode"] = mode.toStdString();
    putIfSet(out, "url", url);
    putIfSet(out, "elicitation_id", elicitationId);
    putIfSet(out, "requested_schema", requestedSchema);
}

// content is any JSON value and is dropped when null, so an answer without content shows only its
// action, server and mode, plus the id if set.
void ElicitationResultInput::writeOwnFields(Json &out) const {
    out["mcp_server_name"] = mcpServerName.toStdString();
    out["action"] = action.toStdString();
    putIfSet(out, "content", content);
    out["mode"] = mode.toStdString();
    putIfSet(out, "elicitation_id", elicitationId);
}

// The trigger is a constant, not a field of the input.
void SetupInput::writeOwnFields(Json &out) const { out["trigger"] = "init"; }

void ConfigChangeInput::writeOwnFields(Json &out) const { out["source"] = "user_settings"; }

void InstructionsLoadedInput::writeOwnFields(Json &out) const {
    out["file_path"] = filePath.toStdString();
    out["memory_type"] = memoryType.toStdString();
    out["load_reason"] = loadReason.toStdString();
}

void CwdChangedInput::writeOwnFields(Json &out) const {
    out["old_cwd"] = oldCwd.toStdString();
    out["new_cwd"] = newCwd.toStdString();
}

// The kind of change goes under "event"; the hook's own event name is under "hook_event_name", so
// the two do not collide.
void FileChangedInput::writeOwnFields(Json &out) const {
    out["file_path"] = filePath.toStdString();
    out["event"] = changeEvent.toStdString();
}

// Own fields are written last into the same object, so an own key equal to a shared one, such as
// "cwd", would overwrite it. New inputs must choose distinct keys.
Json inputToJson(const HookInput &input) {
    Json out = Json::object();
    out["hook_event_name"] = hookEventWireName(input.event()).toStdString();
    out["session_id"] = input.sessionId.toStdString();
    putIfSet(out, "cwd", input.cwd);
    putIfSet(out, "transcript_path", input.transcriptPath);
    putIfSet(out, "permission_mode", input.permissionMode);
    putIfSet(out, "agent_id", input.agentId);
    putIfSet(out, "agent_type", input.agentType);
    input.writeOwnFields(out);
    return out;
}

}  // namespace tl

#pragma once
// What a skill or prompt command's expansion is given for one invocation: the session, the
// runner of its embedded shell snippets, the conversation so far and the session notes.
#include <QString>

#include <optional>

#include "types/message.h"
#include "utils/prompt_shell_execution.h"

namespace tl {

struct SkillInvokeContext {
    QString sessionId;
    /// Runs one embedded snippet; a runner that refuses every snippet when none may run.
    PromptShellRunner shellRunner;
    std::optional<MessageList> messages;
    /// The session-memory text, "" when there is none.
    QString sessionMemory;
    std::optional<QString> userId;
    std::optional<QString> projectId;
};

}  // namespace tl

#pragma once
// The user's own input before any model turn: "!" input runs in the shell (bash mode), and a
// "/" command is parsed, looked up among the built-in commands and skills, and run as a local
// command (its output goes to the transcript) or expanded into a prompt for the model.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "types/command.h"
#include "types/message.h"
#include "utils/prompt_shell_execution.h"

namespace tl {

class SessionSkillState;

enum class PromptInputMode { bash, prompt };
/// "PromptInputMode.bash" or "PromptInputMode.prompt".
QString toString(PromptInputMode mode);

/// `bash` when the text starts with "!" (no trimming), else `prompt`.
PromptInputMode getModeFromInput(const QString &text);
/// The text without its first character.
QString getValueFromInput(const QString &text);

struct ParsedSlashCommand {
    QString commandName;  // without the slash; " (MCP)" appended for "/name (MCP) ..."
    QString args;         // the words after the name joined with single blanks; may be empty
    bool operator==(const ParsedSlashCommand &) const = default;
};

std::optional<ParsedSlashCommand> parseSlashCommand(const QString &text);
/// True when the name holds only ASCII letters, digits, ":", "-" and "_" (an empty name too).
bool looksLikeCommand(const QString &name);

struct SlashCommandResult {
    MessageList messages;
    bool sendToModel = false;
    QStringList allowedTools;
};

/// Builds the runner of a prompt command's embedded snippets for its shell and tool rules.
using ShellRunnerFactory = std::function<PromptShellRunner(FrontmatterShell shell, const QStringList &allowedTools)>;
/// Counts one use of a skill or prompt command by its typed name.
using SkillUsageRecorder = std::function<void(const QString &name)>;

/// Runs the user's text as a slash command when it is one. A text that is not a command comes
/// back empty with `sendToModel` true. Failures of local commands and of embedded snippets
/// become messages; other failures (prompt expansion, forking, hooks) propagate.
QCoro::Task<SlashCommandResult> processSlashCommand(CommandList commands, CommandCallContext context, QString text,
                                                    QString projectId, QString sessionId, QString sessionMemory,
                                                    std::shared_ptr<SessionSkillState> skillState,
                                                    ShellRunnerFactory shellRunnerFactory,
                                                    std::optional<QString> userId, SkillUsageRecorder recordUsage = {});

/// The prompt of a command without an expansion function: the body without leading white
/// space, then "\n\n## User Request\n\n" and the arguments when there are any.
QString fallbackCommandBody(const QString &body, const QString &args);

}  // namespace tl

#pragma once
// The chat's slash-command runner for the signed-in user: the built-in commands and the
// conversation's skills, a shell runner that asks the permission engine for each embedded
// snippet, and the conversation's session state.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat_session/cc_chat_providers.h"
#include "prompts/utils/process_user_input/process_slash_command.h"

namespace tl {

class SessionCostAccumulator;
class SessionScope;
class ToolRegistry;
struct ShellModeContext;
struct TlPermissionContext;

struct SlashCommandWiring {
    std::function<std::shared_ptr<SessionScope>(const QString &conversationId)> sessionScope;
    std::function<QString(const QString &conversationId)> projectId;
    std::function<std::optional<QString>()> userId;
    /// The conversation's skills and prompt commands, after the built-in commands; none: no skills.
    std::function<CommandList(const QString &conversationId)> skillCommands;
    std::function<std::shared_ptr<ToolRegistry>(const QString &conversationId)> toolRegistry;
    std::function<TlPermissionContext(const QString &conversationId)> permissionContext;
    std::function<ShellModeContext(const QString &conversationId)> shellModeContext;
    /// The session-memory text of the conversation ("" when none); none: always "".
    std::function<QString(const QString &conversationId)> sessionMemory;
    SkillUsageRecorder recordUsage;
    /// "/insights" for the conversation, its model calls charged to `cost`; none: unavailable.
    std::function<QCoro::Task<QString>(QString conversationId, std::shared_ptr<SessionCostAccumulator> cost)> generateInsights;
};

using SlashCommandRunner = std::function<QCoro::Task<std::optional<SlashCommandOutcome>>(
    QString conversationId, QString text, CommandCallContext context)>;

SlashCommandRunner makeSlashCommandRunner(SlashCommandWiring wiring);

/// Whether a prompt snippet may run: a matching allowed-tool rule for `toolName` admits it;
/// otherwise only an allow from `decide` does.
QCoro::Task<bool> slashSnippetAllowed(QStringList allowedTools, QString toolName, QString snippet,
                                      std::function<QCoro::Task<bool>(QString toolName, QString snippet)> decide);

}  // namespace tl

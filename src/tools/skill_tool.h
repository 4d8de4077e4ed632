#pragma once
// The tool "Skill": the model calls it with a skill name from the skill listing and optional
// argument text. An inline skill's prompt comes back as two extra user messages after the
// result, so the model continues under its instructions; a skill whose context is "fork" runs
// as a forked sub-agent and only its final text comes back; "mcp__" names are served by the
// MCP server (a prompt fetched, a skill resource read).
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "prompts/skills/skill_registry.h"
#include "services/agents/local_agent_runner.h"
#include "services/agents/subagent_definition.h"
#include "tool.h"
#include "utils/prompt_shell_execution.h"

namespace tl {

class SessionSkillState;

/// What the Skill tool needs of its conversation.
struct SkillToolServices {
    std::function<std::shared_ptr<SkillRegistry>()> registry;
    /// Registers a skill's hooks for the session (session id, hooks, skill root).
    std::function<void(const QString &sessionId, const Json &hooks, const std::optional<QString> &skillRoot)> registerSkillHooks;
    QString sessionId;
    /// The signed-in user; throws StateError when nobody is signed in.
    std::function<QString()> userId;
    QString projectId;
    /// Counts a use of the named skill for the suggestions' ranking (unset: uses are not counted).
    std::function<void(const QString &name)> recordUsage;
    std::function<MessageList()> messages;
    /// The session-memory text ("" when there is none).
    std::function<QCoro::Task<QString>()> sessionMemory;
    /// A sub-agent runner for a fork, or null.
    std::function<LocalAgentRunnerPtr()> subagentRunner;
    std::function<std::optional<SubagentRegistry>()> subagentRegistry;
    /// The runner of a skill's shell snippets for its shell and allowed tools.
    std::function<PromptShellRunner(std::optional<FrontmatterShell> shell, QStringList allowedTools)> shellRunnerFactory;
    /// Adds canonical tool names to the conversation's always-allowed tools.
    std::function<void(QStringList tools)> alwaysAllowTools;
    std::shared_ptr<SessionSkillState> skillState;
    /// MCP access: a prompt of a server, a resource of a server; unset: no server connected.
    std::function<std::optional<QString>(const QString &serverPart)> mcpServerFor;
    std::function<QCoro::Task<Json>(QString server, QString prompt, std::optional<Json> arguments)> mcpGetPrompt;
    std::function<QCoro::Task<Json>(QString server, QString uri)> mcpReadResource;
};

class InvokeSkillTool : public AiTool {
public:
    explicit InvokeSkillTool(SkillToolServices services);

    QString name() const override { return QStringLiteral("Skill"); }
    QString description() const override;
    Json parametersSchema() const override;
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    PermissionDecision checkPermissions(const Json &input) override;
    /// A skill without hooks and granted tools only adds instructions (its shell snippets are
    /// judged one by one when they run), so calling it needs no confirmation.
    bool isReadOnlyCall(const Json &input) const override;
    QCoro::Task<ToolOutcome> execute(Json input) override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

    /// Runs the skill as a forked sub-agent and gives its final text; throws on failure.
    QCoro::Task<QString> runForkedSkill(PromptCommandPtr command, QString prompt);

private:
    /// The trimmed name without one leading "/", none when it is not usable text.
    static std::optional<QString> _normalizeSkillName(const Json &value);

    QCoro::Task<ToolOutcome> _executeRegistry(QString name, QString args);
    QCoro::Task<ToolOutcome> _executeMcp(QString name, QString args);
    SkillToolServices _services;
};

}  // namespace tl

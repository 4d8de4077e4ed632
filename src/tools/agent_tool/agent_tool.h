#pragma once
// The "Agent" tool: starts a sub-agent of a named kind with its own prompt, tools and sidechain
// transcript, in the foreground (the call returns the sub-agent's final text) or in the
// background (the call returns at once and a task notification follows when it ends).
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "services/agents/local_agent_runner.h"
#include "services/agents/subagent_definition.h"
#include "services/mcp/agent_mcp_connections.h"
#include "tasks/task_registry.h"
#include "tool.h"
#include "utils/agent_turn_binding.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {

class AgentNameRegistry;
struct LocalAgentTaskState;

struct AgentToolDeps {
    std::function<SubagentRegistry()> subagents;
    TaskRegistryPtr tasks;
    /// A fresh runner for this conversation; throws "Agent tool requires an active conversation +
    /// signed-in user." or "No active chat client for Agent subagent.".
    std::function<LocalAgentRunnerPtr()> runnerFactory;
    std::function<QString()> userId;
    std::function<QString()> conversationId;
    std::function<TlPermissionContext()> permissionContext;
    std::shared_ptr<AgentNameRegistry> names;
    /// The text of a preloaded skill by the agent's type and the skill's name (none: not found).
    std::function<QCoro::Task<std::optional<QString>>(QString agentType, QString skillName)> skillText;
    /// The model of the runner's chat client, named in the environment block when the definition
    /// inherits.
    std::function<QString()> parentModelName;
    /// Connects the MCP servers a definition lists for one run (absent without an MCP client).
    std::function<QCoro::Task<AgentMcpConnections>(std::vector<AgentMcpServerSpec>)> connectMcpServers;
};

class AgentTool : public AiTool, public AgentTurnBindingTarget {
public:
    explicit AgentTool(AgentToolDeps deps);

    QString name() const override { return QStringLiteral("Agent"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    bool isConcurrencySafe() const override { return true; }
    QCoro::Task<ToolValidation> validateInput(const Json &input) override;
    QCoro::Task<ToolOutcome> execute(Json input) override;

    QString userFacingName(const Json &input) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> getActivityDescription(const Json &input) const override;
    std::optional<QString> getToolUseSummary(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;

    void bindTurn(AgentTurnBinding binding) override { *_binding = std::move(binding); }

    /// The fork definition: inherits the whole conversation, never in the registry.
    static const SubagentDefinition &forkDefinition();

private:
    struct Launch;
    bool isAgentDenied(const QString &agentType) const;
    QCoro::Task<MessageList> preloadedSkillMessages(SubagentDefinition definition) const;
    static QCoro::Task<AgentToolResult> runSteps(std::shared_ptr<Launch> launch, LocalAgentRunnerPtr runner,
                                                 LocalAgentRunOptions options);
    static QCoro::Task<void> runAsync(std::shared_ptr<Launch> launch, LocalAgentRunnerPtr runner, LocalAgentRunOptions options);
    static Json asyncResultData(const Launch &launch, const LocalAgentRunner &runner);
    void wireNameAndResume(const Launch &launch) const;

    AgentToolDeps _deps;
    // Shared so that a resume started later reads the sink bound at that time.
    std::shared_ptr<AgentTurnBinding> _binding = std::make_shared<AgentTurnBinding>();
};

}  // namespace tl

#pragma once
// Agent hooks: a short verifying sub-agent with the conversation's tools judges whether the
// configured condition holds and answers through the StructuredOutput tool.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "services/api/chat_endpoint.h"
#include "tasks/task_registry.h"
#include "tool.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_executor.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {

class SessionCostAccumulator;
class ToolRegistry;

/// The tool through which a verifying sub-agent returns {"ok", "reason"}.
class HookStructuredOutputTool : public AiTool {
public:
    QString name() const override { return QStringLiteral("StructuredOutput"); }
    QString description() const override;
    Json parametersSchema() const override;
    QCoro::Task<ToolOutcome> execute(Json input) override;

    std::optional<Json> result;
};

/// What an agent hook needs of the conversation an event belongs to.
struct AgentHookConversation {
    std::shared_ptr<ToolRegistry> registry;
    QString projectId;
    std::function<TlPermissionContext()> permissionContext;
    std::shared_ptr<SessionCostAccumulator> cost;
    TaskRegistryPtr tasks;
};

struct AgentHookDeps {
    /// The small fast model's clients and packer (none: no model).
    std::function<QCoro::Task<ChatEndpointPtr>()> smallFastEndpoint;
    std::function<QString()> userId;
    std::function<std::optional<AgentHookConversation>(const QString &sessionId)> conversation;
    /// The dispatcher and registry through which the sub-agent's own hook events run.
    std::function<HookDispatcherPtr()> dispatcher;
};

class AgentHookExecutor : public HookExecutor {
public:
    explicit AgentHookExecutor(AgentHookDeps deps) : _deps(std::move(deps)) {}

    QCoro::Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                         HookPromptCallback requestPrompt, AbortSignalPtr signal) override;

    static QString systemPrompt(const std::optional<QString> &transcriptPath);
    static const QString &stopNudge();

private:
    AgentHookDeps _deps;
};

}  // namespace tl

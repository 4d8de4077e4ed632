#include "bootstrap/hook_executor_composition.h"

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/model_access.h"
#include "services/api/cc_message_packer.h"
#include "services/agents/agent_hook_executor.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_json_client.h"
#include "services/hooks/prompt_hook_executor.h"
#include "services/state/session_scope.h"
#include "utils/hooks/executors/command_hook_executor.h"
#include "tasks/tasks_provider.h"

namespace tl {

HookExtraExecutors userHookExecutors(UserHookInputs inputs) {
    const auto scope = std::make_shared<const UserHookInputs>(std::move(inputs));
    const auto alive = [scope] { return scope->alive && scope->alive(); };
    HookExtraExecutors executors;

    executors.command = std::make_shared<CommandHookExecutor>([scope](const QString &sessionId) -> std::optional<QString> {
        return scope->projectRootOf(scope->projectIdOf(sessionId));
    });

    executors.prompt = std::make_shared<PromptHookExecutor>([scope, alive](std::optional<QString> modelId) -> QCoro::Task<std::shared_ptr<LlmJsonClient>> {
        if (!alive()) co_return std::shared_ptr<LlmJsonClient>();
        ModelAccess *models = scope->models();
        auto reading = models->availableModels();
        const std::vector<AiModel> available = co_await std::move(reading);
        if (!alive()) co_return std::shared_ptr<LlmJsonClient>();
        auto smallReading = models->smallFastModel();
        const std::optional<AiModel> smallFast = co_await std::move(smallReading);
        if (!alive()) co_return std::shared_ptr<LlmJsonClient>();
        const std::optional<AiModel> model = resolvePromptHookModel(available, modelId, smallFast);
        if (!model) co_return std::shared_ptr<LlmJsonClient>();
        std::shared_ptr<EdgeFunctionLlmClient> proxy;
        if (model->source == AiModelSource::builtin) {
            if (const ProxyFactory proxyFor = models->proxyFactoryFor(model->id))
                proxy = proxyFor(EdgeFunctionLlmClient::authStyleFor(model->chat().protocol));
        }
        co_return std::make_shared<LlmJsonClient>(model->chat(), 0.3, 2500, proxy);
    });

    AgentHookDeps deps;
    deps.smallFastEndpoint = [scope, alive]() -> QCoro::Task<ChatEndpointPtr> {
        if (!alive()) co_return ChatEndpointPtr();
        ModelAccess *models = scope->models();
        auto reading = models->smallFastModel();
        const std::optional<AiModel> model = co_await std::move(reading);
        if (!model || !alive()) co_return ChatEndpointPtr();
        try {
            co_return buildChatEndpoint(*model, std::make_shared<DefaultMessagePacker>(model->mode == CompositeMode::single),
                                        models->proxyFactoryFor(model->id));
        } catch (const std::exception &) {
            co_return ChatEndpointPtr();
        }
    };
    deps.userId = [scope, alive]() -> QString { return alive() ? scope->userId() : QString(); };
    deps.conversation = [scope, alive](const QString &sessionId) -> std::optional<AgentHookConversation> {
        if (!alive()) return std::nullopt;
        ConversationInputs in;
        in.conversationId = sessionId;
        in.userId = scope->userId();
        in.projectId = scope->projectIdOf(sessionId);
        in.projectRoot = scope->projectRootOf(in.projectId);
        in.scope = scope->sessionScope(sessionId);
        in.skills = scope->skills;
        AiSettingsSource *settings = scope->settings();
        in.defaultPermissionMode = [settings] { return settings ? settings->defaultPermissionMode() : PermissionMode::defaultMode; };
        AgentHookConversation conversation;
        conversation.registry = scope->toolRegistry(sessionId);
        conversation.projectId = in.projectId;
        conversation.permissionContext = [in] { return buildSessionPermissionContext(in); };
        conversation.cost = in.scope ? in.scope->costAccumulator : nullptr;
        conversation.tasks = tasksFor(sessionId);
        return conversation;
    };
    deps.dispatcher = [scope, alive]() -> HookDispatcherPtr { return alive() ? scope->hookDispatcher() : nullptr; };
    executors.agent = std::make_shared<AgentHookExecutor>(deps);
    return executors;
}

}  // namespace tl

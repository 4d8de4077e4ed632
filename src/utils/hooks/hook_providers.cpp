#include "utils/hooks/hook_providers.h"

#include "utils/hooks/executors/command_hook_executor.h"
#include "utils/hooks/executors/http_hook_executor.h"
#include "utils/hooks/hooks_config_snapshot.h"

namespace tl {

HookRegistry &refreshHookRegistry(const std::optional<QString> &userId, const HookEventMap &resolvedPluginHooks) {
    auto &registry = globalHookRegistry();
    registry.updatePluginHooks(userId && !userId->isEmpty() ? resolvedPluginHooks : HookEventMap{});
    return registry;
}

void onHooksSettingsAvailable(const HooksSettings &hooksSettings) { capturePendingHooksConfigSnapshots(hooksSettings); }

HookDispatcherPtr buildHookDispatcher(HookDispatcher::ToolRegistryFor toolRegistryFor, HookExtraExecutors extra) {
    auto executorFor = [extra](const HookConfig &config) -> HookExecutorPtr {
        switch (config.kind()) {
        case HookConfig::Kind::http: return HttpHookExecutor::shared();
        case HookConfig::Kind::agent: return extra.agent;
        case HookConfig::Kind::prompt: return extra.prompt;
        case HookConfig::Kind::command: return extra.command ? extra.command : CommandHookExecutor::shared();
        }
        return nullptr;
    };
    auto dispatcher = std::make_shared<HookDispatcher>(
        executorFor, std::move(toolRegistryFor),
        [](HookEvent event, const QString &sessionId) { return globalHookRegistry().sessionHooksFor(event, sessionId); },
        [](const HookConfigPtr &config, const QString &sessionId) {
            globalHookRegistry().removeSessionHook(sessionId, config);
        });
    return dispatcher;
}

}  // namespace tl

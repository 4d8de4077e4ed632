#include "bootstrap/mcp_composition.h"

#include <QPointer>

#include "bootstrap/signed_in_scope.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/elicitation_controller.h"
#include "services/mcp/mcp_conversation_tools.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/mcp/mcp_output_storage.h"
#include "services/mcp/mcp_providers.h"
#include "services/mcp/progress_reporter.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/settings/managed_settings.h"

namespace tl {

std::unique_ptr<McpProviders> startMcpForScope(SignedInScope &scope) {
    const QString userId = scope.userId();
    const QString projectId = scope.projectIdOf(QString());
    McpProviders::Options options;
    options.userId = [userId] { return userId; };
    options.projectId = [projectId] { return projectId; };
    QPointer<SignedInScope> guarded(&scope);
    options.projectRoot = [guarded, projectId] { return guarded ? guarded->projectRootOf(projectId) : QString(); };
    options.pluginServers = [](QString user) -> QCoro::Task<McpPluginServers> {
        QList<PluginError> problems;
        McpPluginServers found;
        auto extracting = extractMcpServersFromPlugins(currentEnabledPlugins(user), user, &problems);
        found.servers = co_await std::move(extracting);
        for (const PluginError &problem : problems)
            found.errors << pluginErrorSource(problem) + QStringLiteral(": ") + pluginErrorMessage(problem);
        co_return found;
    };
    options.managedSettings = [] { return loadManagedFileSettings().value_or(Json::object()); };
    options.manager.contentSaver = mcpContentSaverFor(projectId, userId);
    options.manager.progressReporter = &mcpProgressReporter();
    options.manager.elicitationController = &mcpElicitationController();
    options.manager.tokenBackend = std::make_shared<SecureStorageTokenBackend>(
        userId, FsPaths::join(FileToolsSandbox::userRootPath(userId), QStringLiteral("mcp_oauth_tokens.json")));
    auto providers = std::make_unique<McpProviders>(std::move(options));
    // Plugins enabled, disabled or reloaded change the servers to connect.
    if (LoadedPluginsProvider *plugins = scope.plugins())
        QObject::connect(plugins, &LoadedPluginsProvider::changed, providers.get(), [p = providers.get()] { p->rebuild(); });
    setMcpToolSource(std::make_shared<McpManagerToolSource>(&providers->manager()));
    providers->start();
    return providers;
}

void detachMcpSource(McpProviders &providers) {
    const auto *source = dynamic_cast<McpManagerToolSource *>(mcpToolSource().get());
    if (source && source->manager() == &providers.manager()) setMcpToolSource(nullptr);
}

QCoro::Task<void> stopMcpForScope(std::unique_ptr<McpProviders> providers) {
    if (!providers) co_return;
    detachMcpSource(*providers);
    resyncMcpConversationTools();
    auto disposing = providers->dispose();
    co_await disposing;
}

}  // namespace tl

#include "bootstrap/mcp_composition.h"

#include <QPointer>

#include "bootstrap/skill_registry_composition.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "prompts/skills/skill_loaders.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/elicitation_controller.h"
#include "services/mcp/mcp_conversation_tools.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/mcp/mcp_output_storage.h"
#include "services/mcp/mcp_header_secrets.h"
#include "services/mcp/mcp_providers.h"
#include "services/mcp/progress_reporter.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/settings/managed_settings.h"

namespace tl {

QCoro::Task<PromptCommandList> readMcpSkills(QPointer<McpConnectionManager> manager, QStringList servers) {
    PromptCommandList skills;
    for (const QString &name : servers) {
        auto reading = mcpServerCatalog(manager, name);
        const McpServerCatalog catalog = co_await std::move(reading);
        for (const McpPromptDescriptor &prompt : catalog.prompts) skills.push_back(McpSkillLoader::toSkill(name, prompt));
        for (const McpResourceDescriptor &resource : catalog.resources)
            if (resource.uri.startsWith(QStringLiteral("skill://"))) skills.push_back(McpSkillLoader::toResourceSkill(name, resource));
    }
    co_return skills;
}

namespace {

// The skills of the connected servers are read again only when the set of connected servers
// changes; a newer set wins over a read still under way.
void feedMcpSkills(McpProviders &providers, std::weak_ptr<SkillRegistryComposer> composer) {
    struct State {
        QStringList connected;
        int generation = 0;
    };
    auto state = std::make_shared<State>();
    McpProviders *p = &providers;
    QObject::connect(&providers.manager(), &McpConnectionManager::snapshotPublished, p, [p, state, composer] {
        QStringList connected;
        for (const McpConnectionState &server : p->manager().snapshot().states)
            if (server.status == McpConnectionStatus::connected) connected << server.name;
        if (connected == state->connected) return;
        state->connected = connected;
        const int generation = ++state->generation;
        [](QPointer<McpProviders> guard, std::shared_ptr<State> state, QStringList servers, int generation,
           std::weak_ptr<SkillRegistryComposer> composer) -> QCoro::Task<void> {
            auto reading = readMcpSkills(&guard->manager(), servers);
            PromptCommandList skills = co_await std::move(reading);
            if (!guard || generation != state->generation) co_return;
            if (const std::shared_ptr<SkillRegistryComposer> live = composer.lock()) live->setMcpSkills(std::move(skills));
        }(QPointer<McpProviders>(p), state, connected, generation, composer);
    });
}

}  // namespace

std::unique_ptr<McpProviders> startMcpForScope(McpScopeInputs scope) {
    const QString userId = scope.userId;
    McpProviders::Options options;
    options.userId = [userId] { return userId; };
    // The servers and approvals of the active project; a switch rebuilds the configuration.
    const std::function<QString()> projectId = scope.activeProjectId;
    options.projectId = projectId;
    options.projectRoot = [projectRootOf = scope.projectRootOf, projectId] { return projectRootOf(projectId()); };
    options.pluginServers = [plugins = QPointer<LoadedPluginsProvider>(scope.plugins)](QString user) -> QCoro::Task<McpPluginServers> {
        QList<PluginError> problems;
        McpPluginServers found;
        const QList<LoadedPlugin> enabled = plugins ? plugins->pluginsOf(user) : QList<LoadedPlugin>();
        auto extracting = extractMcpServersFromPlugins(enabled, user, &problems);
        found.servers = co_await std::move(extracting);
        for (const PluginError &problem : problems)
            found.errors << pluginErrorSource(problem) + QStringLiteral(": ") + pluginErrorMessage(problem);
        co_return found;
    };
    options.managedSettings = [] { return loadManagedFileSettings().value_or(Json::object()); };
    options.manager.contentSaver = [projectId, userId](const QByteArray &bytes, const std::optional<QString> &mimeType,
                                                       const QString &baseName) {
        return mcpContentSaverFor(projectId(), userId)(bytes, mimeType, baseName);
    };
    options.manager.progressReporter = &mcpProgressReporter();
    options.manager.elicitationController = &mcpElicitationController();
    options.manager.tokenBackend = std::make_shared<SecureStorageTokenBackend>(
        userId, FsPaths::join(FileToolsSandbox::userRootPath(userId), QStringLiteral("mcp_oauth_tokens.json")));
    options.manager.headerSecrets = std::make_shared<McpHeaderSecrets>(
        FsPaths::join(FileToolsSandbox::userRootPath(userId), QStringLiteral("mcp_header_secrets.json")));
    auto providers = std::make_unique<McpProviders>(std::move(options));
    feedMcpSkills(*providers, scope.skills);
    // Plugins enabled, disabled or reloaded change the servers to connect.
    if (LoadedPluginsProvider *plugins = scope.plugins)
        QObject::connect(plugins, &LoadedPluginsProvider::changed, providers.get(), [p = providers.get()] { p->rebuild(); });
    providers->start();
    return providers;
}

QCoro::Task<void> stopMcpForScope(std::unique_ptr<McpProviders> providers, std::weak_ptr<SkillRegistryComposer> skills) {
    if (!providers) co_return;
    providers->toolSource()->withdraw();
    if (const std::shared_ptr<SkillRegistryComposer> live = skills.lock()) live->setMcpSkills({});
    auto disposing = providers->dispose();
    co_await disposing;
}

}  // namespace tl

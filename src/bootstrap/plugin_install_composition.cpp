/*
 * Builds the install tool of a conversation and does the work that follows an install. The tool is
 * handed callbacks instead of fixed values, so the user and the active project are looked up when
 * it asks for them. Enabling a plugin writes its flag first, then drops what is held in memory,
 * and only then asks for the reload, which would otherwise meet the old state.
 */
#include "bootstrap/plugin_install_composition.h"

#include "plugin_system/marketplace_installer.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_list_provider.h"
#include "tools/install_plugin_tool.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"

namespace tl {
namespace {

// The hook and the id are taken by value, so they live in the coroutine's frame while it is
// suspended. The calling lambda is no coroutine itself, so its captures need not outlast the call.
QCoro::Task<void> runPluginInstalledHook(std::function<QCoro::Task<void>(QString, QString)> hook, QString pluginId,
                                         PluginScope scope) {
    if (!hook) co_return;
    auto running = hook(std::move(pluginId), pluginScopeName(scope));
    co_await running;
}

}  // namespace

std::shared_ptr<AiTool> makePluginInstallTool(const PluginInstallToolInputs &in) {
    const QString userId = in.userId;
    const std::function<QString()> currentUserId = in.currentUserId;
    // When `currentUserId` is set its answer is final: an empty id means no user, with no fall
    // back to the fixed `userId`.
    auto currentUser = [userId, currentUserId]() -> std::optional<QString> {
        const QString user = currentUserId ? currentUserId() : userId;
        if (user.isEmpty()) return std::nullopt;
        return user;
    };
    const std::function<QString()> activeProjectId = in.activeProjectId;
    const QString projectId = in.projectId;
    auto projectFolder = [currentUser, activeProjectId, projectId]() -> std::optional<QString> {
        const std::optional<QString> user = currentUser();
        const QString project = activeProjectId ? activeProjectId() : projectId;
        if (!user || project.isEmpty()) return std::nullopt;
        // A folder that cannot be resolved counts the same as no project, so the exception does
        // not reach the tool.
        try {
            return FileToolsSandbox::projectDirPathSync(*user, project);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    };
    auto hook = in.onPluginInstalled;
    auto installed = [hook](QString pluginId, PluginScope scope) { return runPluginInstalledHook(hook, pluginId, scope); };
    return std::make_shared<PluginInstallTool>(currentUser, projectFolder, installed);
}

QCoro::Task<void> enableInstalledPlugin(PluginInstalledHostInputs inputs, QString pluginId, QString scopeName) {
    if (inputs.userId.isEmpty()) co_return;
    // An unknown scope name falls back to user scope: "project" gives the project scope, a
    // misspelt "projct" gives user.
    const PluginScope scope = pluginScopeFromName(scopeName).value_or(PluginScope::user);
    PluginSettingsAccess access{inputs.userId, inputs.settingsReader, inputs.settingsUpdater, inputs.store};
    auto writing = writePluginEnabled(access, inputs.projectId, scope, pluginId, true);
    co_await writing;
    // Reached only when the write did not throw; a failed write leaves the snapshot in place and
    // starts no reload.
    resetInMemoryInstalledPlugins(inputs.userId);
    clearPluginCacheExclusions(inputs.userId);
    if (inputs.reloadPlugins) inputs.reloadPlugins();
}

QCoro::Task<bool> installRecommendedLspPlugin(PluginInstalledHostInputs inputs, LspPluginRecommendation recommendation) {
    if (inputs.userId.isEmpty()) co_return false;
    const PluginSettingsAccess access{inputs.userId, inputs.settingsReader, inputs.settingsUpdater, inputs.store};
    try {
        auto installing = installFromMarketplaceForUser(access, recommendation.marketplaceName, recommendation.pluginName);
        const MarketplaceInstallResult result = co_await std::move(installing);
        logLine(QStringLiteral("[plugins] ") + result.message);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[plugins] installing ") + recommendation.pluginId + QStringLiteral(" failed: ") +
                QString::fromUtf8(e.what()));
        // Leaves before the reload below, so an install that threw does not make plugins load
        // again.
        co_return false;
    }
    if (inputs.reloadPlugins) inputs.reloadPlugins();
    co_return true;
}

}  // namespace tl

/*
 * Starts, refreshes and ends one user's plugins and MCP servers. The option snapshots come first
 * because the plugin provider takes them, and the provider is then handed to the MCP start. Ending
 * has two forms: dispose() waits for the MCP stop, while detach() does not wait and so can run
 * from a destructor.
 */
#include "bootstrap/signed_in_plugins.h"

#include <QPointer>

#include <utility>

#include "bootstrap/mcp_composition.h"
#include "bootstrap/plugin_composition.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_options_settings.h"
#include "plugin_system/plugin_secrets_store.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/mcp/mcp_providers.h"
#include "utils/file_tools_sandbox.h"

namespace tl {

SignedInPlugins::SignedInPlugins(SignedInPluginsInputs inputs, QObject *owner) : _in(std::move(inputs)), _owner(owner) {}

SignedInPlugins::~SignedInPlugins() = default;

void SignedInPlugins::start() {
    if (!_plugins && !_in.userId.isEmpty()) {
        const QString userId = _in.userId;
        _options = new PluginOptionSnapshots(_owner);
        startPluginOptionSnapshots(*_options, _in.userSettings,
                                   PluginSecretsStore(userId, PluginSecretsStore::defaultStorage(userId)));
        // Installations and the project layers' enabled plugins are the active project's.
        _plugins = startLoadedPlugins(_owner, userId, _in.settingsReader, _in.userSettings, _options,
                                      [userId, owner = QPointer<QObject>(_owner), active = _in.activeProjectId]() -> std::optional<QString> {
                                          // The provider may ask after the owner is gone. It then
                                          // gets no directory, as it does when the sandbox path
                                          // cannot be worked out.
                                          if (!owner) return std::nullopt;
                                          try {
                                              return FileToolsSandbox::projectDirPathSync(userId, active());
                                          } catch (const std::exception &) {
                                              return std::nullopt;
                                          }
                                      },
                                      _in.activeProjectSettings, _in.skills);
    }
    // Independent of the block above: with an empty user id _plugins is still null here and MCP
    // starts without a provider.
    if (_in.startMcp && !_mcp) _mcp = startMcpForScope({_in.userId, _in.activeProjectId, _in.projectRootOf, _plugins, _in.skills});
}

void SignedInPlugins::followActiveProject() {
    if (_plugins) _plugins->reload();
    if (_mcp) _mcp->rebuild();
}

void SignedInPlugins::reload() {
    clearPluginCacheExclusions(_in.userId);
    if (_plugins) _plugins->invalidate();
}

QCoro::Task<void> SignedInPlugins::dispose() {
    delete std::exchange(_options, nullptr);
    // Cleared before the object is deleted, so plugins() already returns null while the coroutine
    // waits below.
    LoadedPluginsProvider *plugins = std::exchange(_plugins, nullptr);
    disconnectPluginConsumers(plugins, _in.skills);
    delete plugins;
    if (_mcp) {
        auto stopping = stopMcpForScope(std::move(_mcp), _in.skills);
        co_await stopping;
    }
}

void SignedInPlugins::detach() {
    disconnectPluginConsumers(std::exchange(_plugins, nullptr), _in.skills);  // the provider goes with its owner
    delete std::exchange(_options, nullptr);
    // Withdraws the tools at once; _mcp itself stays until this object is destroyed.
    if (_mcp) _mcp->toolSource()->withdraw();
}

}  // namespace tl

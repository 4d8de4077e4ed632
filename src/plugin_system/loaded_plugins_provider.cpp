/*
 * Holds the plugins loaded for one user and rebuilds them as a whole in reload(). A change of user
 * and invalidate() both end there, and changed() is emitted once the new lists are in place. The
 * enabled map and project path are pulled from their callbacks at each reload.
 */
#include "plugin_system/loaded_plugins_provider.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/log.h"

namespace tl {

LoadedPluginsProvider::LoadedPluginsProvider(QObject *parent) : QObject(parent) {}

void LoadedPluginsProvider::setUserId(const QString &userId) {
    if (userId == _userId) return;
    _userId = userId;
    reload();
}

// Does not reload: plugins already loaded keep their earlier pointer until the next reload().
void LoadedPluginsProvider::setOptionValues(const PluginOptionSnapshots *values) { _optionValues = values; }

void LoadedPluginsProvider::reload() {
    ++_generation;
    // Cleared before loading, so a failed load or an empty user leaves no plugins of the previous
    // state behind.
    _result = {};
    _errors.clear();
    if (!_userId.isEmpty()) {
        const EnabledPluginsMap enabled = _enabledMap ? _enabledMap() : EnabledPluginsMap{};
        const std::optional<QString> project = _projectPath ? _projectPath() : std::nullopt;
        try {
            PluginLoadOutcome outcome = PluginManager::loadAllPluginsWithErrors(_userId, enabled, project);
            _result = std::move(outcome.result);
            _errors = std::move(outcome.errors);
            for (QList<LoadedPlugin> *list : {&_result.enabled, &_result.disabled})
                for (LoadedPlugin &plugin : *list) plugin.optionValues = _optionValues;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[plugins] loading failed: ") + QString::fromUtf8(e.what()));
        }
    }
    // Copied after the option values are set, so these copies carry the pointer too.
    _plugins = _result.enabled;
    Q_EMIT changed();
}

void LoadedPluginsProvider::invalidate() {
    if (!_userId.isEmpty()) resetInMemoryInstalledPlugins(_userId);
    reload();
}

QList<LoadedPlugin> LoadedPluginsProvider::pluginsOf(const QString &userId) const {
    if (userId.isEmpty() || userId != _userId) return {};
    return _plugins;
}

}  // namespace tl

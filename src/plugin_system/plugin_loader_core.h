#pragma once
// Loading a user's installed plugins: for each plugin of "installed_plugins.json" the
// installation that applies to the current project, its folder, its manifest, where its
// commands, agents and skills are and its merged hooks; split into enabled and disabled by the
// settings' enabled map, with enabled plugins whose dependencies are unmet moved to the
// disabled side. Synchronous file access; one bad plugin never stops the others.
#include <QList>
#include <QString>

#include <optional>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_manifest_loader.h"
#include "plugin_system/plugin_records.h"
#include "utils/json.h"

namespace tl {

/// Plugin id → enabled flag; only true enables.
using EnabledPluginsMap = QList<QPair<QString, bool>>;

struct LoadedPluginResult {
    LoadedPlugin plugin;
    QList<PluginError> errors;
};

/// The loaded plugins with the problems met while loading them (cache misses, bad manifests,
/// missing component paths, hook files that failed, unmet dependencies).
struct PluginLoadOutcome {
    PluginLoadResult result;
    QList<PluginError> errors;
};

class PluginManager {
public:
    /// Every installed plugin of the user, split by `enabledPlugins`.
    static PluginLoadResult loadAllPlugins(const QString &userId, const EnabledPluginsMap &enabledPlugins,
                                           const std::optional<QString> &currentProjectPath = std::nullopt);
    /// The same with the problems of the load, for callers that show them.
    static PluginLoadOutcome loadAllPluginsWithErrors(const QString &userId, const EnabledPluginsMap &enabledPlugins,
                                                      const std::optional<QString> &currentProjectPath = std::nullopt);

    /// Throws when the manifest is corrupt or invalid; every other problem is in the result.
    static LoadedPluginResult createPluginFromPath(const QString &pluginRoot, const QString &pluginId, bool enabled,
                                                   const QString &pluginName);

    /// "settings.json" of the plugin folder when it gives an "agent" object, else the manifest's
    /// "settings"; absent when neither does.
    static std::optional<Json> loadPluginSettings(const QString &pluginRoot, const PluginManifest &manifest);
    /// {"agent": value["agent"]} when that is a non-empty object, else absent.
    static std::optional<Json> parsePluginSettings(const Json &value);

private:
    static PluginInstallationEntry selectInstallation(const QList<PluginInstallationEntry> &installations,
                                                       const std::optional<QString> &currentProjectPath) {
        return tl::selectInstallation(installations, currentProjectPath);
    }
    static std::optional<QString> resolveInstallPath(const QString &userId, const QString &pluginId,
                                                     const PluginInstallationEntry &installation) {
        return tl::resolveInstallPath(userId, pluginId, installation);
    }
};

}  // namespace tl

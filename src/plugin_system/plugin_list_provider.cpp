/*
 * Reads and writes the enabled flags of plugins and builds the rows for the plugin settings pages.
 * Flags live in two places: the user layer goes through the caller's reader and updater functions,
 * the project and local layers are JSON documents loaded from and saved to the settings store. The
 * list functions combine those flags with the installation records, the manifests on disk and the
 * marketplace catalogues. They only read; changes go through the write functions or the install
 * manager.
 */
#include "plugin_system/plugin_list_provider.h"

#include <QFileInfo>

#include "plugin_system/plugin_install_manager.h"
#include "services/settings_sync/settings_store.h"
#include "utils/atomic_file.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

// Only project and local have a document in the store. Callers dereference the result unchecked,
// so they must rule out user and managed scope first.
std::optional<SettingSource> pluginLayerOfScope(PluginScope scope) {
    switch (scope) {
    case PluginScope::project: return SettingSource::projectSettings;
    case PluginScope::local: return SettingSource::localSettings;
    default: return std::nullopt;
    }
}

// Tests for the key, not its value: a plugin set to false is still named by the layer.
bool layerNamesPlugin(const std::optional<Json> &layer, const QString &pluginId) {
    if (!layer || !layer->is_object()) return false;
    const auto it = layer->find("enabled_plugins");
    return it != layer->end() && it->is_object() && it->contains(toStd(pluginId));
}

// What a list row shows for an installation: its manifest file, or the default manifest when
// the folder has none; none when the file is there but cannot be read.
std::optional<PluginManifest> listManifestOf(const QString &folder, const QString &pluginId) {
    QString path = folder + QStringLiteral("/.zazova-plugin/plugin.json");
    if (!QFileInfo(path).isFile()) path = folder + QStringLiteral("/plugin.json");
    // The part before the first "@": "fmt@tools" gives "fmt".
    const QString name = pluginId.section(u'@', 0, 0);
    if (!QFileInfo(path).isFile()) {
        PluginManifest fallback;
        fallback.name = name;
        fallback.description = QStringLiteral("Plugin from ") + pluginId;
        return fallback;
    }
    const std::optional<QByteArray> bytes = readFileBytes(path);
    const std::optional<Json> doc = bytes ? parseJson(*bytes) : std::nullopt;
    // An unreadable file, broken JSON and a document that is no object all give no manifest, which
    // drops the row; the default is only for a missing file.
    if (!doc || !doc->is_object()) return std::nullopt;
    try {
        return PluginManifest::fromJson(*doc);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace

QString pluginScopeText(PluginScope scope) { return QStringLiteral("PluginScope.") + pluginScopeName(scope); }

QCoro::Task<void> writePluginEnabled(PluginSettingsAccess access, QString projectId, PluginScope scope, QString pluginId,
                                     std::optional<bool> value) {
    if (scope == PluginScope::managed) co_return;
    if (scope == PluginScope::user) {
        if (!access.settingsUpdater) co_return;
        // The lambda borrows the plugin id and the value by reference, so the updater has to call
        // it before returning. It changes a copy, because the settings it receives are shared and
        // const.
        access.settingsUpdater([&](const UserSettingsPtr &old) {
            auto next = std::make_shared<UserSettings>(old ? *old : UserSettings());
            OrderedMap<bool> map = next->enabledPlugins;
            qsizetype index = -1;
            for (qsizetype i = 0; i < map.size(); ++i)
                if (map.at(i).first == pluginId) index = i;
            // Changing the flag in place keeps the plugin's position in the stored order; a new id
            // goes to the end, and removing an unknown id changes nothing.
            if (value && index >= 0) map[index].second = *value;
            else if (value) map.append({pluginId, *value});
            else if (index >= 0) map.removeAt(index);
            next->enabledPlugins = map;
            return UserSettingsPtr(next);
        });
        co_return;
    }
    // Project and local layers belong to a project, so without a project id there is nothing to
    // write to.
    if (!access.store || projectId.isEmpty()) co_return;
    const SettingSource source = *pluginLayerOfScope(scope);
    auto loading = access.store->load(source, projectId, access.userId);
    std::optional<Json> layer = co_await loading;
    // Starting from the loaded document keeps its other settings, since the whole document is
    // saved back below.
    Json document = layer && layer->is_object() ? *layer : Json::object();
    Json enabled = Json::object();
    // Only boolean flags are carried over: with {"a@m": true, "b@m": "x"} stored, setting c@m to
    // false saves {"a@m": true, "c@m": false}.
    if (const auto it = document.find("enabled_plugins"); it != document.end() && it->is_object())
        for (const auto &[key, flag] : it->items())
            if (flag.is_boolean()) enabled[key] = flag;
    if (value) enabled[toStd(pluginId)] = *value;
    else enabled.erase(toStd(pluginId));
    // Written even when the map has become empty, so the key stays in the document.
    document["enabled_plugins"] = std::move(enabled);
    auto saving = access.store->save(source, std::move(document), projectId, access.userId);
    co_await saving;
}

EnabledPluginsMap currentEnabledPlugins(const PluginSettingsAccess &access) {
    const UserSettingsPtr settings = access.settingsReader ? access.settingsReader() : nullptr;
    if (!settings) return {};
    return settings->enabledPlugins;
}

// Replaces the whole user map, so pass the complete one: an id left out of it loses its flag. The
// other user settings are kept.
void persistEnabledPlugins(const PluginSettingsAccess &access, const EnabledPluginsMap &enabled) {
    if (!access.settingsUpdater) return;
    access.settingsUpdater([&](const UserSettingsPtr &old) {
        auto next = std::make_shared<UserSettings>(old ? *old : UserSettings());
        next->enabledPlugins = enabled;
        return UserSettingsPtr(next);
    });
}

// Answers where the plugin is named, not whether it is on: a local false wins over a project true
// and gives local scope. Without a project id or a store only the user layer is searched.
QCoro::Task<std::optional<PluginScope>> findPluginEnabledScope(PluginSettingsAccess access, QString projectId,
                                                               QString pluginId) {
    if (!projectId.isEmpty() && access.store) {
        for (const PluginScope scope : {PluginScope::local, PluginScope::project}) {
            auto loading = access.store->load(*pluginLayerOfScope(scope), projectId, access.userId);
            const std::optional<Json> layer = co_await loading;
            if (layerNamesPlugin(layer, pluginId)) co_return scope;
        }
    }
    for (const auto &entry : currentEnabledPlugins(access))
        if (entry.first == pluginId) co_return PluginScope::user;
    co_return std::nullopt;
}

QCoro::Task<void> removePluginEnabledFromScope(PluginSettingsAccess access, QString projectId, PluginScope scope,
                                               QString pluginId) {
    // Passing no value is what makes the write a removal.
    auto writing = writePluginEnabled(std::move(access), std::move(projectId), scope, std::move(pluginId), std::nullopt);
    co_await writing;
}

// Nothing is awaited inside, so the uninstall runs without suspending; an exception from it
// reaches whoever awaits the task.
QCoro::Task<void> uninstallPlugin(QString userId, QString pluginId, std::optional<PluginScope> scope,
                                  std::optional<QString> projectPath) {
    PluginInstallManager::uninstallPlugin(userId, pluginId, scope, projectPath);
    co_return;
}

// A plugin installed for the user and for one project gives two rows with the same id, told apart
// by scope and project path.
QList<InstalledPluginListItem> installedPluginList(const QString &userId) {
    if (userId.isEmpty()) return {};
    QList<InstalledPluginListItem> out;
    for (const auto &[id, list] : loadInstalledPlugins(userId).plugins) {
        for (const auto &installation : list) {
            std::optional<PluginManifest> manifest = listManifestOf(installation.installPath, id);
            if (!manifest) continue;
            out.append({*manifest, id, installation.projectPath, installation.scope});
        }
    }
    return out;
}

QList<KnownMarketplaceListItem> knownMarketplaceList(const QString &userId) {
    if (userId.isEmpty()) return {};
    QList<KnownMarketplaceListItem> out;
    for (const auto &[name, record] : loadKnownMarketplaces(userId)) out.append({record, name});
    return out;
}

QList<MarketplaceCatalogItem> marketplaceCatalogList(const QString &userId, const QString &marketplaceName,
                                                     const EnabledPluginsMap &userEnabled,
                                                     const std::optional<QString> &projectFolder) {
    if (userId.isEmpty()) return {};
    const std::optional<PluginMarketplace> catalog = readMarketplaceCatalog(userId, marketplaceName);
    if (!catalog) return {};
    QList<MarketplaceCatalogItem> out;
    for (const PluginMarketplaceEntry &entry : catalog->plugins) {
        MarketplaceCatalogItem item;
        item.entry = entry;
        // The id joins entry and marketplace name, so entry "fmt" of marketplace "tools" is looked
        // up as "fmt@tools".
        item.pluginId = entry.name + u'@' + marketplaceName;
        item.installed = PluginInstallManager::isPluginInstalledForProject(userId, item.pluginId, projectFolder, userEnabled);
        bool flag = false;
        // There is no early exit, so if an id occurs twice its last value counts.
        for (const auto &[id, value] : userEnabled)
            if (id == item.pluginId) flag = value;
        // A flag alone is not enough: a plugin still set to true after it was uninstalled shows as
        // not enabled.
        item.enabled = item.installed && flag;
        out.append(item);
    }
    return out;
}

}  // namespace tl

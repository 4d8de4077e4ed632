#pragma once
// Whether a plugin is enabled, per settings layer, and the lists the plugin settings pages
// show: installed plugins (one row per installation), added marketplaces, and the catalogue of
// one marketplace with what of it is installed and enabled. Installed and enabled are separate
// facts: installing writes installed_plugins.json, enabling writes a layer's "enabled_plugins".
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/schemas.h"

namespace tl {

class SettingsStore;
struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

/// Plugin id → enabled, in stored order.
using EnabledPluginsMap = QList<QPair<QString, bool>>;

/// The caller's handles on the settings: the user document and its controller's update, and
/// the store of the project and local layers.
struct PluginSettingsAccess {
    QString userId;
    std::function<UserSettingsPtr()> settingsReader;
    std::function<UserSettingsPtr(const std::function<UserSettingsPtr(const UserSettingsPtr &)> &)> settingsUpdater;
    std::shared_ptr<SettingsStore> store;
};

/// "PluginScope.user" and so on.
QString pluginScopeText(PluginScope scope);

/// Sets (a value) or removes (none) the plugin id in the enabled map of that scope's layer.
/// The managed layer is never written.
QCoro::Task<void> writePluginEnabled(PluginSettingsAccess access, QString projectId, PluginScope scope, QString pluginId,
                                     std::optional<bool> value);
/// A copy of the user layer's enabled map (empty without settings).
EnabledPluginsMap currentEnabledPlugins(const PluginSettingsAccess &access);
void persistEnabledPlugins(const PluginSettingsAccess &access, const EnabledPluginsMap &enabled);
/// The layer that names the plugin: local, then project (with a project id), then user.
QCoro::Task<std::optional<PluginScope>> findPluginEnabledScope(PluginSettingsAccess access, QString projectId,
                                                               QString pluginId);
QCoro::Task<void> removePluginEnabledFromScope(PluginSettingsAccess access, QString projectId, PluginScope scope,
                                               QString pluginId);
/// Uninstalls through the install manager; what it answers is not passed on.
QCoro::Task<void> uninstallPlugin(QString userId, QString pluginId, std::optional<PluginScope> scope,
                                  std::optional<QString> projectPath);

struct InstalledPluginListItem {
    PluginManifest manifest;
    QString pluginId;
    std::optional<QString> projectPath;
    PluginScope scope = PluginScope::user;
};
struct KnownMarketplaceListItem {
    KnownMarketplace entry;
    QString name;
};
struct MarketplaceCatalogItem {
    bool enabled = false;
    PluginMarketplaceEntry entry;
    bool installed = false;
    QString pluginId;
};

/// Read afresh from disk; an empty user id (signed out) gives nothing. Installations whose
/// manifest cannot be read are left out; one without a manifest file gets the default one.
QList<InstalledPluginListItem> installedPluginList(const QString &userId);
QList<KnownMarketplaceListItem> knownMarketplaceList(const QString &userId);
QList<MarketplaceCatalogItem> marketplaceCatalogList(const QString &userId, const QString &marketplaceName,
                                                     const EnabledPluginsMap &userEnabled,
                                                     const std::optional<QString> &projectFolder);

}  // namespace tl

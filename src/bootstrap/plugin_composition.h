#pragma once
// Where the enabled plugins reach the rest of the application: their hooks into the hook
// registry, and a reload of the user's skill registries whenever they change. The skills,
// agents and language servers read the signed-in scope's provider themselves; everything
// follows that provider and is emptied when it goes.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "plugin_system/loaded_plugins_provider.h"
#include "utils/settings/user_settings.h"

namespace tl {

/// The enabled map of a settings document: its "enabled_plugins" entries.
EnabledPluginsMap enabledPluginsOf(const UserSettingsPtr &settings);

class SkillRegistryComposer;

/// Keeps the hook registry's plugin layer and the user's skill registries (`skills`) in step
/// with `provider`; call before the provider's first load.
void connectPluginConsumers(LoadedPluginsProvider *provider, std::weak_ptr<SkillRegistryComposer> skills);

class PluginOptionSnapshots;
class ProjectSettingsHolder;
class UserSettingsScope;

/// The signed-in user's provider, owned by `owner`: enabled map from the active project's
/// effective settings once computed (`project` gives the active project's holder, read at each
/// load), else from the user settings, reloaded when that map changes; installations chosen for
/// the active project's folder; its plugins read their options from `optionValues`, and load
/// again when those change. Connected and loaded before it is returned; a switch of the
/// active project is followed by a `reload`.
LoadedPluginsProvider *startLoadedPlugins(QObject *owner, const QString &userId,
                                          std::function<UserSettingsPtr()> settingsReader,
                                          UserSettingsScope *settingsScope, const PluginOptionSnapshots *optionValues,
                                          std::function<std::optional<QString>()> projectPath,
                                          std::function<ProjectSettingsHolder *()> project = {},
                                          std::weak_ptr<SkillRegistryComposer> skills = {});

/// Signed out: the plugin hooks are emptied and the skill registries rebuilt (the caller no longer
/// hands `provider`'s plugins to them). Nothing for a provider not connected.
void disconnectPluginConsumers(LoadedPluginsProvider *provider, std::weak_ptr<SkillRegistryComposer> skills);

}  // namespace tl

/*
 * Keeps a user's loaded plugins in step with the settings and passes their changes on. A change in
 * the user's or the active project's settings is compared with the map the provider last read, and
 * only a difference reloads it. When the provider reports a change, the hook registry is refreshed
 * and the skills are told to reload. `disconnectPluginConsumers` ends that second half and clears
 * the hooks.
 */
#include "bootstrap/plugin_composition.h"

#include <QSet>

#include "bootstrap/skill_registry_composition.h"
#include "plugin_system/plugin_hooks_loader.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "utils/hooks/hook_providers.h"
#include "utils/log.h"

namespace tl {

EnabledPluginsMap enabledPluginsOf(const UserSettingsPtr &settings) {
    if (!settings) return {};
    return settings->enabledPlugins;
}

void connectPluginConsumers(LoadedPluginsProvider *provider, std::weak_ptr<SkillRegistryComposer> skills) {
    // The provider is the connection's context, so that disconnecting finds exactly this one.
    QObject::connect(provider, &LoadedPluginsProvider::changed, provider, [provider, skills] {
        // Read at each change, so the hooks go with the user the provider has at that moment.
        const QString userId = provider->userId();
        HookEventMap hooks;
        try {
            hooks = loadPluginHooksResolved(provider->plugins(), userId);
        } catch (const std::exception &e) {
            // `hooks` is still empty here, and the refresh below runs all the same: after a failed
            // load no plugin hooks are passed on, and the skills still reload.
            logLine(QStringLiteral("[plugins] plugin hooks not installed: ") + QString::fromUtf8(e.what()));
        }
        refreshHookRegistry(userId.isEmpty() ? std::nullopt : std::optional<QString>(userId), hooks);
        if (const std::shared_ptr<SkillRegistryComposer> live = skills.lock()) live->bumpReloadTick();
    });
}

LoadedPluginsProvider *startLoadedPlugins(QObject *owner, const QString &userId,
                                          std::function<UserSettingsPtr()> settingsReader,
                                          UserSettingsScope *settingsScope, const PluginOptionSnapshots *optionValues,
                                          std::function<std::optional<QString>()> projectPath,
                                          std::function<ProjectSettingsHolder *()> project,
                                          std::weak_ptr<SkillRegistryComposer> skills) {
    auto *provider = new LoadedPluginsProvider(owner);
    // Every project holder the map was read from reloads the provider when its map changes; a
    // holder of a project no longer active changes nothing, as the map is the active one's.
    auto followed = std::make_shared<QSet<ProjectSettingsHolder *>>();
    // Starts out empty because `activeHolder` must capture it before `currentMap`, which its body
    // needs, exists. Callers therefore test it first.
    std::shared_ptr<std::function<void()>> reloadOnChange = std::make_shared<std::function<void()>>();
    auto activeHolder = [project, followed, provider, reloadOnChange]() -> ProjectSettingsHolder * {
        ProjectSettingsHolder *holder = project ? project() : nullptr;
        if (holder && !followed->contains(holder)) {
            followed->insert(holder);
            QObject::connect(holder, &ProjectSettingsHolder::changed, provider, [reloadOnChange] {
                if (*reloadOnChange) (*reloadOnChange)();
            });
            // A later holder may be allocated at the same address; if the old pointer stayed in
            // the set, that one would never be connected.
            QObject::connect(holder, &QObject::destroyed, provider, [followed, holder] { followed->remove(holder); });
        }
        return holder;
    };
    auto currentMap = [settingsReader, activeHolder]() -> EnabledPluginsMap {
        // The project's effective settings win as a whole; the user's map is used only without a
        // holder or effective settings. The two are not merged here.
        if (ProjectSettingsHolder *holder = activeHolder()) {
            if (const std::optional<UserSettings> effective = holder->effective()) return effective->enabledPlugins;
        }
        return enabledPluginsOf(settingsReader ? settingsReader() : nullptr);
    };
    // This first read also connects the holder of the project active now.
    auto lastMap = std::make_shared<EnabledPluginsMap>(currentMap());
    // Each read by the provider is remembered, so later comparisons are with what it really
    // loaded.
    provider->setEnabledMapSource([currentMap, lastMap] {
        *lastMap = currentMap();
        return *lastMap;
    });
    provider->setProjectPathSource(std::move(projectPath));
    *reloadOnChange = [provider, currentMap, lastMap] {
        // If the provider read {a: true} and an unrelated setting changes, the maps are equal and
        // nothing reloads; {a: false} reloads.
        if (currentMap() != *lastMap) provider->reload();
    };
    // The reload refers to itself through the holders it follows: that ring is cut with the provider.
    QObject::connect(provider, &QObject::destroyed, [reloadOnChange] { *reloadOnChange = {}; });
    // A change in the user's map goes through the same comparison, so it reloads nothing while the
    // active project's effective map stays the same.
    if (settingsScope)
        settingsScope->selectors()->follow(
            provider, [](const UserSettings *s) { return s ? s->enabledPlugins : OrderedMap<bool>(); },
            [reloadOnChange] {
                if (*reloadOnChange) (*reloadOnChange)();
            });
    // Hooks, MCP servers and commands substitute the options when they load.
    provider->setOptionValues(optionValues);
    // Reloads without comparing maps, since a changed option value leaves the enabled map as it
    // was.
    if (optionValues)
        QObject::connect(optionValues, &PluginOptionSnapshots::changed, provider, [provider] { provider->reload(); });
    // Connected before the user is set, so a change that `setUserId` brings about already reaches
    // the hooks and skills.
    connectPluginConsumers(provider, std::move(skills));
    provider->setUserId(userId);
    return provider;
}

void disconnectPluginConsumers(LoadedPluginsProvider *provider, std::weak_ptr<SkillRegistryComposer> skills) {
    // `disconnect` returns false when nothing was connected, so a repeated call does not clear the
    // hook registry again. Disconnecting comes first, so a later provider change cannot put hooks
    // back.
    if (!provider || !QObject::disconnect(provider, &LoadedPluginsProvider::changed, provider, nullptr)) return;
    refreshHookRegistry(std::nullopt, {});
    if (const std::shared_ptr<SkillRegistryComposer> live = skills.lock()) live->bumpReloadTick();
}

}  // namespace tl

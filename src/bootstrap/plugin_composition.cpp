#include "bootstrap/plugin_composition.h"

#include <QPointer>
#include <QSet>

#include "bootstrap/skill_registry_composition.h"
#include "bootstrap/subagent_composition.h"
#include "plugin_system/plugin_agent_loader.h"
#include "plugin_system/plugin_commands_loader.h"
#include "plugin_system/plugin_hooks_loader.h"
#include "plugin_system/plugin_lsp_loader.h"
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

namespace {

/// The provider's hold on the process-wide plugin seams (the skill and sub-agent sources, the
/// language servers): filled with readers of this provider while it lives, emptied with it. A
/// child of the provider, so no seam ever reads a provider that is gone. The last one made
/// holds the skill and sub-agent sources; an earlier one going leaves them to it.
class PluginConsumersBinding : public QObject {
public:
    explicit PluginConsumersBinding(LoadedPluginsProvider *provider) : QObject(provider) {
        sourcesHolder() = this;
        const QPointer<LoadedPluginsProvider> plugins(provider);
        const auto pluginsOf = [plugins](const QString &userId) {
            return plugins ? plugins->pluginsOf(userId) : QList<LoadedPlugin>();
        };
        SkillRegistryComposer::setPluginSkillSource([pluginsOf](SkillRegistry &registry, const QString &userId, const QString &) {
            PluginLoader(registry).registerPlugins(pluginsOf(userId), userId);
        });
        setPluginAgentSource([pluginsOf](const QString &userId) { return loadAgentsOfPlugins(pluginsOf(userId), userId); });
        _removeLspSource = registerPluginLspServerSource(pluginsOf);
    }
    ~PluginConsumersBinding() override {
        if (_removeLspSource) _removeLspSource();
        if (sourcesHolder() != this) return;
        sourcesHolder() = nullptr;
        SkillRegistryComposer::setPluginSkillSource({});
        setPluginAgentSource({});
    }

private:
    static PluginConsumersBinding *&sourcesHolder() {
        static PluginConsumersBinding *holder = nullptr;
        return holder;
    }

    std::function<void()> _removeLspSource;
};

PluginConsumersBinding *bindingOf(const LoadedPluginsProvider &provider) {
    for (QObject *child : provider.children())
        if (auto *binding = dynamic_cast<PluginConsumersBinding *>(child)) return binding;
    return nullptr;
}

}  // namespace

void connectPluginConsumers(LoadedPluginsProvider *provider, std::weak_ptr<SkillRegistryComposer> skills) {
    auto *binding = new PluginConsumersBinding(provider);
    QObject::connect(provider, &LoadedPluginsProvider::changed, binding, [provider, skills] {
        const QString userId = provider->userId();
        HookEventMap hooks;
        try {
            hooks = loadPluginHooksResolved(provider->plugins(), userId);
        } catch (const std::exception &e) {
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
    std::shared_ptr<std::function<void()>> reloadOnChange = std::make_shared<std::function<void()>>();
    auto activeHolder = [project, followed, provider, reloadOnChange]() -> ProjectSettingsHolder * {
        ProjectSettingsHolder *holder = project ? project() : nullptr;
        if (holder && !followed->contains(holder)) {
            followed->insert(holder);
            QObject::connect(holder, &ProjectSettingsHolder::changed, provider, [reloadOnChange] {
                if (*reloadOnChange) (*reloadOnChange)();
            });
            QObject::connect(holder, &QObject::destroyed, provider, [followed, holder] { followed->remove(holder); });
        }
        return holder;
    };
    auto currentMap = [settingsReader, activeHolder]() -> EnabledPluginsMap {
        if (ProjectSettingsHolder *holder = activeHolder()) {
            if (const std::optional<UserSettings> effective = holder->effective()) return effective->enabledPlugins;
        }
        return enabledPluginsOf(settingsReader ? settingsReader() : nullptr);
    };
    auto lastMap = std::make_shared<EnabledPluginsMap>(currentMap());
    provider->setEnabledMapSource([currentMap, lastMap] {
        *lastMap = currentMap();
        return *lastMap;
    });
    provider->setProjectPathSource(std::move(projectPath));
    *reloadOnChange = [provider, currentMap, lastMap] {
        if (currentMap() != *lastMap) provider->reload();
    };
    // The reload refers to itself through the holders it follows: that ring is cut with the provider.
    QObject::connect(provider, &QObject::destroyed, [reloadOnChange] { *reloadOnChange = {}; });
    if (settingsScope)
        settingsScope->selectors()->follow(
            provider, [](const UserSettings *s) { return s ? s->enabledPlugins : OrderedMap<bool>(); },
            [reloadOnChange] {
                if (*reloadOnChange) (*reloadOnChange)();
            });
    // Hooks, MCP servers and commands substitute the options when they load.
    provider->setOptionValues(optionValues);
    if (optionValues)
        QObject::connect(optionValues, &PluginOptionSnapshots::changed, provider, [provider] { provider->reload(); });
    connectPluginConsumers(provider, std::move(skills));
    provider->setUserId(userId);
    return provider;
}

void disconnectPluginConsumers(LoadedPluginsProvider *provider, std::weak_ptr<SkillRegistryComposer> skills) {
    PluginConsumersBinding *binding = provider ? bindingOf(*provider) : nullptr;
    if (!binding) return;
    delete binding;
    refreshHookRegistry(std::nullopt, {});
    if (const std::shared_ptr<SkillRegistryComposer> live = skills.lock()) live->bumpReloadTick();
}

}  // namespace tl

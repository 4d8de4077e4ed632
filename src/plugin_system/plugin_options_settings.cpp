/*
 * Stores plugin options in two places, sensitive values in the secrets store and the rest in the
 * user's settings, and keeps the in-memory snapshots in step with both. The persist functions
 * split the values by schema, write the secrets first and the settings after. Plugin options are
 * filed under the plugin id, and those of one server under "<plugin id>/<server>" among the
 * secrets and inside the plugin's entry in the settings. At start the snapshots are filled from
 * both places and then follow the settings. The last two functions report which options still fail
 * validation.
 */
#include "plugin_system/plugin_options_settings.h"

#include "plugin_system/plugin_secrets_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "utils/log.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

/// Applies `change` to the plugin's configuration (a new, empty one when it has none) and makes
/// the resulting map the configurations snapshot. A write that outlives its user still reaches
/// that user's storage and settings, but their snapshots are gone with their scope, and the next
/// user's are other objects that it never holds.
void updatePluginConfig(UserSettingsController &settings, const QPointer<PluginOptionSnapshots> &snapshots, const QString &pluginId,
                        const std::function<std::optional<PluginConfig>(std::optional<PluginConfig>)> &change) {
    settings.update([&](const UserSettingsPtr &current) -> UserSettingsPtr {
        if (!current) return current;
        // The change is made on a copy, since the current settings object is shared and const;
        // holders of the old pointer keep seeing the old values.
        auto next = std::make_shared<UserSettings>(*current);
        auto it = std::find_if(next->pluginConfigs.begin(), next->pluginConfigs.end(), [&](const auto &e) { return e.first == pluginId; });
        std::optional<PluginConfig> existing;
        if (it != next->pluginConfigs.end()) existing = it->second;
        // The callback gets the existing entry or nothing. Returning a value replaces or adds the
        // entry, and returning nothing removes it, which is how uninstalling uses it.
        const std::optional<PluginConfig> changed = change(existing);
        if (changed) {
            if (it != next->pluginConfigs.end()) it->second = *changed;
            else next->pluginConfigs.append({pluginId, *changed});
        } else if (it != next->pluginConfigs.end()) {
            next->pluginConfigs.erase(it);
        }
        if (snapshots) snapshots->setConfigs(next->pluginConfigs);
        return next;
    });
}

// Reads the whole secrets map, changes one key and writes everything back. An empty value map
// removes the key instead of storing an empty entry. The store is taken by reference, so the
// caller must keep it alive until the task finishes; the callers here await it directly.
QCoro::Task<void> replacePluginSecretsEntry(PluginSecretsStore &store, QPointer<PluginOptionSnapshots> snapshots, QString key,
                                            QMap<QString, QString> values) {
    auto reading = store.read();
    PluginSecrets secrets = co_await reading;
    if (values.isEmpty()) secrets.remove(key);
    else secrets.insert(key, values);
    auto writing = store.write(secrets);
    co_await writing;
    // Set only after the write has succeeded, so a failed write leaves the snapshot as it was. The
    // pointer is tested after the awaits because its object may have been destroyed meanwhile.
    if (snapshots) snapshots->setSecrets(secrets);
}

}  // namespace

SplitPluginValues splitBySensitivity(const Json &values, const PluginUserConfigMap &schema) {
    SplitPluginValues out;
    if (!values.is_object()) return out;
    for (const auto &[key, value] : values.items()) {
        const PluginUserConfigOption *option = findUserConfigOption(schema, fromStd(key));
        // A key that the schema does not know goes to the plain side, so a wrong or outdated
        // schema would put a secret into the settings. Sensitive values are kept as text, plain
        // ones keep their JSON type.
        if (option && option->isSensitive()) out.sensitive.insert(fromStd(key), userConfigValueText(value));
        else out.nonSensitive[key] = value;
    }
    return out;
}

// Replaces the plugin's stored options as a whole: an option left out of the values is dropped
// from both places, so callers must pass the complete set. If storing the secrets throws, the
// settings are not touched.
QCoro::Task<void> persistPluginOptions(PluginOptionsAccess access, QString pluginId, Json values, PluginUserConfigMap schema) {
    const SplitPluginValues split = splitBySensitivity(values, schema);
    auto storing = replacePluginSecretsEntry(access.secrets, access.snapshots, pluginId, split.sensitive);
    co_await storing;
    const Json plain = split.nonSensitive;
    updatePluginConfig(access.settings, access.snapshots, pluginId, [&](std::optional<PluginConfig> config) -> std::optional<PluginConfig> {
        // Starts from the existing entry so that the server configurations stored beside the
        // options survive.
        PluginConfig next = config.value_or(PluginConfig());
        next.options = std::make_shared<const Json>(plain);
        return next;
    });
}

QCoro::Task<void> persistMcpServerUserConfig(PluginOptionsAccess access, QString pluginId, QString serverName, Json values,
                                             PluginUserConfigMap schema) {
    const SplitPluginValues split = splitBySensitivity(values, schema);
    auto storing = replacePluginSecretsEntry(access.secrets, access.snapshots, pluginId + u'/' + serverName, split.sensitive);
    co_await storing;
    const Json plain = split.nonSensitive;
    updatePluginConfig(access.settings, access.snapshots, pluginId, [&](std::optional<PluginConfig> config) -> std::optional<PluginConfig> {
        PluginConfig next = config.value_or(PluginConfig());
        // Works on a copy of the server map and replaces just this server's object, leaving the
        // plugin's other servers alone. A stored value that is not an object is replaced by a new
        // map.
        Json servers = next.mcpServersJson().is_object() ? next.mcpServersJson() : Json::object();
        servers[toStd(serverName)] = plain;
        next.mcpServers = std::make_shared<const Json>(std::move(servers));
        return next;
    });
}

QCoro::Task<void> deletePluginOptionsOnUninstall(PluginOptionsAccess access, QString pluginId) {
    auto reading = access.secrets.read();
    PluginSecrets secrets = co_await reading;
    // The slash keeps similar ids apart: removing "fmt" erases "fmt" and "fmt/db" but not "fmt2"
    // or "fmt2/db".
    const QString serverPrefix = pluginId + u'/';
    for (auto it = secrets.begin(); it != secrets.end();) {
        // erase returns the next entry, so the iterator moves on only in the other branch;
        // advancing in both would skip entries.
        if (it.key() == pluginId || it.key().startsWith(serverPrefix)) it = secrets.erase(it);
        else ++it;
    }
    auto writing = access.secrets.write(secrets);
    co_await writing;
    if (access.snapshots) access.snapshots->setSecrets(secrets);
    updatePluginConfig(access.settings, access.snapshots, pluginId, [](std::optional<PluginConfig>) -> std::optional<PluginConfig> { return std::nullopt; });
}

// Takes the store by value, so the task has its own copy while it waits, and the snapshots by a
// pointer that becomes null if they are destroyed before the read ends.
QCoro::Task<void> hydratePluginSecrets(PluginSecretsStore store, QPointer<PluginOptionSnapshots> snapshots) {
    auto reading = store.read();
    const PluginSecrets secrets = co_await reading;
    if (snapshots) snapshots->setSecrets(secrets);
}

QMetaObject::Connection followPluginConfigs(UserSettingsController &settings, PluginOptionSnapshots &snapshots) {
    const auto configs = [](const UserSettings *s) { return s ? s->pluginConfigs : OrderedMap<PluginConfig>(); };
    // Sets the present value first, because following reports only later changes. Without settings
    // the map is empty, so a previous state does not linger.
    snapshots.setConfigs(configs(settings.settings().get()));
    return followSettingsField(&settings, &UserSettingsController::stateChanged, [&settings] { return settings.settings(); }, &snapshots,
                               configs, [&settings, &snapshots] {
                                   const UserSettingsPtr current = settings.settings();
                                   snapshots.setConfigs(current ? current->pluginConfigs : OrderedMap<PluginConfig>());
                               });
}

// The settings may be null, and then only the secrets are loaded. The configurations are ready
// when this returns, while the secrets may arrive later.
void startPluginOptionSnapshots(PluginOptionSnapshots &snapshots, UserSettingsScope *settings, const PluginSecretsStore &store) {
    if (settings) {
        const auto sync = [settings, &snapshots] {
            const UserSettingsPtr current = settings->settings();
            snapshots.setConfigs(current ? current->pluginConfigs : OrderedMap<PluginConfig>());
        };
        sync();
        settings->selectors()->follow(
            &snapshots, [](const UserSettings *s) { return s ? s->pluginConfigs : OrderedMap<PluginConfig>(); }, sync);
    }
    // The lambda captures nothing on purpose: it is a temporary that is gone once the call
    // returns, whereas the parameters are copied into the coroutine's own frame and survive its
    // waits. Nobody awaits the task, so a read failure has to be caught and logged inside.
    [](PluginSecretsStore secrets, QPointer<PluginOptionSnapshots> snapshots) -> QCoro::Task<void> {
        try {
            auto hydrating = hydratePluginSecrets(secrets, snapshots);
            co_await hydrating;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[plugins] plugin secrets could not be read: ") + QString::fromUtf8(e.what()));
        }
    }(store, &snapshots);
}

PluginUserConfigMap getUnconfiguredOptions(const LoadedPlugin &plugin) {
    const auto &schema = plugin.manifest.userConfig;
    if (!schema || schema->isEmpty()) return {};
    const Json values = loadPluginOptions(plugin.optionValues, plugin.source);
    // The full check comes first, so the usual, fully configured plugin is done after one
    // validation. Otherwise each option is checked alone against the same values to find those
    // that fail.
    if (validateUserConfig(values, *schema).valid()) return {};
    PluginUserConfigMap out;
    for (const auto &entry : *schema)
        if (!validateUserConfig(values, PluginUserConfigMap{entry}).valid()) out.append(entry);
    return out;
}

QList<UnconfiguredChannel> getUnconfiguredChannels(const LoadedPlugin &plugin) {
    QList<UnconfiguredChannel> out;
    if (!plugin.manifest.channels) return out;
    for (const PluginManifestChannel &channel : *plugin.manifest.channels) {
        if (!channel.userConfig || channel.userConfig->isEmpty()) continue;
        // A channel's values are looked up under its server's name. Nothing stored is validated as
        // an empty object, so a channel whose schema accepts that is not reported.
        const Json values = loadMcpServerUserConfig(plugin.optionValues, plugin.source, channel.server).value_or(Json::object());
        if (!validateUserConfig(values, *channel.userConfig).valid()) out.append({channel.server, *channel.userConfig});
    }
    return out;
}

}  // namespace tl

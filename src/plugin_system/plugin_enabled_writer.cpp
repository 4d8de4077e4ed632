#include "plugin_system/plugin_enabled_writer.h"

#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/user_settings_controller.h"

namespace tl {

QCoro::Task<void> _writePluginEnabled(SettingsStore &store, UserSettingsController *userSettings, QString userId,
                                      QString projectId, PluginScope scope, QString pluginId,
                                      std::optional<bool> value) {
    switch (scope) {
    case PluginScope::managed: co_return;
    case PluginScope::user: {
        if (!userSettings) co_return;
        userSettings->update([&](const UserSettingsPtr &current) -> UserSettingsPtr {
            if (!current) return current;
            auto next = std::make_shared<UserSettings>(*current);
            OrderedMap<bool> map = current->enabledPlugins;
            const auto at = std::find_if(map.begin(), map.end(),
                                         [&](const QPair<QString, bool> &entry) { return entry.first == pluginId; });
            if (!value) {
                if (at != map.end()) map.erase(at);
            } else if (at != map.end()) {
                at->second = *value;
            } else {
                map.append({pluginId, *value});
            }
            next->enabledPlugins = map;
            return next;
        });
        co_return;
    }
    case PluginScope::project:
    case PluginScope::local: {
        if (projectId.isEmpty()) co_return;
        const SettingSource source =
            scope == PluginScope::project ? SettingSource::projectSettings : SettingSource::localSettings;
        auto loadTask = store.load(source, projectId, userId);
        const std::optional<Json> layer = co_await loadTask;
        Json doc = layer && layer->is_object() ? *layer : Json::object();
        Json map = Json::object();
        if (const auto it = doc.find("enabled_plugins"); it != doc.end() && it->is_object())
            for (auto entry = it->begin(); entry != it->end(); ++entry)
                if (entry->is_boolean()) map[entry.key()] = *entry;
        const std::string key = toStd(pluginId);
        if (value) map[key] = *value;
        else map.erase(key);
        doc["enabled_plugins"] = std::move(map);
        auto saveTask = store.save(source, std::move(doc), projectId, userId);
        co_await saveTask;
        co_return;
    }
    }
}

}  // namespace tl

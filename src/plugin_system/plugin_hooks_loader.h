#pragma once
// A plugin's hooks: its hooks files and inline hook objects read into the per-plugin hook
// configuration, several sources of one plugin merged, and the enabled plugins' hooks
// resolved into the per-event lists the hook registry installs (plugin variables filled in,
// the plugin's folder attached to every hook).
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include "plugin_system/plugin_records.h"
#include "utils/hooks/hook_registry.h"
#include "utils/json.h"

namespace tl {

/// Throws StateError when no file exists, PluginFormatError when its top level has no
/// "hooks" object, and the decoder's error for text that is no JSON.
PluginHooksConfig loadPluginHooks(const QString &path, const QString &pluginName);
/// The base with the extra groups appended per event; new events follow in the extra's order.
PluginHooksConfig mergeHooksSettings(const PluginHooksConfig &base, const PluginHooksConfig &extra);

/// The standard "hooks/hooks.json", then each entry of the manifest's "hooks"; problems are
/// appended to `errors` and never fail the plugin. Absent when no source gave any hooks.
std::optional<PluginHooksConfig> loadAndMergeHooks(const PluginManifest &manifest, const QString &pluginRoot,
                                                   QList<PluginError> &errors);

/// One matcher per matcher group that has hooks; events without any are left out.
struct PluginHookMatcher {
    HookConfigList hooks;
};
std::vector<std::pair<QString, std::vector<PluginHookMatcher>>> convertPluginHooksToMatchers(
    const PluginHooksConfig &config);

/// The hooks of the enabled plugins by event, in plugin, event, group and hook order; unknown
/// event names are dropped.
HookEventMap loadPluginHooksResolved(const QList<LoadedPlugin> &plugins, const QString &userId);

}  // namespace tl

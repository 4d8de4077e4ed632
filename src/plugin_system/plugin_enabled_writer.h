#pragma once
// Writing one plugin's enabled flag into the settings layer of a scope: the project or local
// layer of a project, or the user's own settings; the managed layer is never written.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/installed_plugins_manager.h"

namespace tl {

class SettingsStore;
class UserSettingsController;

/// `value` none removes the id. Project and local: the layer's "enabled_plugins" keeps only
/// its text-to-boolean entries, every other setting of the layer stays; failures of reading or
/// saving the layer reach the caller. User: through the settings controller (its own debounce).
QCoro::Task<void> _writePluginEnabled(SettingsStore &store, UserSettingsController *userSettings, QString userId,
                                      QString projectId, PluginScope scope, QString pluginId,
                                      std::optional<bool> value);

}  // namespace tl

#pragma once
// Updating an installed marketplace plugin: its catalogue entry's source is fetched again, the
// version it now has computed, and when that differs the copy goes into a new version folder
// of the cache and the installation points there; the old folder gets the orphan marker when
// nothing else uses it. Lookup failures are answered as results, fetch and file errors thrown.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/schemas.h"

namespace tl {

struct PluginUpdateResult {
    bool success = false;
    /// English text shown as it stands.
    QString message;
    /// True only when nothing had to change.
    std::optional<bool> alreadyUpToDate;
    bool operator==(const PluginUpdateResult &) const = default;
};

/// Refreshes the plugin's marketplace, then updates its user-scope installation. Throws
/// PluginFormatError for a plugin that is not from a marketplace and PluginInstallError with
/// the result's message when the update did not succeed.
QCoro::Task<PluginUpdateResult> updateInstalledPlugin(QString userId, QString pluginId);

QCoro::Task<PluginUpdateResult> updatePluginOp(QString userId, QString pluginId, PluginScope scope = PluginScope::user,
                                               std::optional<QString> projectPath = std::nullopt);

}  // namespace tl

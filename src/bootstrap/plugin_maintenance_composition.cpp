/*
 * Runs the plugin jobs of a sign-in in a fixed order: sweep, toast listener, background update.
 * The listener comes before the update so that no result can arrive while nobody listens.
 */
#include "bootstrap/plugin_maintenance_composition.h"

#include <qcoro/qcorotask.h>

#include "plugin_system/orphaned_plugin_filter.h"
#include "plugin_system/plugin_autoupdate.h"
#include "utils/file_tools_sandbox.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

QCoro::Task<void> _runPluginAutoupdate(QString userId, bool enabled, std::optional<QString> projectPath) {
    auto running = autoUpdateMarketplacesAndPluginsInBackground(std::move(userId), enabled, std::move(projectPath));
    co_await running;
}

/// Shows the success toast naming the updated plugins for 5 seconds.
void _showPluginAutoupdateToast(const PluginToastSink &toast, const QStringList &pluginIds) {
    if (toast) toast(pluginAutoupdateToastText(pluginIds), 5000);
}

}  // namespace

void startPluginSignInJobs(const PluginSignInInputs &inputs) {
    if (inputs.userId.isEmpty()) return;
    cleanupOrphanedPluginVersionsInBackground(inputs.userId);
    // Stays attached until the next sign-in attaches its own.
    onPluginsAutoUpdated([toast = inputs.toast](const QStringList &pluginIds) { _showPluginAutoupdateToast(toast, pluginIds); });
    // Without a reader, or while it returns null, `enabled` is true.
    const UserSettingsPtr settings = inputs.settingsReader ? inputs.settingsReader() : nullptr;
    const bool enabled = settings ? settings->pluginAutoUpdate : true;
    std::optional<QString> projectPath;
    // If the folder cannot be resolved, `projectPath` stays empty and the update still starts.
    try {
        if (!inputs.activeProjectId.isEmpty())
            projectPath = FileToolsSandbox::projectDirPathSync(inputs.userId, inputs.activeProjectId);
    } catch (const std::exception &) {
    }
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    _runPluginAutoupdate(inputs.userId, enabled, projectPath);
}

}  // namespace tl

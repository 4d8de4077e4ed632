#pragma once
// The plugin jobs of signing in: the sweep of unused plugin versions, the listener that turns
// background updates into a toast, and the background update of marketplaces and plugins.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tl {

struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

/// Where success toasts go (the application's toast layer); none: toasts are dropped.
using PluginToastSink = std::function<void(const QString &message, int durationMs)>;

struct PluginSignInInputs {
    QString userId;
    /// The user's settings (none while they are not loaded: auto-update counts as on).
    std::function<UserSettingsPtr()> settingsReader;
    /// The active project (empty: none).
    QString activeProjectId;
    /// Where the toast naming automatically updated plugins goes.
    PluginToastSink toast;
};

/// Runs the sweep to its end, attaches the toast listener, then starts the background update
/// without waiting for it.
void startPluginSignInJobs(const PluginSignInInputs &inputs);

}  // namespace tl

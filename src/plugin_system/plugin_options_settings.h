#pragma once
// Writing the values a user enters for plugin options: sensitive ones to the user's plugin
// secrets, the others into the settings' "plugin_configs"; removing them on uninstall; keeping
// the signed-in user's snapshots that plugin loading reads current; and telling the settings pages which
// options still need values.
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_records.h"
#include "plugin_system/plugin_user_config.h"

namespace tl {

class PluginSecretsStore;
class UserSettingsController;
class UserSettingsScope;

/// What the persist operations reach: the signed-in user's secrets, settings and snapshots.
struct PluginOptionsAccess {
    PluginSecretsStore &secrets;
    UserSettingsController &settings;
    /// Held weakly: a write that finishes after its user signed out changes no snapshot.
    QPointer<PluginOptionSnapshots> snapshots;
};

struct SplitPluginValues {
    /// Option key → value as entered (a JSON object).
    Json nonSensitive = Json::object();
    /// Option key → the value's text.
    QMap<QString, QString> sensitive;
};
SplitPluginValues splitBySensitivity(const Json &values, const PluginUserConfigMap &schema);

QCoro::Task<void> persistPluginOptions(PluginOptionsAccess access, QString pluginId, Json values, PluginUserConfigMap schema);
QCoro::Task<void> persistMcpServerUserConfig(PluginOptionsAccess access, QString pluginId, QString serverName, Json values,
                                             PluginUserConfigMap schema);
QCoro::Task<void> deletePluginOptionsOnUninstall(PluginOptionsAccess access, QString pluginId);

/// Reads the user's secrets into `snapshots` (nothing when they are gone meanwhile).
QCoro::Task<void> hydratePluginSecrets(PluginSecretsStore store, QPointer<PluginOptionSnapshots> snapshots);
/// Keeps the configurations of `snapshots` equal to the settings' "plugin_configs" while both live.
QMetaObject::Connection followPluginConfigs(UserSettingsController &settings, PluginOptionSnapshots &snapshots);
/// At sign-in: lets the configurations of the user's `snapshots` follow the user's settings
/// (while the snapshots live) and reads the user's secrets into them in the background.
void startPluginOptionSnapshots(PluginOptionSnapshots &snapshots, UserSettingsScope *settings, const PluginSecretsStore &store);

struct UnconfiguredChannel {
    QString server;
    PluginUserConfigMap configSchema;
};
/// The plugin's options whose stored values do not validate (empty when all do).
PluginUserConfigMap getUnconfiguredOptions(const LoadedPlugin &plugin);
QList<UnconfiguredChannel> getUnconfiguredChannels(const LoadedPlugin &plugin);

}  // namespace tl

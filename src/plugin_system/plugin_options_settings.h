#pragma once
// Writing the values a user enters for plugin options: sensitive ones to the user's plugin
// secrets, the others into the settings' "plugin_configs"; removing them on uninstall; keeping
// the two snapshots that plugin loading reads current; and telling the settings pages which
// options still need values.
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_records.h"
#include "plugin_system/plugin_user_config.h"

namespace tl {

class PluginSecretsStore;
class UserSettingsController;
class UserSettingsScope;

/// What the persist operations reach: the signed-in user's secrets and settings.
struct PluginOptionsAccess {
    PluginSecretsStore &secrets;
    UserSettingsController &settings;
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

/// Reads the user's secrets into the snapshot (dropped when the user changed meanwhile).
QCoro::Task<void> hydratePluginSecrets(PluginSecretsStore store);
/// Empties both snapshots: at sign-out, so that the next account starts with nothing.
void clearPluginOptionSnapshots();
/// Keeps the configurations snapshot equal to the settings' "plugin_configs".
QMetaObject::Connection followPluginConfigs(UserSettingsController &settings);
/// At sign-in: empties both snapshots, lets the configurations follow the user's settings
/// (while `context` lives) and reads the user's secrets in the background.
void startPluginOptionSnapshots(QObject *context, UserSettingsScope *settings, const PluginSecretsStore &store);

struct UnconfiguredChannel {
    QString server;
    PluginUserConfigMap configSchema;
};
/// The plugin's options whose stored values do not validate (empty when all do).
PluginUserConfigMap getUnconfiguredOptions(const LoadedPlugin &plugin);
QList<UnconfiguredChannel> getUnconfiguredChannels(const LoadedPlugin &plugin);

}  // namespace tl

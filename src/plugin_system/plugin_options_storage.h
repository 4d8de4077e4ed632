#pragma once
// The stored values of plugin options and the text substitutions every plugin component uses.
// Values come from the signed-in user's snapshots, both replaced whole by the plugin settings
// code: plain values from the user settings' "plugin_configs", sensitive ones from secure storage.
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "plugin_system/plugin_user_config.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"

namespace tl {

/// Secure-storage key (plugin id, or plugin id "/" server) → option key → value.
using PluginSecrets = QMap<QString, QMap<QString, QString>>;

/// One signed-in user's plugin option values: the settings' plugin configurations and the
/// secrets, each replaced whole. It lives as long as that user's scope, so whatever holds it
/// weakly reads nothing of that user once the user signed out.
class PluginOptionSnapshots : public QObject {
    Q_OBJECT
public:
    explicit PluginOptionSnapshots(QObject *parent = nullptr);

    const QList<QPair<QString, PluginConfig>> &configs() const { return _configs; }
    const PluginSecrets &secrets() const { return _secrets; }
    void setConfigs(const QList<QPair<QString, PluginConfig>> &configs);
    void setSecrets(const PluginSecrets &secrets);

Q_SIGNALS:
    /// Either snapshot took another value: plugin components read their options when they
    /// load, so the loaded plugins follow it.
    void changed();

private:
    QList<QPair<QString, PluginConfig>> _configs;
    PluginSecrets _secrets;
};

/// The plugin's option values: its settings entry's "options", with secrets over them; empty
/// without snapshots.
Json loadPluginOptions(const PluginOptionSnapshots *snapshots, const QString &pluginId);
/// One MCP server's values, or absent when neither settings nor secrets hold any.
std::optional<Json> loadMcpServerUserConfig(const PluginOptionSnapshots *snapshots, const QString &pluginId,
                                            const QString &serverName);

/// Replaces each ${user_config.KEY}; throws PluginFormatError
/// "Missing required user configuration value: KEY" for a key without a value.
QString substituteUserConfigVariables(const QString &text, const Json &values);
/// For text that reaches the model: sensitive options never show; unknown keys stay as written.
QString substituteUserConfigInContent(const QString &text, const Json &values, const PluginUserConfigMap &options);
/// ${ZAZOVA_PLUGIN_ROOT}/${TL_PLUGIN_ROOT} → the plugin folder, ${ZAZOVA_PLUGIN_DATA}/
/// ${TL_PLUGIN_DATA} → its data folder (created on every call), both with "/" separators.
QString substitutePluginVariables(const QString &text, const QString &pluginDir, const QString &pluginId,
                                  const QString &userId);
/// A plugin server's environment: ZAZOVA_PLUGIN_ROOT (the plugin folder) and ZAZOVA_PLUGIN_DATA
/// (its data folder), then the server's own variables with `resolve` applied to each value; a
/// name set again takes the later value in its first place.
std::vector<std::pair<QString, QString>> pluginServerEnvironment(const std::vector<std::pair<QString, QString>> &own,
                                                                 const QString &pluginDir, const QString &pluginId,
                                                                 const QString &userId,
                                                                 const std::function<QString(const QString &)> &resolve);

}  // namespace tl

#pragma once
// The stored values of plugin options and the text substitutions every plugin component uses.
// Values come from two process-wide caches, both replaced whole by the plugin settings code:
// plain values from the user settings' "plugin_configs", sensitive ones from secure storage.
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <optional>

#include "plugin_system/plugin_user_config.h"
#include "utils/json.h"

namespace tl {

struct PluginConfig;

/// Secure-storage key (plugin id, or plugin id "/" server) → option key → value.
using PluginSecrets = QMap<QString, QMap<QString, QString>>;

/// Tells when either snapshot took another value: plugin components read their options when
/// they load, so the loaded plugins follow it.
class PluginOptionSnapshots : public QObject {
    Q_OBJECT
public:
    static PluginOptionSnapshots &instance();
Q_SIGNALS:
    void changed();
};

void setPluginConfigsSnapshot(const QList<QPair<QString, PluginConfig>> &configs);
void setPluginSecretsSnapshot(const PluginSecrets &secrets);

/// The plugin's option values: its settings entry's "options", with secrets over them.
Json loadPluginOptions(const QString &pluginId);
/// One MCP server's values, or absent when neither settings nor secrets hold any.
std::optional<Json> loadMcpServerUserConfig(const QString &pluginId, const QString &serverName);

/// Replaces each ${user_config.KEY}; throws PluginFormatError
/// "Missing required user configuration value: KEY" for a key without a value.
QString substituteUserConfigVariables(const QString &text, const Json &values);
/// For text that reaches the model: sensitive options never show; unknown keys stay as written.
QString substituteUserConfigInContent(const QString &text, const Json &values, const PluginUserConfigMap &options);
/// ${ZAZOVA_PLUGIN_ROOT}/${TL_PLUGIN_ROOT} → the plugin folder, ${ZAZOVA_PLUGIN_DATA}/
/// ${TL_PLUGIN_DATA} → its data folder (created on every call), both with "/" separators.
QString substitutePluginVariables(const QString &text, const QString &pluginDir, const QString &pluginId,
                                  const QString &userId);
QString _normalize(const QString &path);

}  // namespace tl

#include "plugin_system/plugin_options_storage.h"

#include <QRegularExpression>

#include <algorithm>

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

const PluginConfig *findPluginConfig(const PluginOptionSnapshots &snapshots, const QString &pluginId) {
    for (const auto &entry : snapshots.configs())
        if (entry.first == pluginId) return &entry.second;
    return nullptr;
}

const QRegularExpression &userConfigReference() {
    static const QRegularExpression re(QStringLiteral("\\$\\{user_config\\.([^}]+)\\}"));
    return re;
}

/// Replaces every match of the reference pattern, left to right, without rescanning output.
template <typename Fn>
QString replaceUserConfigReferences(const QString &text, Fn replacement) {
    QString out;
    qsizetype last = 0;
    auto it = userConfigReference().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += replacement(m.captured(1), m.captured(0));
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

const Json *storedConfigValue(const Json &values, const QString &key) {
    if (!values.is_object()) return nullptr;
    const auto it = values.find(toStd(key));
    if (it == values.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

PluginOptionSnapshots::PluginOptionSnapshots(QObject *parent) : QObject(parent) {}

void PluginOptionSnapshots::setConfigs(const QList<QPair<QString, PluginConfig>> &configs) {
    if (_configs == configs) return;
    _configs = configs;
    Q_EMIT changed();
}

void PluginOptionSnapshots::setSecrets(const PluginSecrets &secrets) {
    if (_secrets == secrets) return;
    _secrets = secrets;
    Q_EMIT changed();
}

Json loadPluginOptions(const PluginOptionSnapshots *snapshots, const QString &pluginId) {
    Json out = Json::object();
    if (!snapshots) return out;
    if (const PluginConfig *config = findPluginConfig(*snapshots, pluginId); config && config->optionsJson().is_object())
        out = config->optionsJson();
    const auto secret = snapshots->secrets().constFind(pluginId);
    if (secret != snapshots->secrets().constEnd())
        for (auto it = secret->constBegin(); it != secret->constEnd(); ++it) out[toStd(it.key())] = toStd(it.value());
    return out;
}

std::optional<Json> loadMcpServerUserConfig(const PluginOptionSnapshots *snapshots, const QString &pluginId,
                                            const QString &serverName) {
    if (!snapshots) return std::nullopt;
    std::optional<Json> plain;
    if (const PluginConfig *config = findPluginConfig(*snapshots, pluginId)) {
        const Json &servers = config->mcpServersJson();
        if (servers.is_object()) {
            const auto it = servers.find(toStd(serverName));
            if (it != servers.end() && it->is_object()) plain = *it;
        }
    }
    const auto secret = snapshots->secrets().constFind(pluginId + u'/' + serverName);
    const bool hasSecret = secret != snapshots->secrets().constEnd();
    if (!plain && !hasSecret) return std::nullopt;
    Json out = plain.value_or(Json::object());
    if (hasSecret)
        for (auto it = secret->constBegin(); it != secret->constEnd(); ++it) out[toStd(it.key())] = toStd(it.value());
    return out;
}

QString substituteUserConfigVariables(const QString &text, const Json &values) {
    return replaceUserConfigReferences(text, [&](const QString &key, const QString &) -> QString {
        const Json *v = storedConfigValue(values, key);
        if (!v) throw PluginFormatError(QStringLiteral("Missing required user configuration value: ") + key);
        return userConfigValueText(*v);
    });
}

QString substituteUserConfigInContent(const QString &text, const Json &values, const PluginUserConfigMap &options) {
    return replaceUserConfigReferences(text, [&](const QString &key, const QString &whole) -> QString {
        const PluginUserConfigOption *option = findUserConfigOption(options, key);
        if (option && option->isSensitive())
            return QStringLiteral("[sensitive option '") + key + QStringLiteral("' not available in skill content]");
        if (const Json *v = storedConfigValue(values, key)) return userConfigValueText(*v);
        return whole;
    });
}

namespace {

QString _normalize(const QString &path) {
    QString out = path;
    return out.replace(u'\\', u'/');
}

}  // namespace

QString substitutePluginVariables(const QString &text, const QString &pluginDir, const QString &pluginId,
                                  const QString &userId) {
    QString out = text;
    const QString root = _normalize(pluginDir);
    out.replace(QStringLiteral("${ZAZOVA_PLUGIN_ROOT}"), root);
    out.replace(QStringLiteral("${TL_PLUGIN_ROOT}"), root);
    const QString data = _normalize(pluginDataDir(userId, pluginId));
    out.replace(QStringLiteral("${ZAZOVA_PLUGIN_DATA}"), data);
    out.replace(QStringLiteral("${TL_PLUGIN_DATA}"), data);
    return out;
}

std::vector<std::pair<QString, QString>> pluginServerEnvironment(const std::vector<std::pair<QString, QString>> &own,
                                                                 const QString &pluginDir, const QString &pluginId,
                                                                 const QString &userId,
                                                                 const std::function<QString(const QString &)> &resolve) {
    std::vector<std::pair<QString, QString>> env{{QStringLiteral("ZAZOVA_PLUGIN_ROOT"), pluginDir},
                                                 {QStringLiteral("ZAZOVA_PLUGIN_DATA"), pluginDataDir(userId, pluginId)}};
    for (const auto &[name, value] : own) {
        const QString resolved = resolve(value);
        auto it = std::find_if(env.begin(), env.end(), [&name](const auto &e) { return e.first == name; });
        if (it != env.end()) it->second = resolved;
        else env.emplace_back(name, resolved);
    }
    return env;
}

}  // namespace tl

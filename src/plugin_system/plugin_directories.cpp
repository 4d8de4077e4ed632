#include "plugin_system/plugin_directories.h"

#include <QRegularExpression>

#include "plugin_system/plugin_identifier.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"

namespace tl {
namespace {

QString joinPluginPath(const QString &root, const QString &child) { return FsPaths::join(root, child); }

bool isUsablePluginSegment(const QString &s) { return !s.isEmpty() && s != u"." && s != u".."; }

}  // namespace

QString installedPluginsFilePath(const QString &userId) {
    return joinPluginPath(FileToolsSandbox::pluginsPath(userId), QStringLiteral("installed_plugins.json"));
}
QString installedPluginsV2FilePath(const QString &userId) {
    return joinPluginPath(FileToolsSandbox::pluginsPath(userId), QStringLiteral("installed_plugins_v2.json"));
}
QString knownMarketplacesFilePath(const QString &userId) {
    return joinPluginPath(FileToolsSandbox::pluginsPath(userId), QStringLiteral("known_marketplaces.json"));
}
QString pluginCachePath(const QString &userId) {
    return joinPluginPath(FileToolsSandbox::pluginsPath(userId), QStringLiteral("cache"));
}

namespace {

/// Characters outside [a-zA-Z0-9-_] become "-"; an empty, "." or ".." result tries the
/// fallback the same way, then "unknown".
QString _sanitizeSegment(const QString &value, const QString &fallback) {
    const QString first = sanitizePluginId(value);
    if (isUsablePluginSegment(first)) return first;
    const QString second = sanitizePluginId(fallback);
    if (isUsablePluginSegment(second)) return second;
    return QStringLiteral("unknown");
}

/// As the segment rule, but dots stay; an empty, "." or ".." result is "unknown".
QString _sanitizeVersion(const QString &version) {
    static const QRegularExpression unsafe(QStringLiteral("[^a-zA-Z0-9\\-_.]"));
    QString out = version;
    out.replace(unsafe, QStringLiteral("-"));
    return isUsablePluginSegment(out) ? out : QStringLiteral("unknown");
}

}  // namespace

QString versionedCachePathIn(const QString &pluginsRoot, const QString &pluginId, const QString &version) {
    const ParsedPluginIdentifier parsed = parsePluginIdentifier(pluginId);
    const QString market = _sanitizeSegment(parsed.marketplace.value_or(QStringLiteral("unknown")),
                                            QStringLiteral("unknown"));
    const QString name = _sanitizeSegment(parsed.name, pluginId);
    return joinPluginPath(joinPluginPath(joinPluginPath(joinPluginPath(pluginsRoot, QStringLiteral("cache")), market), name),
                          _sanitizeVersion(version));
}

QString versionedCachePath(const QString &userId, const QString &pluginId, const QString &version) {
    return versionedCachePathIn(FileToolsSandbox::pluginsPath(userId), pluginId, version);
}

QString legacyCachePath(const QString &userId, const QString &pluginName) {
    return joinPluginPath(pluginCachePath(userId), _sanitizeSegment(pluginName, pluginName));
}

QString pluginDataDirPath(const QString &userId, const QString &pluginId) {
    return joinPluginPath(joinPluginPath(FileToolsSandbox::pluginsPath(userId), QStringLiteral("data")),
                          sanitizePluginId(pluginId));
}

QString pluginDataDir(const QString &userId, const QString &pluginId) {
    return FileToolsSandbox::ensureDirSync(pluginDataDirPath(userId, pluginId));
}

}  // namespace tl

#include "plugin_system/plugin_path_guard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tl {

bool realPathInside(const QString &folder, const QString &path) {
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    return !realFolder.isEmpty() && !real.isEmpty() && real.startsWith(realFolder + u'/');
}

std::optional<QString> pluginPathInside(const QString &pluginDir, const QString &relativePath) {
    const QString rel = QString(relativePath).replace(u'\\', u'/');
    if (rel.isEmpty() || QDir::isAbsolutePath(rel) || rel.startsWith(u'/')) return std::nullopt;
    if (rel.size() >= 2 && rel[1] == u':' && rel[0].isLetter()) return std::nullopt;
    const QString root = QDir::cleanPath(QFileInfo(pluginDir).absoluteFilePath());
    const QString joined = QDir::cleanPath(root + u'/' + rel);
    if (!joined.startsWith(root + u'/')) return std::nullopt;
    if (QFileInfo::exists(joined) && !realPathInside(root, joined)) return std::nullopt;
    return joined;
}

std::optional<Json> readPluginJsonObject(const QString &pluginDir, const QString &relativePath) {
    const std::optional<QString> path = pluginPathInside(pluginDir, relativePath);
    if (!path || !QFileInfo(*path).isFile()) return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    std::optional<Json> json = parseJson(file.readAll());
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

}  // namespace tl

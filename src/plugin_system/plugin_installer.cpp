/*
 * Turns a zip archive into an installed plugin by unpacking it, finding the folder to install and
 * handing that to the install manager with the caller's scope and project path.
 */
#include "plugin_system/plugin_installer.h"

#include <QDir>
#include <QFileInfo>

#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_install_manager.h"
#include "plugin_system/plugin_zip_extract.h"

namespace tl {

QString PluginInstaller::installFromZip(const QString &userId, const QString &zipPath,
                                        const std::optional<QString> &projectPath, PluginScope scope) {
    if (!QFileInfo(zipPath).isFile()) throw PluginFormatError(QStringLiteral("Cannot read zip archive ") + zipPath);
    // Must outlive the install call below, which copies out of this folder.
    const ScratchFolder temp(QStringLiteral("plugin_install_"));
    extractZipArchive(zipPath, temp.path());
    DirectoryInstallOptions options;
    options.scope = scope;
    options.projectPath = projectPath;
    return PluginInstallManager::installPluginFromDirectory(userId, _locateRoot(temp.path()), options);
}

// Looks one level down at most, in name order: an archive holding only demo/SKILL.md gives demo,
// one holding only a/b/SKILL.md throws. Hidden folders count too.
QString PluginInstaller::_locateRoot(const QString &folder) {
    if (_isInstallable(folder)) return folder;
    for (const QFileInfo &sub : QDir(folder).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
        if (sub.fileName() == u"__MACOSX") continue;
        if (_isInstallable(sub.absoluteFilePath())) return sub.absoluteFilePath();
    }
    throw PluginFormatError(QStringLiteral("No plugin.json or SKILL.md found in archive"));
}

// A bare skills folder is enough, even an empty one.
bool PluginInstaller::_isInstallable(const QString &folder) {
    return folderHasPluginManifest(folder) || QFileInfo(folder + QStringLiteral("/SKILL.md")).isFile() ||
           QFileInfo(folder + QStringLiteral("/skills")).isDir();
}

}  // namespace tl

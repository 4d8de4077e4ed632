#pragma once
// Installing a plugin into the versioned cache and recording it, and uninstalling it again:
// from a folder on disk (a plugin, a bare skill or a folder of skills), from a fetched source
// (git, GitHub, a git sub-folder, npm), and the installed-for-project test. Installing never
// enables a plugin and never reloads; the callers do that.
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/schemas.h"

namespace tl {

struct DirectoryInstallOptions {
    PluginScope scope = PluginScope::user;
    std::optional<QString> projectPath;
    std::optional<PluginManifest> manifestOverride;
    std::optional<QString> pluginIdOverride;
    std::optional<QString> versionOverride;
};

class PluginInstallManager {
public:
    /// Without a scope every installation goes; with one, only that scope's installation (an
    /// absent one throws PluginInstallError). Folders nothing references any more get the
    /// orphan marker, and the data folder goes with the last installation. False when the
    /// plugin has no installation.
    static bool uninstallPlugin(const QString &userId, const QString &pluginId,
                                const std::optional<PluginScope> &scope = std::nullopt,
                                const std::optional<QString> &projectPath = std::nullopt);

    /// Installed (any scope) and named in the enabled map, and at user or managed scope or for
    /// exactly that project folder.
    static bool isPluginInstalledForProject(const QString &userId, const QString &pluginId,
                                            const std::optional<QString> &projectFolder,
                                            const QList<QPair<QString, bool>> &enabled);

    /// Copies the folder into the versioned cache and records the installation; the plugin id.
    static QString installPluginFromDirectory(const QString &userId, const QString &source,
                                              const DirectoryInstallOptions &options = {});

    /// Fetches the source into a temporary folder, caches it and records a user installation;
    /// the plugin id (manifest name + "@" + marketplace).
    static QCoro::Task<QString> installPluginFromSource(QString userId, PluginSource source, QString marketplaceName,
                                                        PluginManifest manifest);
    /// Writes ".zazova-plugin/plugin.json" (compact JSON), creating the folders.
    static void writeManifest(const QString &destination, const PluginManifest &manifest);

private:
    static void _orphanUnreferenced(const QString &userId, const QSet<QString> &installPaths);
    static void _installBareSkill(const QString &source, const QString &destination, const QString &name);
    static QString _resolveName(const QString &source);
    /// The first manifest's version, or "unknown".
    static QString _resolveVersion(const QString &source);
};

/// Whether a folder holds a plugin manifest, a SKILL.md or a skills/ folder.
bool folderHasPluginManifest(const QString &folder);

}  // namespace tl

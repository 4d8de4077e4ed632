#pragma once
// Installing a plugin or bare skill from a zip archive on disk: unpacked into a temporary
// folder, its root found (the archive's top level or one wrapping folder), then installed like
// a folder.
#include <QString>

#include <optional>

#include "plugin_system/installed_plugins_manager.h"

namespace tl {

class PluginInstaller {
public:
    /// The plugin id. Archive and install errors are passed on; the temporary folder goes.
    static QString installFromZip(const QString &userId, const QString &zipPath, const std::optional<QString> &projectPath,
                                  PluginScope scope);

private:
    /// The folder itself when installable, else its first installable sub-folder (not
    /// "__MACOSX"); PluginFormatError "No plugin.json or SKILL.md found in archive".
    static QString _locateRoot(const QString &folder);
    static bool _isInstallable(const QString &folder);
};

}  // namespace tl

#pragma once
// The versioned cache of installed plugins (plugins/cache/<marketplace>/<plugin>/<version>/):
// copying plugin folders into it, marking a version folder that nothing references any more,
// and a plugin's own data folder. File work is synchronous.
#include <QString>

#include <functional>
#include <optional>

#include "plugin_system/schemas.h"

namespace tl {

/// The version folder holding the copy; an existing, non-empty one is shared as it is.
/// Throws PluginInstallError when the source is missing or the copy came out empty.
QString copyPluginToVersionedCache(const QString &sourcePath, const QString &userId, const QString &pluginId,
                                   const QString &version, const PluginMarketplaceEntry &entry,
                                   const std::optional<QString> &marketplaceRoot);

/// Copies the tree. Links to a place inside the source (dangling ones judged by their stored
/// target) become relative links to the copied place; links leading out of the source are
/// left out (logged), and links that cannot be made are skipped.
void copyPluginDirectorySync(const QString &source, const QString &destination);

/// Fills `destination` through `fill` on a staging folder beside it and renames that into
/// place only when `fill` returned, so a half-written version folder never stands under the
/// final name. A present destination is replaced.
void fillFolderAtomically(const QString &destination, const std::function<void(const QString &staging)> &fill);

/// The normalised join; PluginFormatError "Subdirectory path escapes the repository" unless
/// it lies strictly inside `base`, and, when something is already there, unless that is no
/// link and its real location lies inside the real `base` too.
QString validatePathWithinBase(const QString &base, const QString &relative);

/// Writes ".orphaned_at" (milliseconds since the epoch) into the version folder; never fails.
void markPluginVersionOrphaned(const QString &versionFolder);

/// The checkout that holds a marketplace file, or none (a URL marketplace has none).
std::optional<QString> marketplaceRoot(const std::optional<QString> &marketplaceJsonPath);
QString marketplacesCachePath(const QString &userId);

/// Deletes the plugin's data folder; never fails.
void deletePluginDataDir(const QString &userId, const QString &pluginId);
/// Bytes of the regular files in the data folder (links not followed); none when zero.
std::optional<qint64> pluginDataDirSize(const QString &userId, const QString &pluginId);

/// Deletes a folder tree; every error ignored. A link (at the top or below) is removed, never
/// what it points at.
void deleteFolderQuietly(const QString &path);

/// A new folder in the system's temporary folder, named with `prefix` and a random part, that
/// is deleted with everything in it (through deleteFolderQuietly) when this goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const QString &prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const QString &path() const { return _path; }

private:
    QString _path;
};

}  // namespace tl

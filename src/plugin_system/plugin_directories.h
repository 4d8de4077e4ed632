#pragma once
// Where a user's plugin files live, all below FileToolsSandbox::pluginsPath(userId): the two
// stores, the cache of installed plugin versions and each plugin's own data folder. Only
// pluginDataDir touches the disk.
#include <QString>

namespace tl {

QString installedPluginsFilePath(const QString &userId);
/// The older name of the version 2 store, adopted once by the file migration.
QString installedPluginsV2FilePath(const QString &userId);
QString knownMarketplacesFilePath(const QString &userId);
QString pluginCachePath(const QString &userId);

/// plugins root / "cache" / marketplace / name / version, each made a safe folder name.
QString versionedCachePath(const QString &userId, const QString &pluginId, const QString &version);
QString versionedCachePathIn(const QString &pluginsRoot, const QString &pluginId, const QString &version);
/// plugins root / "cache" / name: a plugin folder of the older, unversioned layout.
QString legacyCachePath(const QString &userId, const QString &pluginName);

QString pluginDataDirPath(const QString &userId, const QString &pluginId);
/// pluginDataDirPath after creating it; throws StateError when the folder cannot be made.
QString pluginDataDir(const QString &userId, const QString &pluginId);

}  // namespace tl

#pragma once
// The record of the plugins installed for one user: "installed_plugins.json" in the user's
// plugins root, version 2. Reads convert the older version 1 in memory; the file migration
// adopts an older file name and moves plugin folders of the unversioned cache layout into the
// versioned one. A per-user in-memory copy serves plugin loading.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "plugin_system/plugin_store_file.h"

namespace tl {

using Json = nlohmann::ordered_json;

/// Plugin id → value, in stored order.
template <typename T>
using PluginIdMap = QList<QPair<QString, T>>;

enum class PluginScope { managed, user, project, local };
QString pluginScopeName(PluginScope scope);
std::optional<PluginScope> pluginScopeFromName(const QString &name);

struct PluginInstallationEntry {
    PluginScope scope = PluginScope::user;
    std::optional<QString> projectPath;
    QString installPath;
    std::optional<QString> version;
    std::optional<QString> installedAt;  // UTC, ISO-8601
    std::optional<QString> lastUpdated;  // UTC, ISO-8601
    std::optional<QString> gitCommitSha;
    bool operator==(const PluginInstallationEntry &) const = default;

    /// Throws PluginFormatError ("Unknown plugin scope: …") or PluginTypeError.
    static PluginInstallationEntry fromJson(const Json &object);
    Json toJson() const;
};

struct InstalledPluginsFileV2 {
    PluginIdMap<QList<PluginInstallationEntry>> plugins;
    bool operator==(const InstalledPluginsFileV2 &) const = default;

    /// The installations of an id (empty when it has none).
    QList<PluginInstallationEntry> installationsOf(const QString &pluginId) const;
    static InstalledPluginsFileV2 fromJson(const Json &object);
    Json toJson() const;
};

struct InstalledPlugin {
    QString version;
    QString installedAt;
    std::optional<QString> lastUpdated;
    QString installPath;
    std::optional<QString> gitCommitSha;
    bool operator==(const InstalledPlugin &) const = default;

    static InstalledPlugin fromJson(const Json &object);
    Json toJson() const;
};

struct InstalledPluginsFileV1 {
    PluginIdMap<InstalledPlugin> plugins;
    bool operator==(const InstalledPluginsFileV1 &) const = default;

    static InstalledPluginsFileV1 fromJson(const Json &object);
    Json toJson() const;
};

/// The "version" of a store document: an integer as it stands; missing or of another kind is 1.
qint64 installedPluginsFileVersion(const Json &document);
/// Decodes a store document of either version as version 2 (version 1 converted).
InstalledPluginsFileV2 decodeInstalledPluginsDocument(const QString &userId, const Json &document);

struct InstalledPluginsRead {
    InstalledPluginsFileV2 store;
    PluginStoreFileRead file;
};
/// The store as read now, with whether the file was missing, readable or corrupt.
InstalledPluginsRead readInstalledPlugins(const QString &userId);

/// The store as read from disk now; a missing or unreadable file gives an empty store.
InstalledPluginsFileV2 loadInstalledPlugins(const QString &userId);
/// Replaces the store whole. Throws PluginStoreCorruptError when the present file cannot be
/// decoded (it is then kept untouched), PluginStoreWriteError on a write failure.
void saveInstalledPlugins(const QString &userId, const InstalledPluginsFileV2 &store);

InstalledPluginsFileV2 migrateV1ToV2(const QString &userId, const InstalledPluginsFileV1 &store);

/// Runs once per user per process. Absent when nothing was to do or all went well; otherwise
/// "Plugin file migration failed: " and the error.
std::optional<QString> migratePluginFilesIfNeeded(const QString &userId);
/// Deletes folders of the unversioned cache layout that no installation names. Does nothing
/// while the store cannot be read. Throws when the cache folder cannot be listed.
void cleanupLegacyCache(const QString &userId);

InstalledPluginsFileV2 getInMemoryInstalledPlugins(const QString &userId);
void resetInMemoryInstalledPlugins(const QString &userId);
/// Forgets every user's in-memory copy (sign-out).
void clearInstalledPluginsSnapshot();

/// The cached globs that hide orphaned plugin versions from file search.
std::optional<QStringList> cachedPluginCacheExclusions(const QString &userId);
void setCachedPluginCacheExclusions(const QString &userId, const QStringList &globs);
void clearPluginCacheExclusions(const QString &userId);

/// Tests: forget which users were migrated.
void resetPluginMigrationStateForTesting();

}  // namespace tl

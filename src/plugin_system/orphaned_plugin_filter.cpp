/*
 * Finds plugin version folders that no installation points at, marks them, deletes them in a later
 * sweep, and lists the marked ones as search globs. The sweep first gathers the installed paths
 * and unmarks them, then walks the cache; the glob list uses the same walk. Between sweeps the
 * only state is the marker file, whose modification time is the clock. The globs are cached per
 * user, so a mark set after they were computed does not show until that cache is cleared.
 */
#include "plugin_system/orphaned_plugin_filter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <functional>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_directories.h"

namespace tl {
namespace {

const QString kOrphanMarkerName = QStringLiteral(".orphaned_at");

// Paths are compared as strings, so both sides must go through here: "a/b/../c" and "a/c" become
// equal. Links are not resolved.
QString orphanNormalisedPath(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

/// Sub-folders (links followed), files left out.
QStringList orphanSubfolders(const QString &folder) {
    QStringList out;
    const QDir dir(folder);
    // The full list is taken before the caller visits anything, so deleting folders during the
    // walk does not disturb it. Sorting by name keeps the order of the globs stable.
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        out.append(dir.filePath(name));
    return out;
}

/// Calls `visit` with each version folder (cache/<marketplace>/<plugin>/<version>), and
/// `afterFolder` with each plugin folder once its versions are done and with each marketplace
/// folder once its plugins are done.
void forEachOrphanCandidate(const QString &cacheRoot, const std::function<void(const QString &)> &visit,
                            const std::function<void(const QString &)> &afterFolder = {}) {
    for (const QString &marketplace : orphanSubfolders(cacheRoot)) {
        for (const QString &plugin : orphanSubfolders(marketplace)) {
            // Versions come before their plugin and plugins before their marketplace, so deleting
            // the last version can clear both parents in the same sweep.
            for (const QString &version : orphanSubfolders(plugin)) visit(version);
            if (afterFolder) afterFolder(plugin);
        }
        if (afterFolder) afterFolder(marketplace);
    }
}

void _removeOrphanedAtMarker(const QString &versionFolder) {
    QFile::remove(versionFolder + u'/' + kOrphanMarkerName);
}

void _removeIfEmpty(const QString &folder) {
    const QDir dir(folder);
    if (!dir.exists()) return;
    // Hidden and system files count as content, so a folder holding only a dot file stays.
    if (!dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) return;
    QDir().rmdir(folder);
}

void _processOrphanedPluginVersion(const QString &versionFolder, qint64 nowMs) {
    const QFileInfo marker(versionFolder + u'/' + kOrphanMarkerName);
    // A folder first seen unused is only marked, so it gets the whole grace period before a later
    // sweep may delete it.
    if (!marker.exists()) {
        markPluginVersionOrphaned(versionFolder);
        return;
    }
    const qint64 markedAt = marker.lastModified().toMSecsSinceEpoch();
    // Exactly seven days still keeps the folder: marked at 1000, it stays at 604801000 and goes
    // from 604801001 on. A marker dated in the future gives a negative age and keeps it too.
    if (nowMs - markedAt <= kOrphanGracePeriodMs) return;
    deleteFolderQuietly(versionFolder);
}

}  // namespace

void cleanupOrphanedPluginVersionsInBackground(const QString &userId) {
    try {
        // A store that cannot be read names no installation: sweeping then would mark (and a
        // week later delete) every installed version.
        const InstalledPluginsRead read = readInstalledPlugins(userId);
        if (read.file.state == PluginStoreFileState::corrupt) return;
        QSet<QString> referenced;
        for (const auto &[id, installations] : read.store.plugins)
            for (const PluginInstallationEntry &e : installations)
                if (!e.installPath.isEmpty()) referenced.insert(orphanNormalisedPath(e.installPath));
        // One time is taken for the whole sweep, so all folders are measured against the same
        // moment.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A folder an installation points at again is live: its mark goes.
        for (const QString &path : referenced) _removeOrphanedAtMarker(path);
        const QString cacheRoot = pluginCachePath(userId);
        if (!QFileInfo(cacheRoot).isDir()) return;
        forEachOrphanCandidate(
            cacheRoot,
            [&](const QString &version) {
                if (!referenced.contains(orphanNormalisedPath(version))) _processOrphanedPluginVersion(version, now);
            },
            _removeIfEmpty);
    } catch (...) {
        // A background job: the next sign-in tries again.
    }
}

namespace {

QStringList _compute(const QString &userId) {
    try {
        const QString cacheRoot = pluginCachePath(userId);
        if (!QFileInfo(cacheRoot).isDir()) return {};
        const QDir root(cacheRoot);
        QStringList globs;
        forEachOrphanCandidate(cacheRoot, [&](const QString &version) {
            if (!QFileInfo::exists(version + u'/' + kOrphanMarkerName)) return;
            QString relative = root.relativeFilePath(version);
            relative.replace(u'\\', u'/');
            globs.append(QStringLiteral("**/plugins/cache/") + relative + QStringLiteral("/**"));
        });
        return globs;
    } catch (...) {
        // A failure hides nothing from the searches, and the caller caches this empty list like
        // any other result.
        return {};
    }
}

}  // namespace

QStringList orphanCacheExcludeGlobs(const QString &userId) {
    if (userId.isEmpty()) return {};
    // The optional tells "not computed yet" from "computed and empty", so a user without marked
    // folders does not cause a new walk on each call.
    if (const std::optional<QStringList> cached = cachedPluginCacheExclusions(userId)) return *cached;
    const QStringList globs = _compute(userId);
    setCachedPluginCacheExclusions(userId, globs);
    return globs;
}

}  // namespace tl

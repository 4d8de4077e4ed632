/*
 * Reads, writes and migrates the per-user record of installed plugins. Decoding yields the version
 * 2 form whichever version is on disk, and a save writes version 2 after the present file has
 * passed the same decoder. migratePluginFilesIfNeeded brings files and cache folders up to date
 * and then lets cleanupLegacyCache remove what the saved store no longer names. The in-memory copy
 * is filled on first request and not refreshed by a save or a migration, so whoever changes the
 * store must reset it.
 */
#include "plugin_system/installed_plugins_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_json_read.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/json.h"
#include "utils/log.h"

namespace tl {
namespace {

namespace pj = plugin_json;

QHash<QString, InstalledPluginsFileV2> &inMemoryInstalledPlugins() {
    static QHash<QString, InstalledPluginsFileV2> map;
    return map;
}
// Users whose migration was attempted in this process, including those for whom it failed.
QSet<QString> &pluginMigrationDone() {
    static QSet<QString> done;
    return done;
}
QHash<QString, QStringList> &pluginCacheExclusions() {
    static QHash<QString, QStringList> map;
    return map;
}

// Works on the text of the path: "/c/a/../b/" becomes "/c/b", while links are not resolved. Paths
// must go through here before they are compared or put in a set, or two spellings of one folder
// would differ.
QString normalizedInstallPath(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Returns a reference into the document, which must outlive it; the static empty object serves
// documents without plugins.
const Json &pluginsObjectOf(const Json &document) {
    static const Json empty = Json::object();
    const Json *plugins = pj::present(document, "plugins");
    if (!plugins) return empty;
    pj::requireObject(*plugins, "plugins");
    return *plugins;
}

// The decoded value is dropped: only whether decoding throws matters to the check.
void decodeInstalledStoreForCheck(const QString &userId, const Json &doc) { decodeInstalledPluginsDocument(userId, doc); }

}  // namespace

// These names are what the store file holds, so changing one makes existing entries unreadable.
QString pluginScopeName(PluginScope scope) {
    switch (scope) {
    case PluginScope::managed: return QStringLiteral("managed");
    case PluginScope::user: return QStringLiteral("user");
    case PluginScope::project: return QStringLiteral("project");
    case PluginScope::local: return QStringLiteral("local");
    }
    return QStringLiteral("user");
}

// Searches through pluginScopeName, so the two directions cannot drift apart. Case counts: "User"
// is not a scope.
std::optional<PluginScope> pluginScopeFromName(const QString &name) {
    for (PluginScope s : {PluginScope::managed, PluginScope::user, PluginScope::project, PluginScope::local})
        if (pluginScopeName(s) == name) return s;
    return std::nullopt;
}

PluginInstallationEntry PluginInstallationEntry::fromJson(const Json &object) {
    pj::requireObject(object, "installation");
    PluginInstallationEntry e;
    const Json *scope = pj::present(object, "scope");
    // The text is also meant for the error message: a missing scope reads "null" and a number 3
    // reads "3".
    const QString scopeText = !scope ? QStringLiteral("null")
                              : scope->is_string() ? fromStd(scope->get<std::string>())
                                                   : fromStd(scope->dump());
    const auto parsed = pluginScopeFromName(scopeText);
    // The order of the tests matters: without a scope the text "null" matches no name, so the
    // condition is settled before the null pointer would be dereferenced.
    if (!parsed || !scope->is_string()) throw PluginFormatError(QStringLiteral("Unknown plugin scope: ") + scopeText);
    e.scope = *parsed;
    e.projectPath = pj::optString(object, "projectPath");
    e.installPath = pj::requiredString(object, "installPath");
    e.version = pj::optString(object, "version");
    e.installedAt = pj::optString(object, "installedAt");
    e.lastUpdated = pj::optString(object, "lastUpdated");
    e.gitCommitSha = pj::optString(object, "gitCommitSha");
    return e;
}

// The JSON type keeps insertion order, so the order of these statements is the order of the keys
// in the file.
Json PluginInstallationEntry::toJson() const {
    Json j = Json::object();
    j["scope"] = toStd(pluginScopeName(scope));
    pj::putOpt(j, "projectPath", projectPath);
    j["installPath"] = toStd(installPath);
    pj::putOpt(j, "version", version);
    pj::putOpt(j, "installedAt", installedAt);
    pj::putOpt(j, "lastUpdated", lastUpdated);
    pj::putOpt(j, "gitCommitSha", gitCommitSha);
    return j;
}

QList<PluginInstallationEntry> InstalledPluginsFileV2::installationsOf(const QString &pluginId) const {
    for (const auto &[id, list] : plugins)
        if (id == pluginId) return list;
    return {};
}

// One bad installation throws out of the whole decode, so a caller gets either every entry or
// none. File order is kept.
InstalledPluginsFileV2 InstalledPluginsFileV2::fromJson(const Json &object) {
    InstalledPluginsFileV2 store;
    for (const auto &[id, value] : pluginsObjectOf(object).items()) {
        if (!value.is_array()) pj::typeFailure("plugins", "an array of installations");
        QList<PluginInstallationEntry> list;
        for (const Json &e : value) list.append(PluginInstallationEntry::fromJson(e));
        store.plugins.append({fromStd(id), list});
    }
    return store;
}

Json InstalledPluginsFileV2::toJson() const {
    Json plugins_ = Json::object();
    for (const auto &[id, list] : plugins) {
        Json arr = Json::array();
        for (const auto &e : list) arr.push_back(e.toJson());
        // Ids become object keys: if the list held the same id twice, the later entry would
        // replace the earlier one.
        plugins_[toStd(id)] = std::move(arr);
    }
    Json j = Json::object();
    j["version"] = 2;
    j["plugins"] = std::move(plugins_);
    return j;
}

// Stricter than a version 2 installation: version and installedAt must be there, since the
// conversion builds the install path from the version.
InstalledPlugin InstalledPlugin::fromJson(const Json &object) {
    pj::requireObject(object, "plugin");
    InstalledPlugin p;
    p.version = pj::requiredString(object, "version");
    p.installedAt = pj::requiredString(object, "installedAt");
    p.lastUpdated = pj::optString(object, "lastUpdated");
    p.installPath = pj::requiredString(object, "installPath");
    p.gitCommitSha = pj::optString(object, "gitCommitSha");
    return p;
}

Json InstalledPlugin::toJson() const {
    Json j = Json::object();
    j["version"] = toStd(version);
    j["installedAt"] = toStd(installedAt);
    pj::putOpt(j, "lastUpdated", lastUpdated);
    j["installPath"] = toStd(installPath);
    pj::putOpt(j, "gitCommitSha", gitCommitSha);
    return j;
}

InstalledPluginsFileV1 InstalledPluginsFileV1::fromJson(const Json &object) {
    InstalledPluginsFileV1 store;
    for (const auto &[id, value] : pluginsObjectOf(object).items())
        store.plugins.append({fromStd(id), InstalledPlugin::fromJson(value)});
    return store;
}

Json InstalledPluginsFileV1::toJson() const {
    Json plugins_ = Json::object();
    for (const auto &[id, p] : plugins) plugins_[toStd(id)] = p.toJson();
    Json j = Json::object();
    j["version"] = 1;
    j["plugins"] = std::move(plugins_);
    return j;
}

// Only a JSON integer counts: 2 gives 2, while "2" as a string and 2.0 both give 1.
qint64 installedPluginsFileVersion(const Json &document) {
    const auto it = document.find("version");
    if (it != document.end() && it->is_number_integer()) return it->get<qint64>();
    return 1;
}

InstalledPluginsFileV2 decodeInstalledPluginsDocument(const QString &userId, const Json &document) {
    pj::requireObject(document, "installed plugins");
    // Any number other than 2 takes the version 1 route, so a document marked 3 has to fit the
    // version 1 shape or decoding throws.
    if (installedPluginsFileVersion(document) == 2) return InstalledPluginsFileV2::fromJson(document);
    return migrateV1ToV2(userId, InstalledPluginsFileV1::fromJson(document));
}

InstalledPluginsRead readInstalledPlugins(const QString &userId) {
    InstalledPluginsRead out;
    out.file = readPluginStoreFile(installedPluginsFilePath(userId),
                                   [&](const Json &doc) { out.store = decodeInstalledPluginsDocument(userId, doc); });
    // Keeps the pair consistent: a store with content comes only with the state "readable".
    if (out.file.state != PluginStoreFileState::readable) out.store = {};
    return out;
}

// Missing and corrupt look the same here; a caller that must tell them apart uses
// readInstalledPlugins.
InstalledPluginsFileV2 loadInstalledPlugins(const QString &userId) { return readInstalledPlugins(userId).store; }

void saveInstalledPlugins(const QString &userId, const InstalledPluginsFileV2 &store) {
    writePluginStoreFile(installedPluginsFilePath(userId), store.toJson(),
                         [&](const Json &doc) { decodeInstalledStoreForCheck(userId, doc); });
}

// Touches no files. The recorded install path is ignored in favour of the versioned path computed
// from id and version, unlike the file migration, which records where each folder really ended up.
InstalledPluginsFileV2 migrateV1ToV2(const QString &userId, const InstalledPluginsFileV1 &store) {
    InstalledPluginsFileV2 out;
    for (const auto &[id, p] : store.plugins) {
        PluginInstallationEntry e;
        e.scope = PluginScope::user;
        e.installPath = versionedCachePath(userId, id, p.version);
        e.version = p.version;
        e.installedAt = p.installedAt;
        e.lastUpdated = p.lastUpdated;
        e.gitCommitSha = p.gitCommitSha;
        out.plugins.append({id, {e}});
    }
    return out;
}

std::optional<QString> migratePluginFilesIfNeeded(const QString &userId) {
    if (pluginMigrationDone().contains(userId)) return std::nullopt;
    // Marked before the work starts, so a failed attempt is not repeated until the process
    // restarts. The exceptions caught below come back as text.
    pluginMigrationDone().insert(userId);
    try {
        const QString storePath = installedPluginsFilePath(userId);
        const QString v2Path = installedPluginsV2FilePath(userId);
        if (QFileInfo::exists(v2Path)) {
            // Adopting the older file replaces the current store; an unreadable current store
            // is copied aside first so that nothing in it is lost.
            const PluginStoreFileRead current = readInstalledPlugins(userId).file;
            if (current.state == PluginStoreFileState::corrupt) {
                const std::optional<QByteArray> bytes = readFileBytes(storePath);
                if (!bytes || !writeFileAtomic(pluginStoreBackupPath(storePath), *bytes))
                    throw StateError(QStringLiteral("cannot keep a copy of ") + storePath);
            }
            // QFile::rename does not overwrite, so the name must be freed first. Should the rename
            // then fail, the data is still in the older file and the next process tries again.
            if (QFileInfo::exists(storePath) && !QFile::remove(storePath))
                throw StateError(QStringLiteral("cannot replace ") + storePath);
            if (!QFile::rename(v2Path, storePath))
                throw StateError(QStringLiteral("cannot rename ") + v2Path + QStringLiteral(" to ") + storePath);
            cleanupLegacyCache(userId);
            return std::nullopt;
        }
        if (!QFileInfo::exists(storePath)) return std::nullopt;
        // Read raw instead of through readInstalledPlugins, whose converted result would hide both
        // the version number and the recorded folders needed below.
        const std::optional<QByteArray> bytes = readFileBytes(storePath);
        if (!bytes) throw StateError(QStringLiteral("cannot read ") + storePath);
        const std::optional<Json> doc = parseJson(*bytes);
        if (!doc) throw PluginFormatError(QStringLiteral("invalid JSON in ") + storePath);
        pj::requireObject(*doc, "installed plugins");
        if (installedPluginsFileVersion(*doc) != 1) return std::nullopt;
        const InstalledPluginsFileV1 v1 = InstalledPluginsFileV1::fromJson(*doc);
        InstalledPluginsFileV2 v2;
        for (const auto &[id, p] : v1.plugins) {
            const QString target = versionedCachePath(userId, id, p.version);
            QString installPath = target;
            const QString recorded = p.installPath;
            // Only folders of the plugin cache move: a recorded folder elsewhere (a user's own
            // plugin folder) stays where it is and keeps being named by its entry.
            const QString cacheRoot = normalizedInstallPath(pluginCachePath(userId));
            // Strictly below the cache root: an entry naming the root itself must not cause the
            // whole cache to be moved.
            const bool inCache = !recorded.isEmpty() && normalizedInstallPath(recorded) != cacheRoot &&
                                 FsPaths::isWithin(cacheRoot, normalizedInstallPath(recorded));
            if (!recorded.isEmpty() && !inCache) installPath = recorded;
            // Moves only an existing folder to a free place. If the folder is gone or the target
            // already exists, the entry simply names the target; that makes a second run after a
            // failed save work, as folders moved the first time are found there.
            if (inCache && normalizedInstallPath(recorded) != normalizedInstallPath(target) &&
                QFileInfo(recorded).isDir() && !QFileInfo::exists(target)) {
                // The parent folders come first because a rename does not create them.
                const bool moved = QDir().mkpath(QFileInfo(target).absolutePath()) && QDir().rename(recorded, target);
                if (!moved) {
                    logLine(QStringLiteral("[plugins] could not move ") + recorded + QStringLiteral(" to ") + target);
                    // The entry keeps naming the folder where it still lies, which also stops the
                    // clean-up from deleting it.
                    installPath = recorded;
                }
            }
            PluginInstallationEntry e;
            e.scope = PluginScope::user;
            e.installPath = installPath;
            e.version = p.version;
            e.installedAt = p.installedAt;
            e.lastUpdated = p.lastUpdated;
            e.gitCommitSha = p.gitCommitSha;
            v2.plugins.append({id, {e}});
        }
        // Must precede the clean-up, which reads the store from disk. With the version 1 file
        // still there, the conversion would name only versioned paths, and a folder that could not
        // be moved would look unused.
        saveInstalledPlugins(userId, v2);
        cleanupLegacyCache(userId);
        return std::nullopt;
    } catch (const std::exception &e) {
        return QStringLiteral("Plugin file migration failed: ") + QString::fromUtf8(e.what());
    }
}

// A missing store counts as one without installations, so every folder of the old layout is then
// unreferenced; only a corrupt store stops the clean-up.
void cleanupLegacyCache(const QString &userId) {
    const InstalledPluginsRead read = readInstalledPlugins(userId);
    if (read.file.state == PluginStoreFileState::corrupt) {
        // An unreadable store says nothing about which folders are still in use.
        logLine(QStringLiteral("[plugins] skipping cache clean-up: the installed plugins store cannot be read (") +
                read.file.error + u')');
        return;
    }
    QSet<QString> referenced;
    for (const auto &[id, list] : read.store.plugins)
        for (const auto &e : list) referenced.insert(normalizedInstallPath(e.installPath));

    const QString cache = pluginCachePath(userId);
    const QFileInfo cacheInfo(cache);
    if (!cacheInfo.isDir()) return;
    if (!cacheInfo.isReadable()) throw StateError(QStringLiteral("cannot list ") + cache);
    const QFileInfoList folders = QDir(cache).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &folder : folders) {
        // An unreadable folder would list as empty, be taken for the old layout and could be
        // deleted, so the clean-up stops here instead.
        if (!folder.isReadable()) throw StateError(QStringLiteral("cannot list ") + folder.absoluteFilePath());
        // The layout is judged by depth: with market/tool/1.0 the child "tool" has a sub-folder,
        // so "market" is kept. A folder "tool" whose children hold only files is taken for an
        // unversioned plugin. An old plugin with deeper nesting, such as tool/src/lib, is kept as
        // well.
        bool versionedMarketplace = false;
        for (const QFileInfo &child : QDir(folder.absoluteFilePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (!QDir(child.absoluteFilePath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty()) {
                versionedMarketplace = true;
                break;
            }
        }
        if (versionedMarketplace) continue;
        if (referenced.contains(normalizedInstallPath(folder.absoluteFilePath()))) continue;
        deleteFolderQuietly(folder.absoluteFilePath());  // a link goes, not what it points at
    }
}

// Whatever the first read gives is kept, including the empty store of a missing or corrupt file,
// until one of the two resets below makes the next call read the disk again.
InstalledPluginsFileV2 getInMemoryInstalledPlugins(const QString &userId) {
    auto &map = inMemoryInstalledPlugins();
    const auto it = map.constFind(userId);
    if (it != map.constEnd()) return *it;
    InstalledPluginsFileV2 store = loadInstalledPlugins(userId);
    map.insert(userId, store);
    return store;
}

void resetInMemoryInstalledPlugins(const QString &userId) { inMemoryInstalledPlugins().remove(userId); }
void clearInstalledPluginsSnapshot() { inMemoryInstalledPlugins().clear(); }

// An absent value means nothing was cached; an empty list is a cached answer of its own.
std::optional<QStringList> cachedPluginCacheExclusions(const QString &userId) {
    const auto it = pluginCacheExclusions().constFind(userId);
    if (it == pluginCacheExclusions().constEnd()) return std::nullopt;
    return *it;
}
void setCachedPluginCacheExclusions(const QString &userId, const QStringList &globs) {
    pluginCacheExclusions().insert(userId, globs);
}
void clearPluginCacheExclusions(const QString &userId) { pluginCacheExclusions().remove(userId); }

void resetPluginMigrationStateForTesting() { pluginMigrationDone().clear(); }

}  // namespace tl

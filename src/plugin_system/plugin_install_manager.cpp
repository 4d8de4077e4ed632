/*
 * Copies plugins into versioned cache folders of a user, records each installation, and undoes
 * both on uninstall. A local folder is copied directly; a remote source is first fetched into a
 * scratch folder. Both ways then fill a staging folder and add the installation record last.
 * Uninstalling runs the other way round: records go first, then cache folders that no remaining
 * record names are marked as orphaned, and the plugin's data is deleted with its last
 * installation.
 */
#include "plugin_system/plugin_install_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_git_installer.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_installation_records.h"
#include "plugin_system/plugin_npm_installer.h"
#include "prompts/skills/frontmatter.h"
#include "utils/atomic_file.h"
#include "utils/json.h"

namespace tl {
namespace {

// Both paths are relative to the plugin folder. Where the two are tried in turn, this one comes
// first.
const QString kManifestInFolder = QStringLiteral(".zazova-plugin/plugin.json");
const QString kRootManifest = QStringLiteral("plugin.json");

// A file that is missing, unreadable, not JSON or refused by fromJson gives the same absent
// result, so callers simply move on to their next candidate.
std::optional<PluginManifest> installReadManifest(const QString &path) {
    if (!QFileInfo(path).isFile()) return std::nullopt;
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes) return std::nullopt;
    const std::optional<Json> doc = parseJson(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    try {
        return PluginManifest::fromJson(*doc);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Unlike a manifest, a skill file that cannot be read is an error: by the time this is called the
// file has been found and is the chosen source of the name.
QString installSkillName(const QString &skillFile, const QString &defaultName) {
    const std::optional<QByteArray> bytes = readFileBytes(skillFile);
    if (!bytes) throw PluginFormatError(QStringLiteral("Cannot read ") + skillFile);
    return parseSkillFile(QString::fromUtf8(*bytes), defaultName).frontmatter.name;
}

// A skill folder's name becomes one folder below skills/: never a path of its own.
void requireSkillFolderName(const QString &name) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(u'\\') ||
        name.contains(QChar(0)))
        throw PluginFormatError(QStringLiteral("Invalid skill name: \"") + name +
                                QStringLiteral("\" (a skill name must be a single folder name)"));
}

bool installFileExists(const QString &folder, const QString &relative) { return QFileInfo::exists(folder + u'/' + relative); }

}  // namespace

bool folderHasPluginManifest(const QString &folder) {
    // Tests presence only. A manifest that does not parse still counts here, although
    // installReadManifest treats it as absent.
    return QFileInfo(folder + u'/' + kManifestInFolder).isFile() || QFileInfo(folder + u'/' + kRootManifest).isFile();
}

bool PluginInstallManager::uninstallPlugin(const QString &userId, const QString &pluginId,
                                           const std::optional<PluginScope> &scope,
                                           const std::optional<QString> &projectPath) {
    const QList<PluginInstallationEntry> installations = loadInstalledPlugins(userId).installationsOf(pluginId);
    // Not installed at all is reported as false; installed, but not at the requested scope and
    // project, throws further down.
    if (installations.isEmpty()) return false;
    if (!scope) {
        QSet<QString> paths;
        // Collected before the records are removed, because afterwards nothing in them names these
        // folders any more.
        for (const auto &e : installations) paths.insert(e.installPath);
        removeInstalledPlugin(userId, pluginId);
        _orphanUnreferenced(userId, paths);
        deletePluginDataDir(userId, pluginId);
        return true;
    }
    const PluginInstallationEntry *target = nullptr;
    for (const auto &e : installations) {
        // Both parts must match exactly: a record with a project path is not found by a call
        // without one.
        if (e.scope == *scope && e.projectPath == projectPath) {
            target = &e;
            break;
        }
    }
    if (!target)
        throw PluginInstallError(QStringLiteral("Plugin ") + pluginId + QStringLiteral(" is not installed at scope ") +
                                 pluginScopeName(*scope) + (projectPath ? QStringLiteral(" for ") + *projectPath : QString()));
    const QString targetPath = target->installPath;
    removePluginInstallation(userId, pluginId, *scope, projectPath);
    // Still installed elsewhere: its cache folders and its data stay.
    if (installations.size() != 1) return true;
    // The count was taken before the removal, so one means that the record just removed was the
    // last.
    _orphanUnreferenced(userId, {targetPath});
    deletePluginDataDir(userId, pluginId);
    return true;
}

// Must run after the records were changed, since it loads them afresh: a record still in place
// would keep its own folder referenced. The records of all the user's plugins are searched, not
// only those of the one being uninstalled.
void PluginInstallManager::_orphanUnreferenced(const QString &userId, const QSet<QString> &installPaths) {
    if (installPaths.isEmpty()) return;
    QSet<QString> referenced;
    for (const auto &[id, list] : loadInstalledPlugins(userId).plugins)
        for (const auto &e : list) referenced.insert(e.installPath);
    for (const QString &path : installPaths)
        if (!path.isEmpty() && !referenced.contains(path)) markPluginVersionOrphaned(path);
}

bool PluginInstallManager::isPluginInstalledForProject(const QString &userId, const QString &pluginId,
                                                       const std::optional<QString> &projectFolder,
                                                       const QList<QPair<QString, bool>> &enabled) {
    const QList<PluginInstallationEntry> installations = loadInstalledPlugins(userId).installationsOf(pluginId);
    if (installations.isEmpty()) return false;
    bool named = false;
    // Only the id is compared, not the flag beside it: an entry with the value false still counts
    // as named.
    for (const auto &[id, value] : enabled) named = named || id == pluginId;
    if (!named) return false;
    for (const auto &e : installations) {
        // User and managed installations apply to every project. Other scopes need a recorded
        // project path equal, as text, to the given folder, so they never match when no folder is
        // given.
        if (e.scope == PluginScope::user || e.scope == PluginScope::managed) return true;
        if (e.projectPath && projectFolder && *e.projectPath == *projectFolder) return true;
    }
    return false;
}

// The overrides stand in for what the folder says about itself. Without them, a folder whose
// manifest gives the name "notes" and no version is installed as "notes@local" with the version
// "unknown".
QString PluginInstallManager::installPluginFromDirectory(const QString &userId, const QString &source,
                                                         const DirectoryInstallOptions &options) {
    if (!QFileInfo(source).isDir()) throw PluginFormatError(QStringLiteral("Source directory not found: ") + source);
    const QString name = options.manifestOverride ? options.manifestOverride->name : _resolveName(source);
    const QString version = options.versionOverride ? *options.versionOverride : _resolveVersion(source);
    const QString pluginId = options.pluginIdOverride ? *options.pluginIdOverride : name + QStringLiteral("@local");
    const QString destination = versionedCachePath(userId, pluginId, version);
    const bool hasManifest = folderHasPluginManifest(source);
    // Creates only the parent; the destination itself is left to fillFolderAtomically.
    QDir().mkpath(QFileInfo(destination).absolutePath());
    fillFolderAtomically(destination, [&](const QString &staging) {
        // The source's own manifest wins over an override, which then supplies only the name. The
        // override is written as a file just when the source has no manifest; with neither, the
        // folder is treated as a bare skill.
        if (!hasManifest) {
            if (!options.manifestOverride) {
                _installBareSkill(source, staging, name);
            } else {
                copyPluginDirectorySync(source, staging);
                writeManifest(staging, *options.manifestOverride);
            }
            return;
        }
        copyPluginDirectorySync(source, staging);
        const QString root = staging + u'/' + kRootManifest;
        const QString inFolder = staging + u'/' + kManifestInFolder;
        // A manifest at the root is moved to its place inside the folder. When both exist, the
        // root file is copied along unchanged.
        if (QFileInfo(root).isFile() && !QFileInfo::exists(inFolder)) {
            // QFile::copy does not create missing folders, so the target's folder has to exist
            // first.
            QDir().mkpath(QFileInfo(inFolder).absolutePath());
            if (!QFile::copy(root, inFolder) || !QFile::remove(root))
                throw PluginInstallError(QStringLiteral("Cannot move plugin.json into ") + inFolder);
        }
    });
    // Recorded only after the folder is filled, so an exception out of the filling leaves no
    // record that points to a missing copy.
    addPluginInstallation(userId, pluginId, options.scope, destination, options.projectPath, version);
    return pluginId;
}

// Accepts two layouts. A folder with SKILL.md at its top becomes skills/<name> of a new plugin; a
// folder that already has skills/ becomes the plugin root as it is. Either way the generated
// manifest goes to the plugin root.
void PluginInstallManager::_installBareSkill(const QString &source, const QString &destination, const QString &name) {
    QString target;
    if (installFileExists(source, QStringLiteral("SKILL.md"))) {
        // Needed only in this branch, where the name, which may come from the skill file's text,
        // becomes part of a path.
        requireSkillFolderName(name);
        target = destination + QStringLiteral("/skills/") + name;
    } else if (QFileInfo(source + QStringLiteral("/skills")).isDir()) {
        target = destination;
    } else {
        throw PluginFormatError(QStringLiteral("No SKILL.md found"));
    }
    copyPluginDirectorySync(source, target);
    PluginManifest manifest;
    manifest.name = name;
    manifest.version = QStringLiteral("1.0.0");
    writeManifest(destination, manifest);
}

void PluginInstallManager::writeManifest(const QString &destination, const PluginManifest &manifest) {
    const QString path = destination + u'/' + kManifestInFolder;
    QString error;
    // A failed write throws, so an install that calls this while filling its staging folder ends
    // before it is recorded.
    if (!writeFileAtomic(path, jsonBytes(manifest.toJson()), &error))
        throw PluginInstallError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + error);
}

QString PluginInstallManager::_resolveName(const QString &source) {
    for (const QString &candidate : {kManifestInFolder, kRootManifest})
        if (const auto manifest = installReadManifest(source + u'/' + candidate)) return manifest->name;
    if (QFileInfo(source + QStringLiteral("/SKILL.md")).isFile())
        return installSkillName(source + QStringLiteral("/SKILL.md"), QFileInfo(source).fileName());
    const QString skills = source + QStringLiteral("/skills");
    if (QFileInfo(skills).isDir()) {
        // Sorted by name so that the choice does not depend on the order the file system lists
        // folders in. With "alpha" lacking a SKILL.md and "beta" having one, beta names the
        // plugin.
        for (const QFileInfo &sub : QDir(skills).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            const QString file = sub.absoluteFilePath() + QStringLiteral("/SKILL.md");
            if (QFileInfo(file).isFile()) return installSkillName(file, sub.fileName());
        }
    }
    throw PluginFormatError(QStringLiteral("No plugin.json or SKILL.md found — not a plugin or skill"));
}

QString PluginInstallManager::_resolveVersion(const QString &source) {
    for (const QString &candidate : {kManifestInFolder, kRootManifest}) {
        const auto manifest = installReadManifest(source + u'/' + candidate);
        // A manifest without a version does not end the search, so the version may come from the
        // root file even when the name came from the other one.
        if (manifest && manifest->version) return *manifest->version;
    }
    return QStringLiteral("unknown");
}

// The parameters are taken by value because the coroutine suspends while fetching: references to
// the caller's objects could dangle by then. The pointers taken from the source variant below stay
// valid for the same reason, as it lives in the coroutine's frame.
QCoro::Task<QString> PluginInstallManager::installPluginFromSource(QString userId, PluginSource source,
                                                                   QString marketplaceName, PluginManifest manifest) {
    // Has to outlive the copy into the cache below, which reads from this folder.
    const ScratchFolder temp(QStringLiteral("plugin_install_"));
    const QString folder = temp.path();
    // Set only for a sub-folder source; the other kinds are recorded without a commit.
    std::optional<QString> gitCommitSha;
    if (const auto *subdir = std::get_if<GitSubdirPluginSource>(&source)) {
        auto fetching = installFromGitSubdir(subdir->url, folder, subdir->path, subdir->ref, subdir->sha);
        gitCommitSha = co_await fetching;
    } else if (const auto *github = std::get_if<GithubPluginSource>(&source)) {
        auto fetching = installFromGitHub(github->repo, folder, github->ref, github->sha);
        co_await fetching;
    } else if (const auto *url = std::get_if<UrlPluginSource>(&source)) {
        auto fetching = installFromGit(url->url, folder, url->ref, url->sha);
        co_await fetching;
    } else if (const auto *npm = std::get_if<NpmPluginSource>(&source)) {
        auto fetching = installFromNpm(npm->package, folder, userId, npm->registry, npm->version);
        co_await fetching;
    } else if (std::holds_alternative<PipPluginSource>(source)) {
        throw PluginFormatError(QStringLiteral("Python package plugins are not yet supported"));
    } else {
        throw PluginFormatError(QStringLiteral("Local source must use installPluginFromDirectory"));
    }
    // The version in the given manifest has precedence, and an empty one counts as missing. With
    // "" there and "2.1.0" in the fetched plugin.json the result is "2.1.0"; with neither it is
    // "unknown".
    const QString version =
        manifest.version && !manifest.version->isEmpty() ? *manifest.version : _resolveVersion(folder);
    // The id is built from the given manifest, not from the name in the fetched files, so a
    // different name there does not change it.
    const QString pluginId = manifest.name + u'@' + marketplaceName;
    const QString destination = versionedCachePath(userId, pluginId, version);
    QDir().mkpath(QFileInfo(destination).absolutePath());
    fillFolderAtomically(destination, [&](const QString &staging) {
        copyPluginDirectorySync(folder, staging);
        // Written into the copy, where no link leads out any more: a fetched ".zazova-plugin"
        // that is a link to another place never receives it.
        if (!folderHasPluginManifest(staging)) writeManifest(staging, manifest);
    });
    addPluginInstallation(userId, pluginId, PluginScope::user, destination, std::nullopt, version, gitCommitSha);
    co_return pluginId;
}

}  // namespace tl

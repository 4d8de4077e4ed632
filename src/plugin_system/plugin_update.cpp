/*
 * Moves one installation of a marketplace plugin to the version its catalogue now offers. The
 * outer function refreshes the marketplace and turns a failed result into an exception; the middle
 * one resolves the identifier to a catalogue entry and an installation record; the inner one
 * obtains the source, computes the version, copies it into the cache and repoints the record. The
 * record on disk changes only after the new folder is complete, and the old folder is judged only
 * after the record has changed. That order must be kept.
 */
#include "plugin_system/plugin_update.h"

#include <QDir>
#include <QFileInfo>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_fetch.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_git_installer.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_install_manager.h"
#include "plugin_system/plugin_installation_records.h"
#include "plugin_system/plugin_manifest_loader.h"
#include "plugin_system/plugin_npm_installer.h"
#include "plugin_system/plugin_versioning.h"

namespace tl {
namespace {

PluginUpdateResult updateFailure(QString message) { return PluginUpdateResult{false, std::move(message), std::nullopt}; }

QString quotedPluginName(const QString &name) { return u'"' + name + u'"'; }

// With a project path of "/work/app" the scope's name is followed by " (/work/app)"; without one
// the name stands alone.
QString updateScopeSuffix(PluginScope scope, const std::optional<QString> &projectPath) {
    QString text = pluginScopeName(scope);
    if (projectPath) text += QStringLiteral(" (") + *projectPath + u')';
    return text;
}

// Callers dereference the marketplace only after this returned true, so it must stay false for an
// identifier without one.
bool isMarketplacePluginId(const ParsedPluginIdentifier &parsed) {
    return parsed.marketplace && *parsed.marketplace != u"local";
}

// Makes two spellings of a path comparable: "/a/b/../c/" and "/a/c" give the same text. This works
// on the text alone, so symbolic links are not resolved and the folder need not exist.
QString updateCleanPath(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

/// The folder's ".zazova-plugin/plugin.json", or none when it is missing or cannot be read.
std::optional<PluginManifest> _readManifest(const QString &folder, const QString &pluginName, const QString &pluginId) {
    const QString path = pluginManifestPath(folder);
    if (!QFileInfo(path).isFile()) return std::nullopt;
    // A manifest that fails to load is treated like a missing one, so the version is then computed
    // without it and the update goes on.
    try {
        return loadPluginManifest(path, pluginName, pluginId);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

/// Fetches a non-local source into `folder`; the commit of a git sub-folder source, else none.
QCoro::Task<std::optional<QString>> _cachePluginSource(PluginSource source, QString folder, QString userId) {
    if (const auto *subdir = std::get_if<GitSubdirPluginSource>(&source)) {
        auto fetching = installFromGitSubdir(subdir->url, folder, subdir->path, subdir->ref, subdir->sha);
        co_return co_await fetching;
    }
    if (const auto *github = std::get_if<GithubPluginSource>(&source)) {
        auto fetching = installFromGitHub(github->repo, folder, github->ref, github->sha);
        co_await fetching;
        co_return std::nullopt;
    }
    if (const auto *url = std::get_if<UrlPluginSource>(&source)) {
        auto fetching = installFromGit(url->url, folder, url->ref, url->sha);
        co_await fetching;
        co_return std::nullopt;
    }
    if (const auto *npm = std::get_if<NpmPluginSource>(&source)) {
        auto fetching = installFromNpm(npm->package, folder, userId, npm->registry, npm->version);
        co_await fetching;
        co_return std::nullopt;
    }
    if (std::holds_alternative<PipPluginSource>(source))
        throw PluginFormatError(QStringLiteral("Python package plugins are not yet supported"));
    // A local source would end here; _performPluginUpdate takes it from the marketplace checkout
    // instead and calls this only for the other kinds.
    throw PluginFormatError(QStringLiteral("Local source must not go through the download step"));
}

// The arguments are taken by value because the coroutine outlives suspension points, where a
// reference into the caller could dangle. The installation is thus a snapshot from before the
// update, and its old version and path stay available after the record on disk has been rewritten.
QCoro::Task<PluginUpdateResult> _performPluginUpdate(PluginMarketplaceEntry entry, PluginInstallationEntry installation,
                                                     std::optional<QString> installLocation, QString pluginId,
                                                     QString pluginName, std::optional<QString> projectPath,
                                                     PluginScope scope, QString userId) {
    const std::optional<QString> oldVersion = installation.version;
    QString fetched;
    std::optional<QString> root;
    std::optional<QString> sha;
    QString newVersion;
    // Removed (with everything in it) when this update ends, however it ends.
    std::optional<ScratchFolder> scratch;
    if (const auto *local = std::get_if<LocalPluginSource>(&entry.source)) {
        // Local paths are relative to the marketplace's checkout, so without a root there is
        // nothing to resolve them against and the update ends as a failed result, before anything
        // is written.
        root = marketplaceRoot(installLocation);
        if (!root)
            co_return updateFailure(QStringLiteral("Cannot update local plugin ") + quotedPluginName(pluginName) +
                                    QStringLiteral(" without a local marketplace checkout (url-sourced marketplaces have "
                                                   "no files)"));
        fetched = localPluginSourceFolder(*root, local->path);
        if (!QFileInfo::exists(fetched)) co_return updateFailure(QStringLiteral("Plugin source not found at ") + fetched);
        const std::optional<PluginManifest> manifest = _readManifest(fetched, pluginName, pluginId);
        auto versioning = calculatePluginVersion(entry.source, fetched, manifest, entry.version);
        newVersion = co_await versioning;
    } else {
        // The scratch folder is held outside this branch because the copy into the cache further
        // down still reads from it; declared in here, it would be gone by then.
        scratch.emplace(QStringLiteral("plugin_update_"));
        fetched = scratch->path();
        auto fetching = _cachePluginSource(entry.source, fetched, userId);
        sha = co_await fetching;
        const std::optional<PluginManifest> manifest = _readManifest(fetched, pluginName, pluginId);
        // The commit is passed on as well; it is present only for a git sub-folder source.
        auto versioning = calculatePluginVersion(entry.source, fetched, manifest, entry.version, sha);
        newVersion = co_await versioning;
    }

    // Either match ends the update before any file is copied or record changed. With "1.2.0"
    // recorded and "1.2.0" computed the first test holds. When no version is recorded only the
    // path can tell, and that test also keeps the copy from targeting the folder the installation
    // already uses.
    const QString target = versionedCachePath(userId, pluginId, newVersion);
    if ((oldVersion && newVersion == *oldVersion) || updateCleanPath(installation.installPath) == updateCleanPath(target))
        co_return PluginUpdateResult{true,
                                     pluginName + QStringLiteral(" is already at the latest version (") + newVersion +
                                         QStringLiteral(")."),
                                     true};

    // A local folder was confined to the checkout above; the copy checks it once more, except
    // for a plugin that is the checkout itself ("./"), which that check would refuse.
    const bool pluginIsCheckout = root && updateCleanPath(fetched) == updateCleanPath(*root);
    // For a downloaded source the root is absent, so no confinement folder is passed either.
    const QString newPath = copyPluginToVersionedCache(fetched, userId, pluginId, newVersion, entry,
                                                       pluginIsCheckout ? std::nullopt : root);
    // A source without a manifest gets the catalogue's, as installing it did, so that the new
    // version keeps the components the catalogue declares.
    if (!folderHasPluginManifest(newPath)) PluginInstallManager::writeManifest(newPath, entryToManifest(entry));
    // If the copy or the manifest above throws, this is not reached and the installation still
    // points to its old folder.
    updateInstallationPathOnDisk(userId, pluginId, scope, projectPath, newPath, newVersion, sha);

    const QString oldPath = installation.installPath;
    if (!oldPath.isEmpty() && updateCleanPath(oldPath) != updateCleanPath(newPath)) {
        bool stillUsed = false;
        // The records are loaded again so that this installation already counts with its new path.
        // Other plugins and scopes are searched too: when a user and a project installation share
        // the 1.0.0 folder, updating the user one leaves the folder unmarked because the project
        // still needs it.
        for (const auto &[id, installations] : loadInstalledPlugins(userId).plugins)
            for (const PluginInstallationEntry &e : installations)
                stillUsed = stillUsed || updateCleanPath(e.installPath) == updateCleanPath(oldPath);
        if (!stillUsed) markPluginVersionOrphaned(oldPath);
    }
    co_return PluginUpdateResult{true,
                                 QStringLiteral("Plugin ") + quotedPluginName(pluginName) + QStringLiteral(" updated from ") +
                                     oldVersion.value_or(QStringLiteral("unknown")) + QStringLiteral(" to ") + newVersion +
                                     QStringLiteral(" for scope ") + updateScopeSuffix(scope, projectPath) +
                                     QStringLiteral(". Restart to apply changes."),
                                 std::nullopt};
}

}  // namespace

// Looks up the catalogue entry first and the installation second, and answers each miss with its
// own message. An exception from the marketplace lookup also becomes a result, while those from
// loading the records or from the update itself reach the caller.
QCoro::Task<PluginUpdateResult> updatePluginOp(QString userId, QString pluginId, PluginScope scope,
                                               std::optional<QString> projectPath) {
    const ParsedPluginIdentifier parsed = parsePluginIdentifier(pluginId);
    if (!isMarketplacePluginId(parsed))
        co_return updateFailure(QStringLiteral("Only marketplace-sourced plugins can be updated"));
    const QString name = parsed.name;
    const QString marketplace = *parsed.marketplace;

    std::optional<PluginMarketplace> catalogue;
    QString lookupError;
    try {
        auto fetching = getMarketplace(userId, marketplace);
        catalogue = co_await fetching;
    } catch (const std::exception &e) {
        // The application's own errors carry their text in message(); for other exceptions what()
        // is used.
        const auto *failure = dynamic_cast<const TlError *>(&e);
        lookupError = failure ? failure->message() : QString::fromUtf8(e.what());
    }
    if (!catalogue)
        co_return updateFailure(QStringLiteral("Plugin ") + quotedPluginName(name) + QStringLiteral(" not found: ") + lookupError);

    std::optional<PluginMarketplaceEntry> entry;
    // If a catalogue lists a name twice, the first entry counts.
    for (const PluginMarketplaceEntry &candidate : catalogue->plugins)
        if (candidate.name == name) {
            entry = candidate;
            break;
        }
    if (!entry)
        co_return updateFailure(QStringLiteral("Plugin ") + quotedPluginName(name) +
                                QStringLiteral(" not found in marketplace ") + marketplace);

    // An unknown marketplace is no failure at this point: the location stays empty, which matters
    // only to a local source, and that is refused later.
    const std::optional<KnownMarketplace> known = findKnownMarketplace(loadKnownMarketplaces(userId), marketplace);
    const std::optional<QString> installLocation = known ? std::optional<QString>(known->installLocation) : std::nullopt;

    const QList<PluginInstallationEntry> installations = loadInstalledPlugins(userId).installationsOf(pluginId);
    if (installations.isEmpty())
        co_return updateFailure(QStringLiteral("Plugin ") + quotedPluginName(name) + QStringLiteral(" is not installed"));
    std::optional<PluginInstallationEntry> installation;
    // Scope and project path must both match. An absent path equals only an absent path, and
    // present ones are compared as plain text, so the caller must pass the path as it was
    // recorded.
    for (const PluginInstallationEntry &e : installations)
        if (e.scope == scope && e.projectPath == projectPath) {
            installation = e;
            break;
        }
    if (!installation)
        co_return updateFailure(QStringLiteral("Plugin ") + quotedPluginName(name) +
                                QStringLiteral(" is not installed at scope ") + updateScopeSuffix(scope, projectPath));

    auto updating = _performPluginUpdate(*entry, *installation, installLocation, pluginId, name, projectPath, scope, userId);
    co_return co_await updating;
}

QCoro::Task<PluginUpdateResult> updateInstalledPlugin(QString userId, QString pluginId) {
    const ParsedPluginIdentifier parsed = parsePluginIdentifier(pluginId);
    if (!isMarketplacePluginId(parsed))
        throw PluginFormatError(QStringLiteral("Only marketplace-sourced plugins can be updated"));
    // The refresh has to finish before the catalogue is looked up below; if it throws, no update
    // is attempted.
    auto refreshing = refreshMarketplace(userId, *parsed.marketplace);
    co_await refreshing;
    auto updating = updatePluginOp(userId, pluginId, PluginScope::user, std::nullopt);
    const PluginUpdateResult result = co_await updating;
    // Being up to date already counts as success, so that result is returned and not thrown.
    if (!result.success) throw PluginInstallError(result.message);
    co_return result;
}

}  // namespace tl

/*
 * Copies plugin folders into a per-version cache and does the folder work around it: staged
 * replacement, link handling, path checks, scratch and data folders. copyPluginToVersionedCache
 * settles the source path first, then has fillFolderAtomically run copyPluginDirectorySync on a
 * staging folder that is renamed into place at the end. Copying files, creating folders and
 * checking paths report failure by throwing; deleting and marking stay silent, so deletion can run
 * during cleanup. Links are kept relative, since the tree is moved after it is written.
 */
#include "plugin_system/plugin_cache.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <filesystem>
#include <system_error>

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_path_guard.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/log.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

fs::path cachePathOf(const QString &path) { return fs::path(path.toStdString()); }

void cacheCreateLinkOrSkip(const QString &linkText, const QString &at) {
    std::error_code ec;
    fs::create_symlink(cachePathOf(linkText), cachePathOf(at), ec);  // no rights, exists…: skipped
}

// Compares whole path components: the added slash keeps "/p/tool-old" from counting as part of
// "/p/tool". Both paths must be cleaned and without a trailing slash.
bool cacheIsUnder(const QString &root, const QString &path) { return path == root || path.startsWith(root + u'/'); }

// A link keeps pointing at the same file of the copy, or is left out: a plugin never carries a
// link to a place outside its own folder into the cache.
void cacheCopyLink(const QString &link, const QString &target, const QString &sourceRoot, const QString &destinationRoot) {
    QString pointsAt = QFileInfo(link).canonicalFilePath();
    if (pointsAt.isEmpty()) {
        // Dangling: judged by its stored target, read against the folder that holds it.
        std::error_code ec;
        const fs::path stored = fs::read_symlink(cachePathOf(link), ec);
        if (ec) return;
        // A stored absolute target stays as it is, a relative one is joined to the link's folder.
        // cleanPath then folds any "..", which the prefix test below could not see through.
        pointsAt = QDir::cleanPath(QDir(QFileInfo(link).absolutePath()).absoluteFilePath(QString::fromStdString(stored.string())));
    }
    if (!cacheIsUnder(sourceRoot, pointsAt)) {
        logLine(QStringLiteral("[plugins] link ") + link + QStringLiteral(" leads out of the plugin; not copied"));
        return;
    }
    // With source /s, copy /d and a link /s/bin/run to /s/lib/run.sh, copied is /d/lib/run.sh and
    // the link text becomes ../lib/run.sh. An absolute text would name the staging folder, which
    // is gone after the rename.
    const QString copied = QDir::cleanPath(destinationRoot + u'/' + QDir(sourceRoot).relativeFilePath(pointsAt));
    cacheCreateLinkOrSkip(QDir(QFileInfo(target).absolutePath()).relativeFilePath(copied), target);
}

void cacheCopyFile(const QString &source, const QString &target) {
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile in(source);
    QFile out(target);
    if (!in.open(QIODevice::ReadOnly))
        throw PluginInstallError(QStringLiteral("Cannot read ") + source + QStringLiteral(": ") + in.errorString());
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw PluginInstallError(QStringLiteral("Cannot create ") + target + QStringLiteral(": ") + out.errorString());
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            throw PluginInstallError(QStringLiteral("Cannot read ") + source + QStringLiteral(": ") + in.errorString());
        if (out.write(chunk) != chunk.size())
            throw PluginInstallError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + out.errorString());
    }
    out.close();
    // Scripts of hooks and servers stay runnable.
    out.setPermissions(in.permissions());
}

void cacheCopyFolder(const QString &source, const QString &destination, const QString &sourceRoot,
                     const QString &destinationRoot) {
    if (!QDir().mkpath(destination)) throw PluginInstallError(QStringLiteral("Cannot create ") + destination);
    // Hidden brings in dotfiles; System brings in broken links on Unix, which cacheCopyLink can
    // then judge.
    const QFileInfoList entries =
        QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString target = destination + u'/' + entry.fileName();
        // Links are tested first because isDir and isFile follow them: a link to a folder would
        // otherwise be copied as a folder. Pipes, sockets and the like match no branch and are
        // left out.
        if (entry.isSymLink()) cacheCopyLink(entry.absoluteFilePath(), target, sourceRoot, destinationRoot);
        else if (entry.isDir()) cacheCopyFolder(entry.absoluteFilePath(), target, sourceRoot, destinationRoot);
        else if (entry.isFile()) cacheCopyFile(entry.absoluteFilePath(), target);
    }
}

// A folder holding only dotfiles is not empty; a missing folder counts as empty.
bool cacheFolderIsEmpty(const QString &path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

}  // namespace

void deleteFolderQuietly(const QString &path) {
    if (path.isEmpty()) return;
    std::error_code ec;
    fs::remove_all(cachePathOf(path), ec);
}

ScratchFolder::ScratchFolder(const QString &prefix) {
    QTemporaryDir dir(QDir::tempPath() + u'/' + prefix + QStringLiteral("XXXXXX"));
    if (!dir.isValid()) throw PluginInstallError(QStringLiteral("Cannot create a temporary folder: ") + dir.errorString());
    // QTemporaryDir would empty whatever a link standing at its place points at.
    dir.setAutoRemove(false);
    _path = dir.path();
}

ScratchFolder::~ScratchFolder() { deleteFolderQuietly(_path); }

void copyPluginDirectorySync(const QString &source, const QString &destination) {
    // The root must be canonical because link targets are compared with it in canonical form. If
    // the source were reached through a link, its own inner links would seem to lead outside.
    QString sourceRoot = QFileInfo(source).canonicalFilePath();
    if (sourceRoot.isEmpty()) sourceRoot = QDir::cleanPath(QFileInfo(source).absoluteFilePath());
    const QString destinationRoot = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    cacheCopyFolder(sourceRoot, destinationRoot, sourceRoot, destinationRoot);
}

void fillFolderAtomically(const QString &destination, const std::function<void(const QString &)> &fill) {
    const QString target = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    // Placed beside the target, so the rename stays within one folder; the 12 random hex digits
    // keep two runs for the same target apart.
    const QString staging = target + QStringLiteral(".tl_staging_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    if (!QDir().mkpath(staging)) throw PluginInstallError(QStringLiteral("Cannot create ") + staging);
    try {
        fill(staging);
        // Deleted only after fill has returned, so a failing fill leaves the old folder untouched.
        // It must go before the rename, which fails on a target with content.
        deleteFolderQuietly(target);
        if (!QDir().rename(staging, target))
            throw PluginInstallError(QStringLiteral("Cannot move ") + staging + QStringLiteral(" to ") + target);
    } catch (...) {
        deleteFolderQuietly(staging);
        throw;
    }
}

QString copyPluginToVersionedCache(const QString &sourcePath, const QString &userId, const QString &pluginId,
                                   const QString &version, const PluginMarketplaceEntry &entry,
                                   const std::optional<QString> &root) {
    const QString destination = versionedCachePath(userId, pluginId, version);
    if (QFileInfo(destination).isDir()) {
        // Content is not compared: a version is copied once, and a changed source needs a new
        // version to reach the cache. An empty folder is removed and filled again.
        if (!cacheFolderIsEmpty(destination)) return destination;
        deleteFolderQuietly(destination);
    }
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QString source = sourcePath;
    if (const auto *local = std::get_if<LocalPluginSource>(&entry.source); local && root) {
        source = validatePathWithinBase(*root, local->path);
        if (!QFileInfo(source).exists())
            throw PluginInstallError(QStringLiteral("Plugin source directory not found: ") + source +
                                     QStringLiteral(" (from entry.source: ") + local->path + u')');
    }
    fillFolderAtomically(destination, [&](const QString &staging) {
        copyPluginDirectorySync(source, staging);
        // Removed before the emptiness test, so a source with nothing but .git is refused. The
        // throw also makes fillFolderAtomically drop the staging folder.
        deleteFolderQuietly(staging + QStringLiteral("/.git"));
        if (cacheFolderIsEmpty(staging))
            throw PluginInstallError(QStringLiteral("Failed to copy plugin ") + pluginId +
                                     QStringLiteral(" to versioned cache: destination is empty after copy"));
    });
    return destination;
}

QString validatePathWithinBase(const QString &base, const QString &relative) {
    const QString root = QDir::cleanPath(QFileInfo(base).absoluteFilePath());
    // With base /r, "plugins/a" gives /r/plugins/a. "../x" gives /x and "." gives /r itself; both
    // miss the prefix /r/ and are refused.
    const QString joined = QDir::cleanPath(root + u'/' + relative);
    const auto escapes = [] { return PluginFormatError(QStringLiteral("Subdirectory path escapes the repository")); };
    // An absolute path needs its own test: appended to the root, "/x/y" would become /r/x/y and
    // pass the prefix test.
    if (QDir::isAbsolutePath(relative) || !joined.startsWith(root + u'/')) throw escapes();
    // What is already there is judged by what it really is: a link (even a dangling one), or a
    // path that leads out through a link on the way, escapes as well.
    const QFileInfo there(joined);
    if (there.isSymLink() || (there.exists() && !realPathInside(root, joined))) throw escapes();
    return joined;
}

void markPluginVersionOrphaned(const QString &versionFolder) {
    QFile marker(versionFolder + QStringLiteral("/.orphaned_at"));
    // Truncate restarts the time when a marker exists already.
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    marker.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()));
}

std::optional<QString> marketplaceRoot(const std::optional<QString> &path) {
    if (!path) return std::nullopt;
    const QFileInfo file(*path);
    const QFileInfo parent(file.absolutePath());
    // /c/.zazova-plugin/marketplace.json and /c/marketplace.json both give /c. This test comes
    // first, or the former would give the .zazova-plugin folder.
    if (parent.fileName() == u".zazova-plugin") return parent.absolutePath();
    if (parent.isDir() && file.fileName() == u"marketplace.json") return parent.absoluteFilePath();
    return std::nullopt;
}

QString marketplacesCachePath(const QString &userId) {
    return FileToolsSandbox::pluginsPath(userId) + QStringLiteral("/marketplaces");
}

void deletePluginDataDir(const QString &userId, const QString &pluginId) {
    deleteFolderQuietly(pluginDataDirPath(userId, pluginId));
}

std::optional<qint64> pluginDataDirSize(const QString &userId, const QString &pluginId) {
    const QString folder = pluginDataDirPath(userId, pluginId);
    if (!QFileInfo(folder).isDir()) return std::nullopt;
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isFile and size follow links, so links are dropped first; otherwise the target's bytes
        // would count.
        if (info.isSymLink() || !info.isFile()) continue;
        total += info.size();
    }
    if (total <= 0) return std::nullopt;
    return total;
}

}  // namespace tl

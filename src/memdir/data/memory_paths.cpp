/*
 * Works out where memory folders, notes and indexes lie, and decides whether a given path belongs
 * to them. The path builders start from scopeDir; those that go through ensureScopeDir also create
 * the folder. The checks come in two kinds: isMemoryNotePath looks only at the path's text, while
 * the other two resolve links in both the path and the project's folder before comparing. Those
 * two answer false when no decision is possible, such as without a user id, before
 * FileToolsSandbox is warmed, or after an exception.
 */
#include "memdir/data/memory_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstdlib>

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"

namespace tl {

namespace {

QStringList memoryPathSegments(const QString &path) {
    QString posix = path;
    posix.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return posix.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// The folder as the operating system resolves it: ".." after a link leads out of the link's
// target, not back to where the link sits, so the raw text goes to realpath() before any
// lexical clean-up. A folder that does not exist yet falls back to its nearest existing parent.
QString canonicalDirOf(const QString &dir) {
#ifdef Q_OS_UNIX
    // With a null buffer realpath() allocates the result, which has to be decoded before it is
    // freed.
    if (char *resolved = ::realpath(QFile::encodeName(dir).constData(), nullptr)) {
        const QString real = QFile::decodeName(resolved);
        ::free(resolved);
        return real;
    }
#endif
    // Reached on other systems and when realpath() fails, for instance because the folder does not
    // exist; canonicalFilePath() is then empty as well and the best-effort lookup decides.
    const QString real = QFileInfo(dir).canonicalFilePath();
    if (!real.isEmpty()) return real;
    return FsPaths::realpathBestEffort(QDir::cleanPath(dir)).value_or(QDir::cleanPath(dir));
}

// The folder part of a path exactly as written (no lexical clean-up).
QString rawParentOf(const QString &path) {
    // "/a/b.md" gives "/a", "/b.md" gives the root rather than an empty string, and a bare name
    // gives the current folder.
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return QDir::currentPath();
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

bool sameMemoryFolderPath(const QString &a, const QString &b) {
    return HostPlatform::foldsPathCase() ? a.compare(b, Qt::CaseInsensitive) == 0 : a == b;
}

}  // namespace

QString memoryProjectIdOrSandbox(const QString &projectId) {
    return projectId.isEmpty() ? QStringLiteral("default-sandbox") : projectId;
}

// The community scope ignores both ids. For the user scope an empty user id throws, while an empty
// project id selects the sandbox project.
QString MemoryPaths::scopeDir(MemoryScope scope, const QString &projectId, const QString &userId) {
    if (scope == MemoryScope::community) return FileToolsSandbox::communityMemoryPath();
    if (userId.isEmpty()) throw ArgumentError(QStringLiteral("userId is required for MemoryScope.user"));
    return FileToolsSandbox::projectMemoryPath(userId, memoryProjectIdOrSandbox(projectId));
}

QString MemoryPaths::ensureScopeDir(MemoryScope scope, const QString &projectId, const QString &userId) {
    const QString dir = scopeDir(scope, projectId, userId);
    if (!QDir().mkpath(dir)) throw StateError(QStringLiteral("Cannot create memory folder ") + dir);
    return dir;
}

QString MemoryPaths::memoryFile(MemoryScope scope, const QString &slug, const QString &projectId, const QString &userId) {
    return ensureScopeDir(scope, projectId, userId) + QLatin1Char('/') + slug + QStringLiteral(".md");
}

QString MemoryPaths::indexFile(MemoryScope scope, const QString &projectId, const QString &userId) {
    return ensureScopeDir(scope, projectId, userId) + QStringLiteral("/MEMORY.md");
}

bool isMemoryNotePath(const QString &path, const std::optional<QString> &userId) {
    const QStringList segs = memoryPathSegments(path);
    // The first segment named "memory" must be the folder directly holding the file, so notes in
    // subfolders do not match. For "user_u/projects/p1/memory/a.md" it is segment 3 of 5, with
    // "projects" two before it and the user's folder three before it.
    const qsizetype m = segs.indexOf(QStringLiteral("memory"));
    if (m < 0 || m != segs.size() - 2) return false;
    if (m == 0) {
        // A relative path such as "memory/a.md" names no user, so it cannot match when one is
        // asked for.
        if (userId) return false;
    } else {
        if (m < 2 || segs.at(m - 2) != QLatin1String("projects")) return false;
        if (userId && (m < 3 || segs.at(m - 3) != QStringLiteral("user_") + *userId)) return false;
    }
    // Lower case makes "A.MD" count as a note and keeps the index out in any spelling.
    const QString name = segs.last().toLower();
    return name.endsWith(QLatin1String(".md")) && name != QLatin1String("memory.md");
}

// Resolves the folder and the file name separately, because the file may not exist yet and could
// then not be resolved as a whole.
QString canonicalFilePathForWrite(const QString &path) {
    QString absolute = path;
    // Only on Windows is a backslash a separator; elsewhere it may be part of a file name.
    if (HostPlatform::isWindows()) absolute.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!QDir::isAbsolutePath(absolute)) absolute = QDir::currentPath() + QLatin1Char('/') + absolute;
    QString parent = canonicalDirOf(rawParentOf(absolute));
    QString name = absolute.mid(absolute.lastIndexOf(u'/') + 1);
    // A link is written through: what counts is where it points.
    const QFileInfo info(parent + QLatin1Char('/') + name);
    if (info.isSymLink()) {
        const QString target = info.canonicalFilePath();
        if (!target.isEmpty()) return target;
        // canonicalFilePath() is empty for a link whose target does not exist. Writing would
        // create that target, so its folder is resolved and its name is used.
        const QFileInfo dangling(info.symLinkTarget());
        parent = canonicalDirOf(dangling.absolutePath());
        name = dangling.fileName();
    }
    // These names stand for folders, so the whole path is resolved instead of appending the name
    // to the parent.
    if (name == u"." || name == u"..") return canonicalDirOf(absolute);
    return parent + QLatin1Char('/') + name;
}

bool isOwnMemoryNotePath(const QString &path, const QString &userId, const QString &projectId) {
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return false;
    try {
        const QString resolved = canonicalFilePathForWrite(path);
        // The folder gets the same resolution as the path, otherwise a link above the memory
        // folder would make equal places compare as different. scopeDir is used so that a mere
        // check creates nothing.
        const QString folder = canonicalDirOf(MemoryPaths::scopeDir(MemoryScope::user, projectId, userId));
        const QFileInfo note(resolved);
        if (!sameMemoryFolderPath(note.absolutePath(), folder)) return false;
        const QString name = note.fileName().toLower();
        return name.endsWith(QLatin1String(".md")) && name != QLatin1String("memory.md");
    } catch (const std::exception &) {
        return false;
    }
}

// Wider than isOwnMemoryNotePath: the folder itself, its index, files of any type and everything
// in subfolders count.
bool isWithinProjectMemoryDir(const QString &path, const QString &userId, const QString &projectId) {
    if (userId.isEmpty() || !FileToolsSandbox::isWarmed()) return false;
    try {
        const QString resolved = canonicalFilePathForWrite(path);
        const QString folder = canonicalDirOf(MemoryPaths::scopeDir(MemoryScope::user, projectId, userId));
        if (sameMemoryFolderPath(resolved, folder)) return true;
        // The trailing slash keeps a sibling out: with the folder "/x/memory", the path
        // "/x/memory2/a.md" does not match.
        const QString prefix = folder + QLatin1Char('/');
        return HostPlatform::foldsPathCase() ? resolved.startsWith(prefix, Qt::CaseInsensitive) : resolved.startsWith(prefix);
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace tl

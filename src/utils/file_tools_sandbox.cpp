/*
 * Builds the path of each folder and file the application keeps, by joining fixed names and ids
 * below one process-wide root. The root lives in g_root: useAppDataRoot may set it,
 * warmAppDataRootSync settles it and makes the folder, and the path functions read it through
 * appDataRootPathSync, which throws until one of the two has run. User paths start from
 * userRootPath, and most project paths from requireProjectDir. Path functions do not create what
 * they name; ensureDirSync and ensureProjectScratchpad do that. The shared state has no lock.
 */
#include "utils/file_tools_sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"

namespace tl {
namespace {
// None means no root is settled yet, which is different from a default: path queries throw then
// instead of falling back to the documents folder.
std::optional<QString> g_root;
// Absolute scratchpad paths whose folders were all made in this process, so that repeated calls of
// ensureProjectScratchpad skip the file system.
QSet<QString> g_ensuredScratchpads;

const char *kNotWarmed =
    "FileToolsSandbox: app-data root not warmed — bootstrap must warmAppDataRoot() before the main UI";

// Adds the parts one level at a time. An empty part adds no level, because FsPaths::join then only
// normalises the base.
QString under(const QString &base, std::initializer_list<QString> parts) {
    QString path = base;
    for (const QString &part : parts) path = FsPaths::join(path, part);
    return path;
}
}  // namespace

// Computes the default location only: it neither reads nor sets g_root, so a root given through
// useAppDataRoot does not show here and the path functions still need a warm-up.
QCoro::Task<QString> FileToolsSandbox::appDataRoot() {
    co_return FsPaths::join(HostPlatform::documentsDir(), QStringLiteral("tl_files"));
}

QString FileToolsSandbox::warmAppDataRootSync() {
    // A root given beforehand stays: the start-up warms the root the process was given.
    const QString root = g_root.value_or(FsPaths::join(HostPlatform::documentsDir(), QStringLiteral("tl_files")));
    QDir().mkpath(root);
    // From here on appDataRootPathSync answers. A second warm-up finds this value and keeps it,
    // even if the documents folder would now be reported differently.
    g_root = root;
    return root;
}

// There is no suspension point, so the root is already set when the call returns its task.
QCoro::Task<QString> FileToolsSandbox::warmAppDataRoot() { co_return warmAppDataRootSync(); }

QString FileToolsSandbox::appDataRootPathSync() {
    if (!g_root) throw StateError(QString::fromUtf8(kNotWarmed));
    return *g_root;
}

// Also true after useAppDataRoot with a non-empty path, when the folder itself may not have been
// made yet.
bool FileToolsSandbox::isWarmed() { return g_root.has_value(); }

void FileToolsSandbox::useAppDataRoot(const QString &root) {
    // Going back to none makes the path functions throw again until the next warm-up.
    if (root.isEmpty()) g_root.reset();
    else g_root = root;
    // The entries belong to the old root. Kept, they would suppress the creation of folders if the
    // same root were set again after its tree had been removed.
    g_ensuredScratchpads.clear();
}

// For uid "42" and root "/d/tl_files" this gives "/d/tl_files/user_42".
QString FileToolsSandbox::userRootPath(const QString &uid) { return FsPaths::join(appDataRootPathSync(), userDirRelative(uid)); }
QString FileToolsSandbox::localDbPath(const QString &uid) { return under(userRootPath(uid), {"local.db"}); }
QString FileToolsSandbox::uiStatePath(const QString &uid) { return under(userRootPath(uid), {"ui_state.json"}); }
QString FileToolsSandbox::projectStatePath(const QString &uid) { return under(userRootPath(uid), {"project_local_state.json"}); }
QString FileToolsSandbox::mcpConfigPath(const QString &uid) { return under(userRootPath(uid), {"mcp.json"}); }
QString FileToolsSandbox::sandboxPath(const QString &uid) {
    // Without a user the sandbox sits directly below the root, not in a folder named by a bare
    // "user_" prefix.
    if (uid.isEmpty()) return under(appDataRootPathSync(), {"sandbox"});
    return under(userRootPath(uid), {"sandbox"});
}
QString FileToolsSandbox::sessionsMetaPath(const QString &uid) { return under(userRootPath(uid), {"sessions_meta"}); }
QString FileToolsSandbox::pluginsPath(const QString &uid) { return under(userRootPath(uid), {"plugins"}); }
QString FileToolsSandbox::userAgentsPath(const QString &uid) { return under(userRootPath(uid), {"agents"}); }
QString FileToolsSandbox::agentMemoryUserPath(const QString &uid, const QString &agent) {
    return under(userRootPath(uid), {"agent-memory", agent});
}
QString FileToolsSandbox::cronPath(const QString &uid) { return under(userRootPath(uid), {"cron"}); }
QString FileToolsSandbox::todosPath(const QString &uid) { return under(userRootPath(uid), {"todos"}); }
QString FileToolsSandbox::tasksPath(const QString &uid) { return under(userRootPath(uid), {"tasks"}); }
QString FileToolsSandbox::skillsPath(const QString &uid) { return under(userRootPath(uid), {"skills"}); }
QString FileToolsSandbox::userCommandsPath(const QString &uid) { return under(userRootPath(uid), {"commands"}); }

// Both ids are required, since an empty one would drop a level and name a folder that belongs to
// no single project. For "42" and "p1" the result is "<root>/user_42/projects/p1".
std::optional<QString> FileToolsSandbox::projectDirPathSync(const QString &uid, const QString &pid) {
    if (uid.isEmpty() || pid.isEmpty()) return std::nullopt;
    return under(appDataRootPathSync(), {userDirRelative(uid), "projects", pid});
}

std::optional<QString> FileToolsSandbox::sharedProjectDirPathSync(const QString &uid, const QString &ownerId, const QString &pid) {
    // The names come from rows other users wrote.
    const auto plainName = [](const QString &name) {
        // Each id must stay exactly one folder level. A separator would add levels, "." would
        // vanish and ".." would climb when join normalises, and a colon has a meaning of its own
        // in Windows paths. An id such as "../x" therefore yields none.
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(u'/') &&
               !name.contains(u'\\') && !name.contains(u':') && !name.contains(QChar(0));
    };
    if (uid.isEmpty() || !plainName(ownerId) || !plainName(pid)) return std::nullopt;
    return under(appDataRootPathSync(), {userDirRelative(uid), "shared_projects", ownerId, pid});
}

std::optional<QString> FileToolsSandbox::sharedProjectsRootPathSync(const QString &uid) {
    if (uid.isEmpty()) return std::nullopt;
    return under(appDataRootPathSync(), {userDirRelative(uid), "shared_projects"});
}

// Turns the missing folder into an exception, so the path functions built on it can return a plain
// string.
QString FileToolsSandbox::requireProjectDir(const QString &uid, const QString &pid) {
    auto dir = projectDirPathSync(uid, pid);
    if (!dir) throw StateError(QStringLiteral("FileToolsSandbox: a project folder needs a user id and a project id"));
    return *dir;
}

QString FileToolsSandbox::projectSessionsPath(const QString &uid, const QString &pid) { return under(requireProjectDir(uid, pid), {"sessions"}); }
QString FileToolsSandbox::projectMemoryPath(const QString &uid, const QString &pid) { return under(requireProjectDir(uid, pid), {"memory"}); }
QString FileToolsSandbox::projectScratchpadPath(const QString &uid, const QString &pid) { return under(requireProjectDir(uid, pid), {"scratchpad"}); }
QString FileToolsSandbox::toolResultsPath(const QString &uid, const QString &pid) { return under(projectScratchpadPath(uid, pid), {"_tool_results"}); }
QString FileToolsSandbox::sessionMemoryPath(const QString &uid, const QString &pid) { return under(projectScratchpadPath(uid, pid), {"_session_memory"}); }
QString FileToolsSandbox::projectPlansPath(const QString &uid, const QString &pid) { return under(projectScratchpadPath(uid, pid), {"plans"}); }
// The name comes without its extension: "draft" becomes "plans/draft.md" inside the scratchpad.
QString FileToolsSandbox::planFilePath(const QString &uid, const QString &pid, const QString &name) {
    return under(projectPlansPath(uid, pid), {name + QStringLiteral(".md")});
}
// Lies directly in the project folder and is not the same place as toolResultsPath, whose
// "_tool_results" is inside the scratchpad.
QString FileToolsSandbox::projectToolResultsPath(const QString &uid, const QString &pid) { return under(requireProjectDir(uid, pid), {"tool-results"}); }
QString FileToolsSandbox::projectAgentsPath(const QString &uid, const QString &pid) { return under(requireProjectDir(uid, pid), {"agents"}); }
QString FileToolsSandbox::agentMemoryProjectPath(const QString &uid, const QString &pid, const QString &agent) {
    return under(requireProjectDir(uid, pid), {"agent-memory", agent});
}
QString FileToolsSandbox::agentMemoryLocalPath(const QString &uid, const QString &pid, const QString &agent) {
    return under(requireProjectDir(uid, pid), {"agent-memory-local", agent});
}
QString FileToolsSandbox::agentMemorySnapshotsPath(const QString &uid, const QString &pid, const QString &agent) {
    return under(requireProjectDir(uid, pid), {"agent-memory-snapshots", agent});
}
QString FileToolsSandbox::projectSkillsPath(const QString &uid, const QString &pid) {
    return under(userRootPath(uid), {"projects", pid, "skills"});
}
QString FileToolsSandbox::projectCommandsPath(const QString &uid, const QString &pid) {
    return under(userRootPath(uid), {"projects", pid, "commands"});
}

// Without a user id the user level is left out, giving "<root>/projects/<pid>/<key>".
QString FileToolsSandbox::workspaceStateDirPath(const QString &uid, const QString &pid, const QString &key) {
    QString path = appDataRootPathSync();
    if (!uid.isEmpty()) path = FsPaths::join(path, userDirRelative(uid));
    return under(path, {"projects", pid, key});
}

QString FileToolsSandbox::workspaceStateDbPath(const QString &uid, const QString &pid, const QString &key) {
    const QString dir = workspaceStateDirPath(uid, pid, key);
    const QString current = FsPaths::join(dir, QStringLiteral("workspace_state.db"));
    const QString old = FsPaths::join(dir, QStringLiteral("state.db"));
    // Asking for the path moves a database from its former name. The move happens only while the
    // new name is free, so an existing current file is not replaced; after a failure the next call
    // tries again.
    if (QFileInfo::exists(old) && !QFileInfo::exists(current)) QFile::rename(old, current);  // failure ignored
    return current;
}

QString FileToolsSandbox::communityMemoryPath() { return under(appDataRootPathSync(), {"community_memory"}); }
QString FileToolsSandbox::bundledSkillPath(const QString &name) { return under(appDataRootPathSync(), {"bundled-skills", name}); }
// The logs are grouped by user below a common folder, outside the user's own root, so they are not
// part of the tree that userRootPath names.
QString FileToolsSandbox::promptLogsPath(const QString &uid) {
    return under(appDataRootPathSync(), {"tl_prompt_logs", userDirRelative(uid)});
}

// Relative to the root and written with "/" on every platform, unlike the native paths above.
QString FileToolsSandbox::scratchRootRelative(const QString &uid, const QString &pid) {
    return QStringLiteral("user_") + uid + QStringLiteral("/projects/") + pid + QStringLiteral("/scratchpad");
}

// Same relative form as scratchRootRelative. For "42" and "p1" the first entry is
// "user_42/projects/p1/sessions".
QStringList FileToolsSandbox::userOwnedRoots(const QString &uid, const QString &pid) {
    const QString prefix = QStringLiteral("user_") + uid + QStringLiteral("/projects/") + pid + u'/';
    return {prefix + QStringLiteral("sessions"), prefix + QStringLiteral("memory"), scratchRootRelative(uid, pid)};
}

QCoro::Task<QString> FileToolsSandbox::ensureDir(const QString &path) { co_return ensureDirSync(path); }

QString FileToolsSandbox::ensureDirSync(const QString &path) {
    // An existing folder passes without a creation attempt. A plain file at that path is not a
    // folder and makes mkpath fail, so it ends in the exception.
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path))
        throw StateError(QStringLiteral("cannot create folder ") + path);
    return path;
}

// Best effort: missing ids or a failed creation end the call quietly, where ensureDirSync would
// throw.
void FileToolsSandbox::ensureProjectScratchpad(const QString &uid, const QString &pid) {
    const auto project = projectDirPathSync(uid, pid);
    if (!project) return;
    const QString scratch = FsPaths::join(*project, QStringLiteral("scratchpad"));
    if (g_ensuredScratchpads.contains(scratch)) return;
    QDir dir;
    // The empty entry stands for the scratchpad folder itself.
    for (const QString &sub : {QString(), QStringLiteral("_tool_results"), QStringLiteral("_session_memory"), QStringLiteral("plans")}) {
        if (!dir.mkpath(sub.isEmpty() ? scratch : FsPaths::join(scratch, sub))) return;  // retried next time
    }
    // Recorded only once all the folders exist; a partial result must not be remembered, or the
    // rest would not be attempted again.
    g_ensuredScratchpads.insert(scratch);
}

// Looks at the first folder name below the root. With root "/d/tl_files" and uid "42",
// "/d/tl_files/user_7/a" gives "user_7" and true, while "/d/tl_files/user_42/a" gives false. Paths
// outside the root belong to no user and give false.
bool FileToolsSandbox::isOtherUserTree(const QString &path, const QString &uid) {
    const QString root = appDataRootPathSync();
    const QString norm = FsPaths::normalize(path);
    if (!FsPaths::isWithin(root, norm)) return false;
    const QString rel = FsPaths::relative(root, norm);
    // The root itself is not inside a user's tree.
    if (rel.isEmpty() || rel == u".") return false;
    const QString first = FsPaths::toPosix(rel).section(u'/', 0, 0);
    // Folders such as "community_memory" are common to all users and do not count as another
    // user's.
    if (!first.startsWith(QStringLiteral("user_"))) return false;
    return first != userDirRelative(uid);
}

// The order matters to a consumer that takes the first root holding a path, as
// FsPaths::getDisplayPath does. The user root comes last because it contains the project folder,
// and would otherwise give the longer relative path.
QStringList FileToolsSandbox::displaySearchRoots(const QStringList &additionalDirs, const QString &pid, const QString &uid,
                                                 const QString &projectRoot) {
    QStringList roots;
    if (!projectRoot.isEmpty()) roots << FsPaths::normalize(projectRoot);
    for (const QString &dir : additionalDirs)
        if (!dir.isEmpty()) roots << FsPaths::normalize(dir);
    if (!uid.isEmpty()) {
        if (auto project = projectDirPathSync(uid, pid)) roots << FsPaths::normalize(*project);
        roots << FsPaths::normalize(userRootPath(uid));
    }
    return roots;
}

// Judges by the name alone and never opens the file.
bool FileToolsSandbox::hasBinaryExtension(const QString &path) {
    static const QSet<QString> kBinary = [] {
        QSet<QString> set;
        for (const char *ext :
             {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".webp", ".tiff", ".tif", ".mp4", ".mov", ".avi",
              ".mkv", ".webm", ".wmv", ".flv", ".m4v", ".mpeg", ".mpg", ".mp3", ".wav", ".ogg", ".flac", ".aac",
              ".m4a", ".wma", ".aiff", ".opus", ".zip", ".tar", ".gz", ".bz2", ".7z", ".rar", ".xz", ".z", ".tgz",
              ".iso", ".exe", ".dll", ".so", ".dylib", ".bin", ".o", ".a", ".obj", ".lib", ".app", ".msi", ".deb",
              ".rpm", ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".odp", ".ttf",
              ".otf", ".woff", ".woff2", ".eot", ".pyc", ".pyo", ".class", ".jar", ".war", ".ear", ".node", ".wasm",
              ".rlib", ".sqlite", ".sqlite3", ".db", ".mdb", ".idx", ".psd", ".ai", ".eps", ".sketch", ".fig", ".xd",
              ".blend", ".3ds", ".max", ".swf", ".fla", ".lockb", ".dat", ".data"})
            set.insert(QString::fromLatin1(ext));
        return set;
    }();
    const QString name = QFileInfo(path).fileName();
    // Only the last extension counts: "a.tar.gz" is looked up as ".gz", and "PHOTO.PNG" matches
    // because the lookup is in lower case. ".png" alone has its dot at 0 and is not binary.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) return false;  // no extension (a leading dot names a hidden file)
    return kBinary.contains(name.mid(dot).toLower());
}

}  // namespace tl

#pragma once
// The one place that knows where the application keeps its own files. Everything else asks
// for a path here instead of building one. The layout is per signed-in user ("user_<uid>")
// and, inside it, per project ("projects/<pid>").
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class FileToolsSandbox {
public:
    // Start-up.
    static QCoro::Task<QString> appDataRoot();
    static QCoro::Task<QString> warmAppDataRoot();
    /// Synchronous form of warmAppDataRoot for code outside coroutines (tests, tools).
    static QString warmAppDataRootSync();
    static QString appDataRootPathSync();
    static bool isWarmed();
    /// The root the application was given instead of the documents folder; set before the
    /// start-up warms the root (an empty path goes back to the documents folder).
    static void useAppDataRoot(const QString &root);
    /// Tests point the root at a temporary folder (and may clear it with an empty path).
    static void setAppDataRootForTesting(const QString &root) { useAppDataRoot(root); }

    // User folders.
    static QString userDirRelative(const QString &uid) { return QStringLiteral("user_") + uid; }
    static QString userRootPath(const QString &uid);
    static QString localDbPath(const QString &uid);
    static QString uiStatePath(const QString &uid);
    static QString projectStatePath(const QString &uid);
    static QString mcpConfigPath(const QString &uid);
    static QString sandboxPath(const QString &uid);
    static QString sessionsMetaPath(const QString &uid);
    static QString pluginsPath(const QString &uid);
    static QString userAgentsPath(const QString &uid);
    static QString agentMemoryUserPath(const QString &uid, const QString &agent);
    static QString cronPath(const QString &uid);
    static QString todosPath(const QString &uid);
    static QString tasksPath(const QString &uid);
    static QString skillsPath(const QString &uid);
    static QString userCommandsPath(const QString &uid);

    // Project folders. The functions below projectDirPathSync throw StateError when the ids
    // give no project folder (a caller contract failure).
    static std::optional<QString> projectDirPathSync(const QString &uid, const QString &pid);
    /// The folder of the files of a project another user shares with this user, apart from the
    /// user's own project folders: `<user root>/shared_projects/<ownerId>/<pid>`. None unless
    /// the owner id and the project id are each a plain folder name.
    static std::optional<QString> sharedProjectDirPathSync(const QString &uid, const QString &ownerId, const QString &pid);
    /// The folder holding every shared project's folder (one folder per owner, then per project).
    static std::optional<QString> sharedProjectsRootPathSync(const QString &uid);
    static QString projectSessionsPath(const QString &uid, const QString &pid);
    static QString projectMemoryPath(const QString &uid, const QString &pid);
    static QString projectScratchpadPath(const QString &uid, const QString &pid);
    static QString toolResultsPath(const QString &uid, const QString &pid);
    static QString sessionMemoryPath(const QString &uid, const QString &pid);
    static QString projectPlansPath(const QString &uid, const QString &pid);
    static QString planFilePath(const QString &uid, const QString &pid, const QString &name);
    static QString projectToolResultsPath(const QString &uid, const QString &pid);
    static QString projectAgentsPath(const QString &uid, const QString &pid);
    static QString agentMemoryProjectPath(const QString &uid, const QString &pid, const QString &agent);
    static QString agentMemoryLocalPath(const QString &uid, const QString &pid, const QString &agent);
    static QString agentMemorySnapshotsPath(const QString &uid, const QString &pid, const QString &agent);
    static QString projectSkillsPath(const QString &uid, const QString &pid);
    static QString projectCommandsPath(const QString &uid, const QString &pid);
    static QString workspaceStateDirPath(const QString &uid, const QString &pid, const QString &key);
    static QString workspaceStateDbPath(const QString &uid, const QString &pid, const QString &key);

    // Shared folders.
    static QString communityMemoryPath();
    static QString bundledSkillPath(const QString &name);
    static QString promptLogsPath(const QString &uid);

    static QString scratchRootRelative(const QString &uid, const QString &pid);
    static QStringList userOwnedRoots(const QString &uid, const QString &pid);

    // Folder creation.
    static QCoro::Task<QString> ensureDir(const QString &path);
    /// Synchronous ensureDir; throws StateError naming the folder when it cannot be created.
    static QString ensureDirSync(const QString &path);
    static void ensureProjectScratchpad(const QString &uid, const QString &pid);

    // Queries.
    static bool isOtherUserTree(const QString &path, const QString &uid);
    static QStringList displaySearchRoots(const QStringList &additionalDirs, const QString &pid, const QString &uid,
                                          const QString &projectRoot);
    static bool hasBinaryExtension(const QString &path);

private:
    static QString requireProjectDir(const QString &uid, const QString &pid);
};

}  // namespace tl

#pragma once
// Sync of a project's instruction files ("INSTRUCTIONS.md" and Markdown files below "rules/")
// with the backend table project_files, as one kind of the file sync engine (file_sync_service.h).
// A file is pushed right after a local write or delete; a pull applies the rows after the stored
// cursor, and the files of projects shared with the user.
//
// Rows come from other devices and other members, so a pulled row is taken only when its path
// is one of the instruction files, and only when the file it names lies inside the project
// folder once every link on the way is resolved; anything else is skipped.
//
// Project ids are chosen by each owner, so another user's shared project may carry the id of
// one of the user's own projects: its files live in a folder of their own, keyed by the owner
// and the id, and only files of that folder go to the owner's rows, and only while the user's
// accepted membership of the project is mirrored here. The user's own files always go to the
// user's own rows.
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/sync/file_sync_service.h"
#include "utils/json.h"

namespace tl {

class BackendClient;
class LocalDatabase;

struct RemoteProjectFileRow {
    QString id;  // projectId + ":" + path
    QString projectId;
    QString path;
    QString content;
    QDateTime updatedAt;
    bool deleted = false;
    std::optional<qint64> userSeq;
    /// The owner of the shared project the file belongs to; empty for the user's own project.
    QString ownerId;

    /// None when "updated_at" is not a time text or "id", "project_id" or "path" is missing.
    static std::optional<RemoteProjectFileRow> parse(const Json &row);
    static RemoteProjectFileRow seed(const QString &projectId, const QString &path, const QString &ownerId = {});
};

class ProjectFilesSyncService : public QObject {
    Q_OBJECT
public:
    /// The folder of a project on this device (none when it cannot be determined).
    using ProjectDirResolver = std::function<std::optional<QString>(const QString &projectId)>;
    /// The folder of a project another user shares (none when it cannot be determined).
    using SharedProjectDirResolver = std::function<std::optional<QString>(const QString &ownerId, const QString &projectId)>;
    /// The folder holding the shared projects' folders (owner, then project id, below it).
    using SharedRootResolver = std::function<std::optional<QString>()>;

    static inline const QString pendingKind = QStringLiteral("project_files_push");
    /// Queued files of shared projects; the entry names owner id, project id and path.
    static inline const QString sharedPendingKind = QStringLiteral("project_files_shared_push");
    static inline const QString cursorKey = QStringLiteral("project_files.pull_seq");

    /// `projectDir` defaults to the project folder in the user's app-data folder, `sharedDir`
    /// to the shared project's folder there, `sharedRoot` to the folder of those.
    ProjectFilesSyncService(QString userId, LocalDatabase *db, BackendClient *client, ProjectDirResolver projectDir = {},
                            SharedProjectDirResolver sharedDir = {}, SharedRootResolver sharedRoot = {},
                            QObject *parent = nullptr);

    /// "INSTRUCTIONS.md", or a path beginning "rules/" and ending ".md" (case-sensitive).
    static bool isProjectInstructionPath(const QString &relativePath);
    /// The absolute file a relative path names inside the project folder (of the owner's
    /// shared project when `ownerId` names another user), or none when the path is absolute,
    /// has empty, "." or ".." parts or a backslash, or leads out of the folder through a link.
    std::optional<QString> resolveInside(const QString &projectId, const QString &relativePath, const QString &ownerId = {}) const;

    using Pushed = FileSyncPushed<RemoteProjectFileRow>;
    /// A file of the user's own project, sent to the user's own rows at the version this device
    /// holds. Sent when sent or when there is nothing to send; not when queued. When another
    /// device changed the file after that version, the file takes the backend's version and this
    /// device's is kept beside it as the conflict copy the answer names.
    QCoro::Task<Pushed> pushFile(QString path, QString projectId);
    /// True when the tombstone was sent; false when queued.
    QCoro::Task<bool> deleteFile(QString path, QString projectId);
    /// A file of the owner's shared project, sent to the owner's rows; nothing is sent (true)
    /// unless the user's accepted membership of the project is mirrored here.
    QCoro::Task<Pushed> pushSharedFile(QString path, QString ownerId, QString projectId);
    QCoro::Task<bool> deleteSharedFile(QString path, QString ownerId, QString projectId);
    /// Sends the queued files as they are now; returns how many entries were handled.
    QCoro::Task<int> drainPending() { return _sync.drainPending(); }
    QCoro::Task<FileSyncPullResult> pull() { return _sync.pull(); }
    /// Sends every instruction file of the project as it is now: those of the user's own
    /// project of that id, and those of each project of that id shared with the user (to the
    /// owner's rows). Returns how many were queued instead of sent; a file another device had
    /// changed first is reported with `conflictKept`, as no caller waits for its copy.
    QCoro::Task<int> pushInstructionFiles(QString projectId);
    /// Removes the owners' instruction files from the folders of shared projects whose
    /// membership is no longer mirrored here (left, removed, the project deleted). Only called
    /// after a successful pull of the memberships. Returns how many files went.
    QCoro::Task<int> removeEndedSharedFiles();
    /// The instruction files below a folder, as paths relative to it ("INSTRUCTIONS.md",
    /// "rules/…/x.md"); links are not followed.
    static QStringList instructionFilesIn(const QString &folder);
    /// The name of this device as the app shows it, which the conflict copies of the user's own
    /// projects carry; those of a project another user shares carry none (it would reach every
    /// member).
    void setDeviceName(QString name) { _deviceName = std::move(name); }

Q_SIGNALS:
    /// An edit of `path` met a version another device sent first, after the write that made it
    /// had returned (it waited in the outbox, or went with all the project's files), or could
    /// not be kept as a copy at all: `copyPath`
    /// is the copy it was kept as; empty when none could be made (it then stays on this device
    /// only).
    void conflictKept(const QString &projectId, const QString &ownerId, const QString &path, const QString &copyPath);

private:
    FileSyncKind<RemoteProjectFileRow> describe();
    std::optional<QString> folderOf(const QString &ownerId, const QString &projectId) const;
    bool isOwn(const QString &ownerId) const { return ownerId.isEmpty() || ownerId == _userId; }
    /// The owners and project ids of the user's accepted memberships mirrored here.
    QCoro::Task<QMap<QString, QStringList>> acceptedMemberships();
    QCoro::Task<bool> isAcceptedMember(QString ownerId, QString projectId);
    /// Both writes answer the user_seq the backend gave the row, when it says; with `ifAt` a
    /// row is written only while it is at that version (a file without one only when new).
    QCoro::Task<FileSyncWritten> writeRemoteAt(RemoteProjectFileRow row, std::optional<qint64> ifAt);
    QCoro::Task<std::optional<RemoteProjectFileRow>> fetchRemote(RemoteProjectFileRow seed);
    QCoro::Task<FileSyncWritten> deleteRemote(RemoteProjectFileRow row, std::optional<qint64> ifAt);
    QCoro::Task<std::vector<RemoteProjectFileRow>> pullShared();

    QString _userId;
    QString _deviceName;
    LocalDatabase *_db;
    BackendClient *_client;
    ProjectDirResolver _projectDir;
    SharedProjectDirResolver _sharedDir;
    SharedRootResolver _sharedRoot;
    FileSyncService<RemoteProjectFileRow> _sync;
};

}  // namespace tl

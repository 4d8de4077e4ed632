#pragma once
// Sync of a project's instruction files ("INSTRUCTIONS.md" and Markdown files below "rules/")
// with the backend table project_files. A file is pushed right after a local write or delete;
// a push the backend cannot take now waits in the outbox (one entry per file, naming the file
// only: the drain sends what the file holds then). A pull applies the rows after the stored
// cursor, and the files of projects shared with the user, by last-writer-wins on modification
// times.
//
// Rows come from other devices and other members, so a pulled row is taken only when its path
// is one of the instruction files, and only when the file it names lies inside the project
// folder once every link on the way is resolved; anything else is skipped.
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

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

    /// None when "updated_at" is not a time text or "id", "project_id" or "path" is missing.
    static std::optional<RemoteProjectFileRow> parse(const Json &row);
    static RemoteProjectFileRow seed(const QString &projectId, const QString &path);
};

struct FileSyncPullResult {
    int applied = 0;
    bool ok = false;
};

class ProjectFilesSyncService : public QObject {
    Q_OBJECT
public:
    /// The folder of a project on this device (none when it cannot be determined).
    using ProjectDirResolver = std::function<std::optional<QString>(const QString &projectId)>;

    static inline const QString pendingKind = QStringLiteral("project_files_push");
    static inline const QString cursorKey = QStringLiteral("project_files.pull_seq");

    /// `projectDir` defaults to the project folder in the user's app-data folder.
    ProjectFilesSyncService(QString userId, LocalDatabase *db, BackendClient *client, ProjectDirResolver projectDir = {},
                            QObject *parent = nullptr);

    /// "INSTRUCTIONS.md", or a path beginning "rules/" and ending ".md" (case-sensitive).
    static bool isProjectInstructionPath(const QString &relativePath);
    /// The absolute file a relative path names inside the project folder, or none when the
    /// path is absolute, has empty, "." or ".." parts or a backslash, or leads out of the
    /// folder through a link.
    std::optional<QString> resolveInside(const QString &projectId, const QString &relativePath) const;

    /// True when sent or when there is nothing to send; false when queued.
    QCoro::Task<bool> pushFile(QString path, QString projectId);
    /// True when the tombstone was sent; false when queued.
    QCoro::Task<bool> deleteFile(QString path, QString projectId);
    /// Sends the queued files as they are now; returns how many entries were handled.
    QCoro::Task<int> drainPending();
    QCoro::Task<FileSyncPullResult> pull();

private:
    std::optional<RemoteProjectFileRow> readLocalRow(const RemoteProjectFileRow &seed) const;
    QCoro::Task<QString> pushUserId(QString projectId);
    QCoro::Task<void> upsertRemote(RemoteProjectFileRow row);
    QCoro::Task<void> deleteRemote(RemoteProjectFileRow row);
    QCoro::Task<void> enqueue(RemoteProjectFileRow row);
    QCoro::Task<std::vector<RemoteProjectFileRow>> pullShared();
    bool applyRow(const RemoteProjectFileRow &row);
    QCoro::Task<qint64> readCursor();

    QString _userId;
    LocalDatabase *_db;
    BackendClient *_client;
    ProjectDirResolver _projectDir;
};

}  // namespace tl

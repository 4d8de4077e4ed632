#pragma once
// Sharing a cloud project: members are invited, removed and listed, and users searched, through
// the backend's procedures; nothing changes locally (the mirrors of memberships and projects
// follow with the next table sync). An invitation gives the invitee nothing until the invitee
// accepts it. The project's instruction file is read from the project
// folder and synced through the project files sync.
#include <QObject>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;
class ProjectFilesSyncService;

class ProjectSharing : public QObject {
    Q_OBJECT
public:
    /// `projectFiles` gives the signed-in user's project files sync (none when signed out);
    /// `projectDir` the folder of a project on this device.
    ProjectSharing(BackendClient *client, std::function<ProjectFilesSyncService *()> projectFiles,
                   std::function<QString(const QString &projectId)> projectDir, QObject *parent = nullptr);

    /// The roles offered when inviting; "read" is preselected.
    static QStringList roles() { return {QStringLiteral("read"), QStringLiteral("write")}; }

    QCoro::Task<void> inviteMember(QString projectId, QString userId, QString role);
    QCoro::Task<void> removeMember(QString projectId, QString userId);
    /// Leaves the owner's project of that id (another owner's project of the same id stays).
    QCoro::Task<void> leaveProject(QString projectId, QString ownerId);
    /// Objects with "member_id", "display_name" and "role".
    QCoro::Task<QList<Json>> listMembers(QString projectId);
    /// The owner's invitations to the project that wait for an answer: objects with
    /// "member_id", "display_name", "username", "role" and "invited_at" (the backend refuses
    /// anyone but the owner).
    QCoro::Task<QList<Json>> listPendingMembers(QString projectId);
    /// Objects with "id", "display_name" and "username"; a blank query asks nothing.
    QCoro::Task<QList<Json>> searchUsers(QString query);
    /// The user's invitations that wait for an answer: objects with "owner_id", "project_id",
    /// "project_name", "role", "owner_display_name", "owner_username" and "invited_at".
    QCoro::Task<QList<Json>> listInvitations();
    /// Accepts the owner's invitation to the project, or declines it (with `refuseOwner`, for good:
    /// the owner's later invitations are refused by the backend).
    QCoro::Task<void> answerInvitation(QString ownerId, QString projectId, bool accept, bool refuseOwner = false);

    /// The project's "INSTRUCTIONS.md"; empty when missing or unreadable.
    QString getProjectInstructions(const QString &projectId) const;
    /// Pulls, pushes "INSTRUCTIONS.md" and sends the queued files; returns whether the pull
    /// succeeded (false without a project files sync).
    QCoro::Task<bool> syncProjectInstructions(QString projectId);
    /// Whether the signed-in user's project files sync is there to sync with.
    bool canSyncInstructions() const { return _projectFiles && _projectFiles(); }

private:
    BackendClient *_client;
    std::function<ProjectFilesSyncService *()> _projectFiles;
    std::function<QString(const QString &)> _projectDir;
};

}  // namespace tl

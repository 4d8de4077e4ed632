#pragma once
// The one place that creates, binds, activates and removes projects, keeps the built-in
// sandbox project healthy and mirrors project metadata into the backend table `projects`.
// It holds no state: it changes the settings document's project list, the per-device project
// states, the active project id and the backend rows.
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"
#include "utils/json.h"
#include "utils/settings/project_meta.h"

namespace tl {

class ActiveProjectIdController;
class LocalProjectStatesController;
class Preferences;
class ProjectMirror;
class ProjectRowSync;
class ProjectSharing;
class UserSettingsScope;

enum class ProjectRemoveMode { localOnly, localAndTrash, localAndTrashAndSync };

/// Binding a folder whose marker names a project that already exists elsewhere, or the
/// sandbox, needs the user's confirmation first.
class ProjectConfirmationRequired : public TlError {
public:
    using TlError::TlError;
};

/// The id of a new project: the name lower-cased with runs of other characters as "-", then
/// "-" and the time in milliseconds in base 36 ("project-" and the suffix for an empty base).
QString generateProjectId(const QString &name);
/// Ids this system accepts from folders and callers: lower-case letters, digits and "-".
bool isValidProjectId(const QString &id);
/// UTC ISO-8601 with milliseconds ("2026-01-02T03:04:05.678Z").
QString nowIso();
/// The folder of a project's instruction file "INSTRUCTIONS.md" in the user's app-data folder,
/// where the instruction loader reads it and the project files sync keeps it: "" without a
/// user, for an id that names no folder, or while the app-data root is not ready.
QString projectInstructionsDir(const QString &userId, const QString &projectId);

class ProjectsController : public QObject {
    Q_OBJECT
public:
    struct Deps {
        UserSettingsScope *settings = nullptr;
        LocalProjectStatesController *localStates = nullptr;
        ActiveProjectIdController *activeProject = nullptr;
        Preferences *preferences = nullptr;
        std::function<std::optional<QString>()> currentUserId;
        /// None while nobody is signed in.
        std::function<ProjectRowSync *()> rowSync;
        std::function<ProjectMirror *()> mirror;
        /// Members, leaving and the instruction file's sync of cloud projects; none while
        /// nobody is signed in.
        std::function<ProjectSharing *()> sharing;
        /// The folder of a project another user shares with this user; none for the user's own.
        std::function<std::optional<QString>(const QString &projectId)> sharedFolder;
    };
    explicit ProjectsController(Deps deps, QObject *parent = nullptr);

    QCoro::Task<void> ensureDefaultSandbox();
    QCoro::Task<void> addProject(QString id, bool localOnly, QString name, QString rootPath);
    /// Binds a folder to a project id. A marker id that names the sandbox or a project known
    /// here with another folder throws ProjectConfirmationRequired unless `confirmed`.
    QCoro::Task<void> addExistingProject(QString id, QString rootPath, bool confirmed = false);
    /// The project id of the folder's marker file, when it holds a valid one.
    std::optional<QString> readProjectMarker(const QString &dir) const;
    QCoro::Task<void> remove(QString id, ProjectRemoveMode mode = ProjectRemoveMode::localOnly);
    QCoro::Task<void> setActive(QString id);
    QCoro::Task<void> addWorkingDirectory(QString projectId, QString dir);
    QCoro::Task<void> removeWorkingDirectory(QString projectId, QString dir);
    QCoro::Task<void> migrateProjectsToTable();
    QCoro::Task<void> pushProjectToTable(ProjectMeta meta);
    /// Turns a cloud project that vanished from the owned list into a local-only one here.
    QCoro::Task<void> downgradeToLocalOnly(QString projectId);
    /// Makes a local-only project a synced one (its meta moves into the settings' project list
    /// and the backend); nothing for any other project.
    QCoro::Task<void> syncToCloud(QString projectId);
    /// Whether a cloud project's "INSTRUCTIONS.md" differs from what was last synced (with
    /// nothing synced yet: whether it has any text); false for every other project.
    bool projectInstructionsDirty(const QString &projectId) const;
    /// Syncs a cloud project's instruction file and records its text as the synced one; answers
    /// whether the pull succeeded (false without the project files sync).
    QCoro::Task<bool> syncProjectInstructions(QString projectId);
    /// The sharing procedures; they throw StateError while nobody is signed in.
    QCoro::Task<void> leaveProject(QString projectId, QString ownerId);
    QCoro::Task<QList<Json>> listMembers(QString projectId);
    /// Whom the invitations of the user's own project went to while they wait for an answer.
    QCoro::Task<QList<Json>> listPendingMembers(QString projectId);
    QCoro::Task<void> removeMember(QString projectId, QString memberId);
    QCoro::Task<void> inviteMember(QString projectId, QString userId, QString role);
    QCoro::Task<QList<Json>> searchUsers(QString query);
    /// The user's invitations to other users' projects that wait for an answer.
    QCoro::Task<QList<Json>> listInvitations();
    QCoro::Task<void> answerInvitation(QString ownerId, QString projectId, bool accept, bool refuseOwner = false);

    bool isProjectKnown(const QString &id) const;
    /// The user's sandbox folder, or none when the app-data root is not ready.
    std::optional<QString> defaultSandboxPath() const;
    /// Whether a folder may be handed to the trash: never the app-data tree (or a folder
    /// holding it), the home folder or a file-system root.
    bool isSafeToTrash(const QString &root) const;

    static inline const QString kMarkerFileName = QStringLiteral(".tl_project_id");
    static inline const QString kMigratedPreference = QStringLiteral("projects_migrated_v1");

Q_SIGNALS:
    /// A folder was handed to the trash (or refused); tests and the UI follow removals here.
    void trashFinished(const QString &path, bool moved);

private:
    QCoro::Task<void> addProjectImpl(QString id, bool localOnly, QString name, QString rootPath);
    void bindExistingProject(const QString &id, const QString &rootPath);
    QCoro::Task<void> removeImpl(QString id, ProjectRemoveMode mode);
    void writeProjectMarker(const QString &dir, const QString &id) const;
    void moveToTrash(const QString &path);
    std::optional<QString> userId() const;
    ProjectSharing *sharing() const;
    QString instructionsText(const QString &projectId) const;

    Deps _d;
};

}  // namespace tl

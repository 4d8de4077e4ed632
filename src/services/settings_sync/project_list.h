#pragma once
// The project list the switcher shows, any project resolved by id and the active project,
// combined from the settings document's cloud projects, the per-device states, the owned
// projects mirrored from the backend and the projects other users share with the user.
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/settings_sync/project_sync_ports.h"
#include "utils/settings/project_meta.h"
#include "utils/settings/user_settings.h"

namespace tl {

class ActiveProjectIdController;
class LocalProjectStatesController;
class ProjectsController;
class UserSettingsScope;

/// Owned project rows (not deleted, newest first) decoded as metadata; bad rows are skipped.
QList<ProjectMeta> decodeOwnedProjects(const QList<MirroredRow> &rows);
/// One shared project per membership whose project row is mirrored and not deleted; the role
/// is "write" only when the membership says exactly that. With the member's `userId`, each
/// one's folder is where the project files sync keeps another user's project.
QCoro::Task<QList<ResolvedProject>> buildSharedProjects(QList<MirroredRow> memberships, ProjectMirror &mirror,
                                                        QString userId = QString());

struct ProjectListInputs {
    UserSettingsPtr settings;
    OrderedMap<LocalProjectState> localStates;
    std::optional<QList<ProjectMeta>> owned;  // none until the mirror has answered once
    QList<ResolvedProject> shared;
};

/// The list (sandbox first); `downgrade` receives the ids of cloud projects that vanished.
QList<ResolvedProject> computeAllProjects(const ProjectListInputs &in, QStringList *downgrade = nullptr);
/// Always a usable project: an unknown id resolves to the sandbox; a project without a folder
/// here works in `sandboxPath`.
ResolvedProject resolveProject(const QString &projectId, const ProjectListInputs &in, const QString &sandboxPath);

class ProjectList : public QObject {
    Q_OBJECT
public:
    ProjectList(UserSettingsScope *settings, LocalProjectStatesController *states, ActiveProjectIdController *active,
                ProjectsController *projects, std::function<std::optional<QString>()> currentUserId,
                QObject *parent = nullptr);

    /// Fed by the live queries of the local mirror.
    void setOwnedProjects(std::optional<QList<ProjectMeta>> owned);
    void setSharedProjects(QList<ResolvedProject> shared);

    QList<ResolvedProject> allProjects() const { return _all; }
    /// Throws StateError while the app-data root is not ready.
    ResolvedProject resolved(const QString &projectId) const;
    ResolvedProject activeProject() const;
    ProjectListInputs inputs() const;

Q_SIGNALS:
    void changed();

private:
    void recompute();
    QString sandboxPath() const;

    UserSettingsScope *_settings;
    LocalProjectStatesController *_states;
    ActiveProjectIdController *_active;
    ProjectsController *_projects;
    std::function<std::optional<QString>()> _userId;
    std::optional<QList<ProjectMeta>> _owned;
    QList<ResolvedProject> _shared;
    QList<ResolvedProject> _all;
};

}  // namespace tl

#pragma once
// The signed-in user's projects in the backend: rows written through the generic table sync,
// read back from the user's local mirror, and followed live. The user's own "projects" rows and
// memberships are pulled when this starts and again whenever another device or user changes
// them; every pull of the memberships also brings the rows of the projects they name, so a
// project shared with the user shows once the invitation is accepted. The instruction files
// follow the same way: a change of a file row the user may read (another device's, a
// member's, an owner's) pulls them, and so does every pull of the memberships, which first
// takes the owners' files of ended memberships off this device.
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "services/settings_sync/local_database_project_mirror.h"
#include "services/settings_sync/project_sync_ports.h"

namespace tl {

class DataSyncEngine;
class GenericSyncService;
class GlobalSyncController;
class LocalDatabase;
class ProjectFilesSyncService;
class ProjectList;

/// Project rows pushed and deleted through the generic table sync (queued while offline).
class GenericProjectRowSync : public ProjectRowSync {
public:
    explicit GenericProjectRowSync(GenericSyncService *generic);
    QCoro::Task<void> pushUpsert(Json row, QString table) override;
    QCoro::Task<void> pushDelete(QString id, QString table) override;

private:
    QPointer<GenericSyncService> _generic;
};

/// What the user's sync offers the projects (the parts of one signed-in user's sync scope).
struct SignedInProjectSyncInputs {
    QString userId;
    LocalDatabase *db = nullptr;
    GenericSyncService *generic = nullptr;
    ProjectFilesSyncService *projectFiles = nullptr;
    GlobalSyncController *controller = nullptr;
    DataSyncEngine *engine = nullptr;  // none: no live changes, the pulls at start only
};

class SignedInProjectSync : public QObject {
    Q_OBJECT
public:
    /// Feeds `list` from the mirror from now on; must go before the database closes.
    SignedInProjectSync(SignedInProjectSyncInputs in, ProjectList *list, QObject *parent = nullptr);
    ~SignedInProjectSync() override;

    ProjectRowSync *rowSync() { return &_rowSync; }
    ProjectMirror *mirror() { return &_mirror; }
    ProjectFilesSyncService *projectFiles() const;

    /// The realtime watch key of the project tables.
    static inline const QString watchKey = QStringLiteral("projects");
    /// The realtime watch key of the instruction files (the user's own and the shared ones).
    static inline const QString filesWatchKey = QStringLiteral("projectFiles");

    /// Pulls the instruction files now (another device or member wrote one, a membership
    /// began or ended, the user switched projects). A request made while a pull runs is run
    /// again after it, so nothing written meanwhile waits for the next trigger.
    void followProjectFiles(const QString &reason);

private:
    /// The rows of the projects other users share with the user, pulled after the memberships.
    void pullSharedProjects();
    /// After a pull of the memberships: the files of ended memberships go, new ones' come.
    void followMemberships();

    QString _userId;
    QPointer<GenericSyncService> _generic;
    QPointer<ProjectFilesSyncService> _projectFiles;
    QPointer<GlobalSyncController> _controller;
    QPointer<DataSyncEngine> _engine;
    GenericProjectRowSync _rowSync;
    LocalDatabaseProjectMirror _mirror;
    std::unique_ptr<ProjectListFeed> _feed;
    bool _filesPullRunning = false;
    bool _filesPullAgain = false;
};

}  // namespace tl

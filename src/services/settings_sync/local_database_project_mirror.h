#pragma once
// The project list fed from the local mirror of backend rows: the user's own "projects" rows
// and the "project_members" rows of projects other users share, followed live.
#include <QObject>

#include <memory>

#include "services/settings_sync/project_sync_ports.h"

namespace tl {

class LocalDatabase;
class LocalDatabaseWatch;
class ProjectList;

class LocalDatabaseProjectMirror : public ProjectMirror {
public:
    explicit LocalDatabaseProjectMirror(LocalDatabase &db) : _db(db) {}
    QCoro::Task<std::optional<MirroredRow>> getGenericRow(QString tableKey, QString id) override;

private:
    LocalDatabase &_db;
};

class ProjectListFeed : public QObject {
    Q_OBJECT
public:
    /// Starts the two live queries for the user and hands their results to the list.
    ProjectListFeed(LocalDatabase &db, QString userId, ProjectList *list, QObject *parent = nullptr);
    ~ProjectListFeed() override;

private:
    LocalDatabase &_db;
    LocalDatabaseProjectMirror _mirror;
    ProjectList *_list;
    std::unique_ptr<LocalDatabaseWatch> _owned;
    std::unique_ptr<LocalDatabaseWatch> _members;
    quint64 _sharedGeneration = 0;
};

}  // namespace tl

#pragma once
// The sync services of one signed-in user, built at sign-in and torn down at sign-out: the
// user's local database, the generic, dictionary and project-files sync services, the global
// sync controller (started with the sign-in pulls) and the realtime table watches.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

class BackendClient;
class DataSyncEngine;
class DictionarySyncService;
class GenericSyncService;
class GlobalSyncController;
class LocalDatabase;
class ProjectFilesSyncService;
class SyncRealtimeSource;
struct SyncServiceContainer;

struct SyncScopeConfig {
    BackendClient *client = nullptr;
    QString userId;
    /// The user's enabled feature ids and episodes switch, read at every use.
    std::function<QStringList()> enabledFeatureIds;
    std::function<bool()> episodesEnabled;
};

class SyncScope : public QObject {
    Q_OBJECT
public:
    explicit SyncScope(SyncScopeConfig config, QObject *parent = nullptr);
    ~SyncScope() override;

    /// Queues the sign-in pulls and starts the periodic chat pull.
    void start();
    /// Stops the controller and the watches and closes the database.
    void dispose();
    /// The settings' feature ids changed: a newly enabled feature drains the held-back writes.
    void onEnabledFeatureIdsChanged(const QStringList &ids);

    LocalDatabase *database() const { return _db.get(); }
    GenericSyncService *generic() const { return _generic.get(); }
    DictionarySyncService *dictionary() const { return _dictionary.get(); }
    ProjectFilesSyncService *projectFiles() const { return _projectFiles.get(); }
    GlobalSyncController *controller() const { return _controller.get(); }
    DataSyncEngine *engine() const { return _engine.get(); }
    /// The container the domain adapters read; other subsystems add their domains' runs.
    std::shared_ptr<SyncServiceContainer> services() const { return _services; }

private:
    SyncScopeConfig _config;
    std::unique_ptr<LocalDatabase> _db;
    std::unique_ptr<GenericSyncService> _generic;
    std::unique_ptr<DictionarySyncService> _dictionary;
    std::unique_ptr<ProjectFilesSyncService> _projectFiles;
    std::shared_ptr<SyncServiceContainer> _services;
    std::unique_ptr<GlobalSyncController> _controller;
    std::unique_ptr<SyncRealtimeSource> _realtime;
    std::unique_ptr<DataSyncEngine> _engine;
    bool _disposed = false;
};

}  // namespace tl

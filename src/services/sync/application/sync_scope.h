#pragma once
// The sync services of one signed-in user, built at sign-in and torn down at sign-out: the
// user's local database, the chat-session, generic, dictionary, project-files and agent-memory
// sync services, the global sync controller (started with the sign-in pulls) and the realtime
// table watches.
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/supabase/backend_types.h"
#include "services/sync/application/global_sync_controller.h"

namespace tl {

class AgentMemorySyncService;
class BackendClient;
class DataSyncEngine;
class DictionarySyncService;
class GenericSyncService;
class GlobalSyncController;
class LocalDatabase;
class ProjectFilesSyncService;
class SessionStore;
class SessionSyncService;
class SyncRealtimeSource;
struct SyncServiceContainer;

struct SyncScopeConfig {
    BackendClient *client = nullptr;
    QString userId;
    /// The user's enabled feature ids and episodes switch, read at every use.
    std::function<QStringList()> enabledFeatureIds;
    std::function<bool()> episodesEnabled;
    /// The user's chat sessions; with it the sessions are uploaded and pulled.
    std::shared_ptr<SessionStore> sessionStore;
    /// Whether a project exists on this device alone (its sessions stay here).
    std::function<bool(const QString &projectId)> localOnlyProject;
    /// This device's name as the app shows it (the conflict copies of the user's files carry it).
    QString deviceName;
    /// The longest a changed chat session waits for its upload.
    std::chrono::milliseconds chatFlushInterval{600000};
    GlobalSyncTimings controllerTimings;

    /// The intervals, shortened where the environment asks (TOLVANE_CHAT_FLUSH_MS,
    /// TOLVANE_CHAT_PULL_MS: milliseconds), so that tests of two devices need not wait minutes.
    void applyEnvironmentIntervals();
};

class SyncScope : public QObject {
    Q_OBJECT
public:
    explicit SyncScope(SyncScopeConfig config, QObject *parent = nullptr);
    ~SyncScope() override;

    /// Queues the sign-in pulls, starts the periodic chat pull, watches the user's chat sessions
    /// and uploads the sessions whose uploads a previous run left queued.
    void start();
    /// Uploads the changed chat sessions now, waiting at most `limit`; what is not sent by then
    /// stays queued for the next start. Never throws.
    QCoro::Task<void> flushChats(std::chrono::milliseconds limit);
    /// Stops the controller and the watches and closes the database.
    void dispose();
    /// The settings' feature ids changed: a newly enabled feature pulls the tables that waited
    /// for it and drains the held-back writes.
    void onEnabledFeatureIdsChanged(const QStringList &ids);

    LocalDatabase *database() const { return _parts->db.get(); }
    GenericSyncService *generic() const { return _parts->generic.get(); }
    DictionarySyncService *dictionary() const { return _parts->dictionary.get(); }
    ProjectFilesSyncService *projectFiles() const { return _parts->projectFiles.get(); }
    /// Holds the scope's services while it is kept (a push under way when the user signs out);
    /// none once disposed.
    std::shared_ptr<AgentMemorySyncService> agentMemory() const;
    SessionSyncService *sessionSync() const { return _parts->sessionSync.get(); }
    GlobalSyncController *controller() const { return _controller.get(); }
    DataSyncEngine *engine() const { return _engine.get(); }
    /// The container the domain adapters read; other subsystems add their domains' runs.
    std::shared_ptr<SyncServiceContainer> services() const { return _services; }

private:
    /// The connection to the backend came back: send what waited and fetch what others wrote.
    void onBackOnline();
    /// The client's session is no longer this user's (signed out, refused, another user): the
    /// pulls and sends stop, and what is queued waits in the user's database; the user's next
    /// sign-in starts them again.
    void onAuthStateChanged(const AuthState &state);

    /// The database and the services. Work under way on them when the scope goes (a pull waiting
    /// for the backend, a flush finishing on its own) holds them until it ends; the database is
    /// closed at disposal, so that work fails fast and what it did not send stays queued.
    struct Parts {
        std::unique_ptr<LocalDatabase> db;  // first: the services below use it until they go
        std::unique_ptr<GenericSyncService> generic;
        std::unique_ptr<DictionarySyncService> dictionary;
        std::unique_ptr<ProjectFilesSyncService> projectFiles;
        std::unique_ptr<AgentMemorySyncService> agentMemory;
        std::shared_ptr<SessionStore> sessionStore;
        std::unique_ptr<SessionSyncService> sessionSync;
        ~Parts();
    };

    SyncScopeConfig _config;
    std::shared_ptr<Parts> _parts;
    std::shared_ptr<SyncServiceContainer> _services;
    std::unique_ptr<GlobalSyncController> _controller;
    std::unique_ptr<SyncRealtimeSource> _realtime;
    std::unique_ptr<DataSyncEngine> _engine;
    bool _disposed = false;
    bool _paused = false;  // the client holds no session of this user
};

}  // namespace tl

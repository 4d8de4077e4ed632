#pragma once
// Two devices of one user against one real local backend: each has its own app-data folder
// (its own local.db), its own backend client, generic sync service, global sync controller and
// realtime watches. Device A reaches the backend through a relay that a test can cut, as a lost
// network would.
#include <QDir>
#include <QTemporaryDir>

#include <memory>

#include "services/supabase/backend_client.h"
#include "services/supabase/realtime_client.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/dictionary_sync_service.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/local_database.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/tcp_relay.h"

namespace tl::test {

#ifdef TL_TEST_HAS_BACKEND

struct SyncDevice {
    QTemporaryDir folder;  // the device's app-data folder
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<LocalDatabase> db;
    QStringList features{QStringLiteral("pest_control"), QStringLiteral("plant_care"), QStringLiteral("plant_library"),
                         QStringLiteral("cooking_recipes"), QStringLiteral("general_episodes"), QStringLiteral("schedules")};
    bool episodes = true;
    std::unique_ptr<GenericSyncService> generic;
    std::unique_ptr<DictionarySyncService> dictionary;
    std::shared_ptr<SyncServiceContainer> services = std::make_shared<SyncServiceContainer>();
    std::unique_ptr<GlobalSyncController> controller;
    std::unique_ptr<SyncRealtimeSource> realtime;
    std::unique_ptr<DataSyncEngine> engine;

    /// Signs in (creating the user when `create`) and builds the services.
    void start(const QString &url, const QString &key, const QString &email, bool create, GlobalSyncTimings timings = {},
               DataSyncTimings watchTimings = {}) {
        client = std::make_unique<BackendClient>(BackendConfig{url, key}, QString());
        client->realtime()->setTimings(1000, {100, 200, 400});
        if (create) runTask(client->signUp(email, QStringLiteral("pw-sync-devices")));
        else runTask(client->signInWithPassword(email, QStringLiteral("pw-sync-devices")));
        const QString uid = *client->currentUserId();
        db = LocalDatabase::atPath(folder.filePath(QStringLiteral("user_") + uid + QStringLiteral("/local.db")), uid);
        generic = std::make_unique<GenericSyncService>(
            uid, db.get(), client.get(), GenericSyncService::allTables(), [this] { return episodes; }, [this] { return features; });
        dictionary = std::make_unique<DictionarySyncService>(db.get(), client.get());
        services->generic = [this] { return generic.get(); };
        services->dictionary = [this] { return dictionary.get(); };
        controller = std::make_unique<GlobalSyncController>(services, timings);
        realtime = makeBackendRealtimeSource(client.get(), std::chrono::seconds(2));
        engine = std::make_unique<DataSyncEngine>(realtime.get(), controller.get(), watchTimings);
    }
    QString userId() const { return *client->currentUserId(); }

    ~SyncDevice() {
        engine.reset();
        controller.reset();
        realtime.reset();
        generic.reset();
        dictionary.reset();
        db.reset();
        client.reset();
    }
};

inline QString uniqueEmail(const char *prefix) {
    static int n = 0;
    return QStringLiteral("%1-%2-%3@example.test").arg(QLatin1String(prefix)).arg(QCoreApplication::applicationPid()).arg(++n);
}

#endif

}  // namespace tl::test

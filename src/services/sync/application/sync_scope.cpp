#include "services/sync/application/sync_scope.h"

#include <QPointer>

#include "services/supabase/backend_client.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/sync/application/dictionary_sync_service.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/project_files_sync_service.h"
#include "services/sync/local_database.h"

namespace tl {

SyncScope::SyncScope(SyncScopeConfig config, QObject *parent) : QObject(parent), _config(std::move(config)) {
    _services = std::make_shared<SyncServiceContainer>();
    if (_config.client && !_config.userId.isEmpty()) {
        _db = LocalDatabase::forUser(_config.userId);
        auto features = _config.enabledFeatureIds;
        auto episodes = _config.episodesEnabled;
        _generic = std::make_unique<GenericSyncService>(
            _config.userId, _db.get(), _config.client, GenericSyncService::allTables(),
            [episodes] { return episodes ? episodes() : true; },
            [features] { return features ? features() : QStringList(); });
        _dictionary = std::make_unique<DictionarySyncService>(_db.get(), _config.client);
        _projectFiles = std::make_unique<ProjectFilesSyncService>(_config.userId, _db.get(), _config.client);
        QPointer<SyncScope> self(this);
        _services->generic = [self]() -> GenericSyncService * { return self && !self->_disposed ? self->_generic.get() : nullptr; };
        _services->dictionary = [self]() -> DictionarySyncService * {
            return self && !self->_disposed ? self->_dictionary.get() : nullptr;
        };
        _services->projectFiles = [self]() -> ProjectFilesSyncService * {
            return self && !self->_disposed ? self->_projectFiles.get() : nullptr;
        };
    }
    _controller = std::make_unique<GlobalSyncController>(_services);
    if (_config.client) {
        _realtime = makeBackendRealtimeSource(_config.client);
        _engine = std::make_unique<DataSyncEngine>(_realtime.get(), _controller.get());
    }
}

SyncScope::~SyncScope() { dispose(); }

void SyncScope::start() {
    if (_disposed || _config.userId.isEmpty()) return;
    auto signIn = _controller->onSignedIn(_config.userId);
    Q_UNUSED(signIn);
    if (_config.enabledFeatureIds) _controller->onEnabledFeatureIdsChanged(_config.enabledFeatureIds());
}

void SyncScope::onEnabledFeatureIdsChanged(const QStringList &ids) {
    if (!_disposed) _controller->onEnabledFeatureIdsChanged(ids);
}

void SyncScope::dispose() {
    if (_disposed) return;
    _disposed = true;
    if (_engine) _engine->dispose();
    _controller->dispose();
    if (_db) _db->close();
}

}  // namespace tl

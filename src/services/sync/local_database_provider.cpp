#include "services/sync/local_database_provider.h"

#include "services/state/state_staleness_tracker.h"
#include "services/sync/local_database.h"

namespace tl {

LocalDatabaseProvider::LocalDatabaseProvider(StateStalenessHub *hub, QObject *parent) : QObject(parent), _hub(hub) {}

LocalDatabaseProvider::~LocalDatabaseProvider() {
    if (_database && _hub) _hub->detach();
}

void LocalDatabaseProvider::setUserId(const std::optional<QString> &userId) {
    const bool empty = !userId || userId->isEmpty();
    if (empty && !_database) return;
    if (!empty && _database && _database->userId() == *userId) return;
    // The old user's database is closed (its statements in flight finish first) before the
    // next one is made: nothing of one user reaches the other's file.
    _database.reset();
    if (empty) {
        if (_hub) _hub->detach();
    } else {
        _database = LocalDatabase::forUser(*userId);
        if (_hub) {
            _hub->install();
            _hub->attachForDatabase();
        }
    }
    emit databaseChanged(_database.get());
}

}  // namespace tl

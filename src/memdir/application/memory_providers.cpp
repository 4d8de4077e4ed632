/*
 * Hands out one note store and one service per project for a user, building each on first request
 * and sharing it afterwards. The service is built on the cached store, so both work on the same
 * object. Identifying the device comes first and rebuilding the index second, because the device
 * decides which notes the index lists. The device and the set of rebuilt projects outlive a
 * MemoryProviders object, so forgetMemoryDeviceState clears them together.
 */
#include "memdir/application/memory_providers.h"

#include <QSet>

#include "memdir/application/memory_service.h"
#include "memdir/data/memory_local_data_source.h"
#include "memdir/data/memory_paths.h"
#include "utils/host_platform.h"
#include "utils/log.h"

namespace tl {

namespace {
// The projects whose index was rebuilt since the device became known (process-wide).
QSet<QString> &indexScopedProjects() {
    static QSet<QString> projects;
    return projects;
}
}  // namespace

void forgetMemoryDeviceState() {
    forgetCurrentDeviceIdentity();
    // Forgetting the device alone would leave projects marked as rebuilt, and their indexes would
    // keep the former device's selection.
    indexScopedProjects().clear();
}

MemoryProviders::MemoryProviders(QString userId, DeviceIdSource deviceId, SyncHookSource syncHook)
    : _userId(std::move(userId)), _deviceId(std::move(deviceId)), _syncHook(std::move(syncHook)) {}

std::shared_ptr<MemoryLocalDataSource> MemoryProviders::repository(const QString &projectId) {
    if (_userId.isEmpty()) return nullptr;
    const QString key = memoryProjectIdOrSandbox(projectId);
    auto &slot = _repositories[key];
    if (!slot) slot = std::make_shared<MemoryLocalDataSource>(_userId, key);
    return slot;
}

std::shared_ptr<MemoryService> MemoryProviders::service(const QString &projectId) {
    std::shared_ptr<MemoryLocalDataSource> store = repository(projectId);
    if (!store) return nullptr;
    const QString key = memoryProjectIdOrSandbox(projectId);
    auto &slot = _services[key];
    if (!slot) slot = std::make_shared<MemoryService>(key, store, _syncHook ? _syncHook(key) : nullptr, _userId);
    return slot;
}

QCoro::Task<void> MemoryProviders::ensureDeviceIdentity(QString projectId) {
    if (!currentDeviceIdentity() && _deviceId) {
        try {
            auto reading = _deviceId();
            const QString deviceId = co_await std::move(reading);
            if (!deviceId.isEmpty()) {
                auto identifying = DeviceIdentity::forDevice(deviceId);
                const DeviceIdentity device = co_await std::move(identifying);
                setCurrentDeviceIdentity(device);
            }
        } catch (const std::exception &) {
            // Unknown for now; the next conversation tries again.
        }
    }
    const QString key = memoryProjectIdOrSandbox(projectId);
    // Without a device the project stays unmarked, so a later call can still rebuild its index.
    if (!currentDeviceIdentity() || indexScopedProjects().contains(key)) co_return;
    // Marked before the attempt, so a failed rebuild is logged and not repeated until
    // forgetMemoryDeviceState clears the set.
    indexScopedProjects().insert(key);
    if (std::shared_ptr<MemoryLocalDataSource> store = repository(key)) {
        try {
            store->rebuildIndex(MemoryScope::user);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[memory] index rebuild failed: ") + QString::fromUtf8(e.what()));
        }
    }
}

}  // namespace tl

#pragma once
// The memory store and service of each project of the signed-in user, and the one-time set-up
// of the current device, after which each project's index is rebuilt once so that it lists
// only the notes that apply to this machine.
#include <QHash>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

class MemoryLocalDataSource;
class MemoryService;
class MemorySyncHook;

class MemoryProviders {
public:
    /// The installation's device id (32 hexadecimal characters); empty or a failure: unknown.
    using DeviceIdSource = std::function<QCoro::Task<QString>()>;
    /// The project's memory sync hook; none: changes are not uploaded.
    using SyncHookSource = std::function<std::shared_ptr<MemorySyncHook>(const QString &projectId)>;

    MemoryProviders(QString userId, DeviceIdSource deviceId, SyncHookSource syncHook = {});

    const QString &userId() const { return _userId; }
    /// The store of the user's notes of the project; none while nobody is signed in.
    std::shared_ptr<MemoryLocalDataSource> repository(const QString &projectId);
    /// The project's shared service (no selector); none while nobody is signed in.
    std::shared_ptr<MemoryService> service(const QString &projectId);

    /// Sets the current device when it is still unknown, then rebuilds the project's index
    /// once per run. Never fails.
    QCoro::Task<void> ensureDeviceIdentity(QString projectId);

private:
    QString _userId;
    DeviceIdSource _deviceId;
    SyncHookSource _syncHook;
    QHash<QString, std::shared_ptr<MemoryLocalDataSource>> _repositories;
    QHash<QString, std::shared_ptr<MemoryService>> _services;
};

/// Forgets the current device and which project indexes were rebuilt: the device id is the
/// signed-in user's, so the next user's memory learns its own.
void forgetMemoryDeviceState();

}  // namespace tl

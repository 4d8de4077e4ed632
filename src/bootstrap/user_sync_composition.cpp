/*
 * Turns a user's inputs into the configuration of the sync scope. Settings are passed on as
 * closures that ask the reader at each call, so later changes take effect without a new
 * configuration. When a session store is given, a check that marks local-only projects goes with
 * it.
 */
#include "bootstrap/user_sync_composition.h"

#include "chat_session/cc_remote_control_host.h"
#include "utils/atomic_file.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"

namespace tl {

namespace {
/// A project that exists on this device alone keeps its project metadata in the device's
/// project state file; its conversations are never uploaded.
bool isLocalOnlyProject(const QString &userId, const QString &projectId) {
    // Read from disk at each call. A missing file, broken JSON or an unknown project all mean
    // false, so the project is not treated as local-only. {"p1": {"meta": {}}} makes p1 local,
    // since an empty object is enough; {"p1": {}} does not.
    const std::optional<QByteArray> bytes = readFileBytes(FileToolsSandbox::projectStatePath(userId));
    if (!bytes) return false;
    const std::optional<Json> states = parseJson(*bytes);
    if (!states || !states->is_object()) return false;
    const auto it = states->find(projectId.toStdString());
    if (it == states->end() || !it->is_object()) return false;
    const auto meta = it->find("meta");
    return meta != it->end() && meta->is_object();
}
}  // namespace

SyncScopeConfig userSyncConfig(UserSyncInputs in) {
    SyncScopeConfig sync;
    sync.client = in.client;
    sync.userId = in.userId;
    sync.deviceName = resolveRemoteDeviceName(remoteDeviceInfo());
    auto reader = in.settingsReader;
    sync.enabledFeatureIds = [reader]() -> QStringList {
        const std::shared_ptr<const UserSettings> settings = reader ? reader() : nullptr;
        return settings ? settings->enabledFeatureIds : QStringList();
    };
    sync.episodesEnabled = [reader] {
        const std::shared_ptr<const UserSettings> settings = reader ? reader() : nullptr;
        // Without settings episodes count as enabled, whereas the feature list above is empty.
        return settings ? settings->episodesEnabled : true;
    };
    if (in.sessionStore) {
        sync.sessionStore = std::move(in.sessionStore);
        const QString userId = in.userId;
        sync.localOnlyProject = [userId](const QString &projectId) { return isLocalOnlyProject(userId, projectId); };
    }
    sync.applyEnvironmentIntervals();
    return sync;
}

}  // namespace tl

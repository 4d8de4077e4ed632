#pragma once
// What the signed-in user's cloud sync is started with: the backend, the features whose tables
// sync, and (when the scope brings no upload of its own) the conversations, leaving out those of
// projects that exist on this device alone.
#include <QString>

#include <functional>
#include <memory>

#include "services/sync/application/sync_scope.h"

namespace tl {

class BackendClient;
class SessionStore;
struct UserSettings;

struct UserSyncInputs {
    BackendClient *client = nullptr;
    QString userId;
    /// The user's settings document (unset or not loaded: no optional feature, episodes on).
    std::function<std::shared_ptr<const UserSettings>()> settingsReader;
    /// The conversations to upload and pull; none: their sync is provided elsewhere.
    std::shared_ptr<SessionStore> sessionStore;
};

SyncScopeConfig userSyncConfig(UserSyncInputs in);

}  // namespace tl

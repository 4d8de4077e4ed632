#pragma once
// Where the chat's "always allow" answers store their permission updates: the user's settings,
// a project's shared or local settings layer, or the conversation's own session state. Built by
// the signed-in scope over the settings it has.
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "types/permission_update.h"

namespace tl {

class SettingsStore;
class UserSettingsScope;
struct SessionScope;

using ChatPermissionUpdater = std::function<QCoro::Task<void>(PermissionUpdate update, QString conversationId)>;

/// Applies each update through the settings subsystem's permission update applier. A session
/// destination changes the conversation's scope; the others need `settings` (user) or `store`
/// (project and local layers), and an update whose destination is missing fails.
ChatPermissionUpdater makeChatPermissionUpdater(UserSettingsScope *settings, std::shared_ptr<SettingsStore> store,
                                                std::function<std::shared_ptr<SessionScope>(const QString &)> sessionScope,
                                                std::function<QString()> userId);

}  // namespace tl

#pragma once
// The hooks of the signed-in user's conversations: which hooks a conversation of a project runs,
// and the user's settings followed so that a hooks configuration changed on any device reaches
// every open conversation.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/hooks/hook_config.h"
#include "utils/json.h"

class QObject;

namespace tl {

class AiSettingsSource;
class SettingsStore;
class UserSettingsScope;
struct UserSettings;

struct ConversationHooksInputs {
    QString userId;
    /// The user's settings document (unset: only the hooks `settings` gives).
    std::function<std::shared_ptr<const UserSettings>()> settingsReader;
    AiSettingsSource *settings = nullptr;
    /// The project and local layers (none: the user's own hooks under the managed ones).
    std::shared_ptr<SettingsStore> settingsStore;
    /// The machine's managed settings, read when first needed.
    std::function<const Json &()> managedSettings;
};

/// The hooks a conversation of the project runs, per event in the order user, project, local,
/// managed, as the layers' switches allow; none while the user's settings are not loaded.
QCoro::Task<std::optional<HooksSettings>> loadConversationHooks(ConversationHooksInputs in, QString projectId);

/// Follows the settings document for as long as `context` lives: each value serves the
/// conversations set up before it arrived, and a hooks configuration another device changed is
/// pushed to the hooks snapshot. Nothing without both sources.
void followHooksSettings(QObject *context, UserSettingsScope *userSettings, AiSettingsSource *settings);

}  // namespace tl

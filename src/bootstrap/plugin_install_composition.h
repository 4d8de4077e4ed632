#pragma once
// What the conversation's host does once the install tool has installed a plugin: enable it in
// the scope it was installed at (for the conversation's project) and make plugins load again.
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "bootstrap/conversation_basics.h"
#include "plugin_system/lsp_recommendation.h"

namespace tl {

class AiTool;
class SettingsStore;
struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

struct PluginInstalledHostInputs {
    QString userId;
    QString projectId;
    std::function<UserSettingsPtr()> settingsReader;
    std::function<UserSettingsPtr(const std::function<UserSettingsPtr(const UserSettingsPtr &)> &)> settingsUpdater;
    std::shared_ptr<SettingsStore> store;
    /// The application's plugin reload (none: only the installed-plugins snapshot is dropped).
    std::function<void()> reloadPlugins;
};

/// Writes the enabled flag true for the plugin in the scope named `scopeName` ("user",
/// "project", "local"), then drops the user's installed-plugins snapshot and reloads plugins.
QCoro::Task<void> enableInstalledPlugin(PluginInstalledHostInputs inputs, QString pluginId, QString scopeName);

/// Installs a recommended language-server plugin from its marketplace for the inputs' user,
/// enables it at user scope and reloads plugins; false without a user and on any failure (logged).
QCoro::Task<bool> installRecommendedLspPlugin(PluginInstalledHostInputs inputs, LspPluginRecommendation recommendation);

/// What the install tool reads of a conversation.
struct PluginInstallToolInputs : ConversationBasics {
    /// The active project id at each call (unset: the conversation's project).
    std::function<QString()> activeProjectId;
    /// After the tool installed a plugin (id, scope name): enable it and reload plugins (unset:
    /// the plugin stays installed but not enabled).
    std::function<QCoro::Task<void>(QString pluginId, QString scopeName)> onPluginInstalled;
};

/// The install tool of a conversation: its user, the active project's folder and the
/// conversation's installed callback.
std::shared_ptr<AiTool> makePluginInstallTool(const PluginInstallToolInputs &inputs);

}  // namespace tl

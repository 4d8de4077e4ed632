#pragma once
// What the plugin pages reach of the signed-in user, gathered in one place: the user id, the
// settings handles the plugin system writes through, the active project and its folder, the
// user's plugin secrets, and the plugin reload that follows every change.
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/plugin_list_provider.h"

namespace tl {

class PluginOptionSnapshots;
class PluginSecretsStore;
class SettingsContext;
class SecretStorage;
class UserSettingsController;

struct PluginPageAccess {
    /// Empty when nobody is signed in: every action then does nothing.
    QString userId;
    PluginSettingsAccess settings;
    /// The active project ("default-sandbox" when none was chosen).
    QString projectId;
    /// The active project's folder on this device, when it has one.
    std::optional<QString> projectFolder;
    UserSettingsController *controller = nullptr;
    /// The option values of the user's plugins; gone once the user signed out.
    QPointer<PluginOptionSnapshots> pluginOptions;
    /// Where the handles came from (the plugin reload after a change asks it again).
    QPointer<SettingsContext> context;

    bool signedIn() const { return !userId.isEmpty(); }
};

/// The handles of `context`'s signed-in user (read afresh on every call: sign-in and sign-out
/// change them); none for no context.
PluginPageAccess pluginPageAccessOf(SettingsContext *context);

/// Forgets the installed-plugins snapshot and the cache exclusions of the user and reloads the
/// loaded plugins, so that commands, skills and other plugin parts load again.
void reloadPluginsForPages(SettingsContext *context);

/// The enabled map of the active project's effective settings (user, project, local and
/// managed layers); the user layer's map when the layers cannot be read.
QCoro::Task<EnabledPluginsMap> effectiveEnabledPlugins(PluginPageAccess access);

/// The signed-in user's plugin secrets store.
std::shared_ptr<PluginSecretsStore> pluginSecretsStoreFor(const QString &userId);
/// Tests: the storage behind every store made by pluginSecretsStoreFor (null: the default).
void setPluginPagesSecretStorageForTesting(std::shared_ptr<SecretStorage> storage);

}  // namespace tl

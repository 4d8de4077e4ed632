/*
 * Gathers the signed-in user's handles into one value that the plugin pages pass to their actions
 * and coroutines. The access struct is a snapshot of ids and pointers, but its settings reader and
 * updater ask the context again on each call. The remaining functions build on the same scope: one
 * drops cached plugin state and triggers a reload, one computes the enabled map across the
 * settings layers, and one makes the secrets store, whose backing storage can be replaced for the
 * whole process.
 */
#include "app/settings/plugin_page_access.h"

#include "app/settings/settings_context.h"
#include "chat_session/cc_chat_providers.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_secrets_store.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/settings/managed_settings.h"

namespace tl {

namespace {
std::shared_ptr<SecretStorage> &pluginPagesSecretStorageOverride() {
    static std::shared_ptr<SecretStorage> storage;
    return storage;
}
}  // namespace

// Without a sign-in the result carries the context and nothing else, so callers check signedIn
// before they use the other handles.
PluginPageAccess pluginPageAccessOf(SettingsContext *context) {
    PluginPageAccess access;
    if (!context) return access;
    access.context = context;
    const SettingsScopeInputs scope = context->scopeInputs();
    if (!scope.signedIn() || scope.userId.isEmpty()) return access;
    access.userId = scope.userId;
    access.projectId = scope.currentProjectId();
    access.controller = context->settingsController();
    access.pluginOptions = scope.pluginOptions;
    access.settings.userId = access.userId;
    access.settings.store = scope.settingsStore;
    // The closures hold a guarded pointer because coroutines keep copies of the access while they
    // wait: once the context is destroyed, both closures return null instead of touching it.
    QPointer<SettingsContext> ctx(context);
    access.settings.settingsReader = [ctx]() -> UserSettingsPtr { return ctx ? ctx->settings() : nullptr; };
    access.settings.settingsUpdater =
        [ctx](const std::function<UserSettingsPtr(const UserSettingsPtr &)> &mutate) -> UserSettingsPtr {
        UserSettingsController *controller = ctx ? ctx->settingsController() : nullptr;
        // No update is attempted until the controller has settings, so the mutation is not run on
        // a missing base.
        if (!controller || !controller->settings()) return nullptr;
        return controller->update(mutate);
    };
    // A folder that cannot be determined counts as no folder; the rest of the access stays usable.
    if (!access.projectId.isEmpty()) {
        try {
            access.projectFolder = FileToolsSandbox::projectDirPathSync(access.userId, access.projectId);
        } catch (const std::exception &) {
            access.projectFolder.reset();
        }
    }
    return access;
}

// The cached state is dropped before the reload is triggered, so that the reload does not start
// from the old snapshot. The chats' reload callback is preferred, and the provider is invalidated
// directly only when there are no chats or they have no callback.
void reloadPluginsForPages(SettingsContext *context) {
    const SettingsScopeInputs scope = context ? context->scopeInputs() : SettingsScopeInputs{};
    if (!scope.signedIn() || scope.userId.isEmpty()) return;
    resetInMemoryInstalledPlugins(scope.userId);
    clearPluginCacheExclusions(scope.userId);
    if (DurevudChatProviders *chats = scope.currentChats(); chats && chats->services().reloadPlugins)
        chats->services().reloadPlugins();
    else if (LoadedPluginsProvider *plugins = scope.plugins)
        plugins->invalidate();
}

// Takes the access by value since a coroutine keeps its parameters in its frame, while a reference
// could dangle after the first suspension. The user layer's map is read up front and returned when
// nobody is signed in, the store is missing or the computation throws.
QCoro::Task<EnabledPluginsMap> effectiveEnabledPlugins(PluginPageAccess access) {
    const UserSettingsPtr user = access.settings.settingsReader ? access.settings.settingsReader() : nullptr;
    EnabledPluginsMap fallback = user ? EnabledPluginsMap(user->enabledPlugins) : EnabledPluginsMap();
    if (!access.signedIn() || !user || !access.settings.store) co_return fallback;
    try {
        auto computing = computeEffectiveSettings(*access.settings.store, user, access.userId, access.projectId,
                                                  loadManagedFileSettings().value_or(Json::object()));
        const UserSettings effective = co_await std::move(computing);
        co_return EnabledPluginsMap(effective.enabledPlugins);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[plugins] effective settings unavailable: ") + QString::fromUtf8(e.what()));
    }
    co_return fallback;
}

// Makes a new store object on each call; a storage set for tests takes precedence whatever the
// user id.
std::shared_ptr<PluginSecretsStore> pluginSecretsStoreFor(const QString &userId) {
    std::shared_ptr<SecretStorage> storage = pluginPagesSecretStorageOverride();
    if (!storage) storage = PluginSecretsStore::defaultStorage(userId);
    return std::make_shared<PluginSecretsStore>(userId, std::move(storage));
}

void setPluginPagesSecretStorageForTesting(std::shared_ptr<SecretStorage> storage) {
    pluginPagesSecretStorageOverride() = std::move(storage);
}

}  // namespace tl

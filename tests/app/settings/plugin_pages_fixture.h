/*
 * Builds a signed-in plugin environment from the bottom up and takes it down in reverse. The
 * controller loads from the in-memory repository, the AI source reads the controller, the scope
 * borrows the AI source, and the context reaches controller and scope through getters that look
 * them up on each call. When settings change, the controller's signal makes the context notify its
 * readers. Raw pointers and lambdas tie these objects together, so the order in SetUp and TearDown
 * must be kept when a part is added.
 */
#pragma once
// The plugin pages' surroundings: the user "u1" signed in with plugin folders below a
// temporary application-data root, a user settings controller over an in-memory document, the
// project layers in memory, plugin secrets in memory, the settings context the view models
// read, toasts caught, and marketplaces laid out as folders on disk.
#include <gtest/gtest.h>

#include <QHash>

#include <memory>

#include "app/settings/plugin_page_access.h"
#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "app/settings/settings_scope_inputs.h"
#include "app/toast.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/user_settings_ai_source.h"
#include "plugin_system/marketplace_install_fixture.h"
#include "plugin_system/plugin_options_settings.h"
#include "plugin_system/plugin_secrets_store.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/coro_test.h"
#include "utils/errors.h"

namespace tl::test {

class PagesSecretStorage : public SecretStorage {
public:
    // A missing key gives nullopt, which stays distinct from a stored empty string.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        const auto it = entries.constFind(key);
        co_return it == entries.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        entries.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        entries.remove(key);
        co_return;
    }
    QHash<QString, QString> entries;
};

class PluginPagesFixture : public MarketplaceInstallFixture {
public:
    void SetUp() override {
        MarketplaceInstallFixture::SetUp();
        UserSettingsController::Timings fast;
        fast.saveDebounce = std::chrono::milliseconds(1);
        fast.suppressionAfterSave = std::chrono::milliseconds(1);
        controller = std::make_unique<UserSettingsController>(repo, std::function<void()>(), FeatureListProvider(), fast);
        // Settings are null until the first load has finished, and the helpers below dereference
        // them without a check. A failed wait leaves SetUp here, with scope and context still
        // unset.
        ASSERT_TRUE(spinUntil([&] { return controller->settings() != nullptr; }));
        ai = std::make_unique<UserSettingsAiSource>([this] { return controller.get(); });
        SignedInScopeConfig config;
        config.userId = QStringLiteral("u1");
        config.settings = ai.get();
        config.settingsStore = layers;
        config.activeProjectId = QStringLiteral("proj1");
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{}, std::nullopt);
        scope = std::make_unique<SignedInScope>(std::move(config));
        context = std::make_unique<SettingsContext>(nullptr);
        // The scope is never started, so its plugin option values stand beside it.
        context->scopeInputsGetter = [this] {
            SettingsScopeInputs in = settingsScopeInputsOf(scope.get());
            in.pluginOptions = &pluginOptions;
            return in;
        };
        context->settingsGetter = [this] { return controller.get(); };
        // The context is the receiver, so Qt drops this connection when the context is destroyed
        // and the lambda cannot run on a dead object.
        QObject::connect(controller.get(), &UserSettingsController::stateChanged, context.get(),
                         [this] { context->notifySettingsChanged(); });
        // This hook and the toast overlay below are set through free or static functions, outside
        // the fixture's own members, so TearDown has to clear both.
        setPluginPagesSecretStorageForTesting(secrets);
        followConfigs = followPluginConfigs(*controller, pluginOptions);
        AppToast::setRootOverlay(&overlay);
        QObject::connect(&overlay, &ToastOverlay::toastShown,
                         [this](int, const QString &message, const QString &) { toasts << message; });
    }
    void TearDown() override {
        AppToast::setRootOverlay(nullptr);
        setPluginPagesSecretStorageForTesting(nullptr);
        // Disconnected while the controller still exists, using the handle kept from SetUp.
        QObject::disconnect(followConfigs);
        context.reset();
        // Disposal runs to its end while the AI source and the controller are still alive, since
        // the scope holds a raw pointer to the former. The check covers a SetUp that stopped
        // early.
        if (scope) runTask(scope->dispose());
        scope.reset();
        ai.reset();
        controller.reset();
        MarketplaceInstallFixture::TearDown();
    }

    UserSettingsPtr settings() const { return controller->settings(); }
    // Gives nullopt when the plugin has no entry, so comparing with false holds just for one
    // switched off explicitly.
    std::optional<bool> userEnabled(const QString &id) const { return orderedMapValue(settings()->enabledPlugins, id); }
    QString lastToast() const { return toasts.isEmpty() ? QString() : toasts.last(); }

    /// A marketplace folder (not yet added) holding plugin folders at ./plugins/<name>.
    QString marketFolder(const QString &name, const Json &entries) {
        const QString root = path("markets/" + name);
        writeCatalogue(root, name, entries);
        return root;
    }
    // Adds a command file beside the manifest, so the plugin folder has some content of its own.
    static void writeManifest(const QString &folder, const Json &manifest) {
        writeFile(folder + "/.zazova-plugin/plugin.json", QByteArray::fromStdString(manifest.dump()));
        writeFile(folder + "/commands/hello.md", "hello");
    }

    std::shared_ptr<MemorySettingsRepository> repo = std::make_shared<MemorySettingsRepository>();
    std::shared_ptr<MemorySettingsStore> layers = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<PagesSecretStorage> secrets = std::make_shared<PagesSecretStorage>();
    // Declared in the order they are built, so plain member destruction would also release
    // context, scope, AI source and controller in that order.
    std::unique_ptr<UserSettingsController> controller;
    std::unique_ptr<UserSettingsAiSource> ai;
    std::unique_ptr<SignedInScope> scope;
    std::unique_ptr<SettingsContext> context;
    ToastOverlay overlay;
    PluginOptionSnapshots pluginOptions;
    QMetaObject::Connection followConfigs;
    QStringList toasts;
};

}  // namespace tl::test

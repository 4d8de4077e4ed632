#pragma once
// The settings pages' surroundings for tests: a user settings controller over an in-memory
// document, a signed-in user's scope (a fixed catalogue, or the real local backend), and the
// settings context that the pages' view models read.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/user_settings_ai_source.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"

namespace tl::test {

inline AiModel sampleModel(const QString &id, AiModelSource source = AiModelSource::builtin, const QString &providerName = {}) {
    AiModel m;
    m.id = id;
    m.displayName = id.section(QLatin1Char(':'), 1);
    m.source = source;
    AiSubModel chat;
    chat.baseUrl = QStringLiteral("http://127.0.0.1:9/v1");
    chat.model = providerName.isEmpty() ? m.displayName + QStringLiteral("-provider") : providerName;
    chat.apiKey = QStringLiteral("sk-test");
    m.children.emplace(QStringLiteral("chat"), chat);
    return m;
}

struct SettingsPagesEnv {
    QTemporaryDir root;
    std::shared_ptr<MemorySettingsRepository> repo = std::make_shared<MemorySettingsRepository>();
    std::unique_ptr<UserSettingsController> controller;
    std::unique_ptr<UserSettingsAiSource> ai;
    std::unique_ptr<SignedInScope> scope;
    std::unique_ptr<SettingsContext> context;
    /// The project and local layers of the signed-in user's scope (none unless set before start).
    std::shared_ptr<SettingsStore> layerStore;
    /// The fixed catalogue when started without a backend.
    std::shared_ptr<FixedCatalogSource> fixedCatalogue;

    /// `client` null: the fixed catalogue; else the backend's catalogue and repositories.
    void start(std::vector<AiModel> catalogue, std::optional<QString> defaultSmallFast, BackendClient *client = nullptr,
               const QString &userId = QStringLiteral("u1")) {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        UserSettingsController::Timings fast;
        fast.saveDebounce = std::chrono::milliseconds(1);
        fast.suppressionAfterSave = std::chrono::milliseconds(1);
        controller = std::make_unique<UserSettingsController>(repo, std::function<void()>(), FeatureListProvider(), fast);
        ASSERT_TRUE(spinUntil([&] { return controller->settings() != nullptr; }));
        ai = std::make_unique<UserSettingsAiSource>([this] { return controller.get(); });
        SignedInScopeConfig config;
        config.client = client;
        config.userId = userId;
        config.settings = ai.get();
        config.settingsStore = layerStore;
        if (!client) config.catalogue = fixedCatalogue = std::make_shared<FixedCatalogSource>(std::move(catalogue), defaultSmallFast);
        scope = std::make_unique<SignedInScope>(std::move(config));
        context = std::make_unique<SettingsContext>(nullptr);
        context->scopeInputsGetter = [this] { return settingsScopeInputsOf(scope.get()); };
        context->settingsGetter = [this] { return controller.get(); };
        QObject::connect(controller.get(), &UserSettingsController::stateChanged, context.get(),
                         [this] { context->notifySettingsChanged(); });
    }
    ~SettingsPagesEnv() {
        context.reset();
        if (scope) runTask(scope->dispose());
        scope.reset();
        controller.reset();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    UserSettingsPtr settings() const { return controller->settings(); }
    void setEnabled(const QStringList &ids) {
        controller->updateValue([&](const UserSettings &s) {
            UserSettings n = s;
            n.ai.enabledModelIds = ids;
            return n;
        });
    }
};

}  // namespace tl::test

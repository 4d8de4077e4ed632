// The model dock against a signed-in scope: the enabled models with their cost ratios and the
// conversation's current model, a switch that is announced and marked, and a failed switch that
// leaves the previous model marked.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/composer_docks/composer_docks_context.h"
#include "app/toast.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "services/api/custom_model_key_store.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "support/scripted_custom_model.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

// Builds a signed-in scope from in-memory settings and a fixed catalogue of two custom models,
// hangs it on a docks context and drives the model dock through it. Loading fills the model list
// for one conversation; three switches then run in turn, and after each the last toast and the
// current model id are compared, so later steps depend on the earlier ones.
TEST(ModelDock, ListsSwitchesAndKeepsTheMarkWhenASwitchFails) {
    CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
    QTemporaryDir project;
    FileToolsSandbox::setAppDataRootForTesting(project.filePath("app-data"));
    InMemoryAiSettings aiSettings;
    AiModel first = test::scriptedCustomModel("http://127.0.0.1:9");
    first.displayName = "通用模型";
    first.children[QStringLiteral("chat")].inputPricePerMtok = 2.5;
    AiModel second = first;
    second.id = "custom:b";
    second.displayName = "长上下文";
    // Twice the first model's 2.5, so the list must show 2.00x beside 1.00x.
    second.children[QStringLiteral("chat")].inputPricePerMtok = 5;
    aiSettings.enabledIds = {first.id, second.id};
    SignedInScopeConfig config;
    config.userId = QStringLiteral("user-model-dock");
    // The config takes a plain pointer, so the settings are declared before the scope and outlive
    // it.
    config.settings = &aiSettings;
    config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{first, second});
    const QString root = project.path();
    config.projectRootFor = [root](const QString &) { return root; };
    auto scope = std::make_unique<SignedInScope>(config);

    ToastOverlay overlay;
    QSignalSpy toasts(&overlay, &ToastOverlay::toastShown);
    AppToast::setRootOverlay(&overlay);
    ComposerDocksContext docks(nullptr);
    docks.setScope(scope.get());
    runTask(docks.loadModels("conv-1"));
    ASSERT_EQ(docks.models()->count(), 2);
    EXPECT_EQ(docks.models()->get(0)["ratio"], "1.00x");
    EXPECT_EQ(docks.models()->get(1)["ratio"], "2.00x");
    EXPECT_EQ(docks.models()->get(1)["builtIn"], false);
    runTask(docks.switchModel("conv-1", "custom:a"));
    EXPECT_EQ(toasts.last().at(1).toString(), "已切换到 通用模型");
    EXPECT_EQ(docks.currentModelId(), "custom:a");
    runTask(docks.switchModel("conv-1", "custom:b"));
    EXPECT_EQ(toasts.last().at(1).toString(), "已切换到 长上下文");
    EXPECT_EQ(docks.currentModelId(), "custom:b");
    // No model in the catalogue has this id, so the switch must fail with a toast and leave
    // custom:b current.
    runTask(docks.switchModel("conv-1", "custom:gone"));
    EXPECT_TRUE(toasts.last().at(1).toString().startsWith("切换模型失败："));
    EXPECT_EQ(docks.currentModelId(), "custom:b");
    // The overlay is a local, so the global pointer to it is cleared before it goes out of scope.
    AppToast::setRootOverlay(nullptr);
    runTask(scope->dispose());
    FileToolsSandbox::setAppDataRootForTesting({});
}

}  // namespace TL_UNITY_ID

// The compositions read the signed-in user's settings document: the models enabled there are
// the models a conversation can use, the small fast model picked there is the titler's, and
// the default permission mode comes from it.
#include <gtest/gtest.h>

#include "bootstrap/model_access.h"
#include "bootstrap/user_settings_ai_source.h"
#include "chat_session/cc_conversation_titler.h"
#include "services/settings_sync/settings_fakes.h"
#include "services/settings_sync/user_settings_scope.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Builds a custom model whose id is also its display name and chat model name, so a check on the
// id tells which entry was chosen.
AiModel namedModel(const QString &id) {
    AiModel model;
    model.id = id;
    model.displayName = id;
    model.source = AiModelSource::custom;
    AiSubModel chat;
    chat.protocol = AiModelProtocol::openaiCompat;
    chat.baseUrl = "http://127.0.0.1:9";
    chat.model = id;
    chat.apiKey = "sk-" + id;
    model.children[QStringLiteral("chat")] = chat;
    return model;
}

}  // namespace

// Fills a stored document, reads every value back through the source, and then lets ModelAccess
// choose models from it.
TEST(UserSettingsAiSource, TheSettingsDocumentChoosesTheModelsAndModes) {
    auto repo = std::make_shared<test::MemorySettingsRepository>();
    // The enabled model is b and the small fast model is a, so a mix-up between the two settings
    // would show in the checks.
    repo->stored.ai.enabledModelIds = {"custom:b"};
    repo->stored.ai.smallFastModelId = QString("custom:a");
    repo->stored.permissions.defaultMode = "acceptEdits";
    repo->stored.activePersonaId = "dev";
    repo->stored.appendSystemPrompt = QString("Always answer briefly.");
    // The reply language and the interface language are separate settings, and they differ here so
    // that neither can stand in for the other.
    repo->stored.ai.language = QString("en");
    repo->stored.ui.language = QString("zh-CN");
    UserSettingsTimings timings;
    // A short debounce keeps the save at the end of the test quick.
    timings.saveDebounce = std::chrono::milliseconds(10);
    UserSettingsScope scope([repo] { return repo; }, nullptr, nullptr, {}, {}, timings);
    UserSettingsAiSource settings([&scope] { return scope.controller(); });
    // Loading is asynchronous, so the getters are checked only after this wait reports success.
    EXPECT_TRUE(runTask(settings.waitUntilLoaded(std::chrono::seconds(5))));

    EXPECT_EQ(settings.enabledModelIds(), QStringList{"custom:b"});
    EXPECT_EQ(settings.smallFastModelId(), QString("custom:a"));
    EXPECT_EQ(settings.defaultPermissionMode(), PermissionMode::acceptEdits);
    ASSERT_TRUE(settings.hooksSettings().has_value());
    EXPECT_EQ(settings.activePersonaId(), QString("dev"));
    // No custom prompt was stored, so the value is absent, while the appended prompt is reported
    // independently of it.
    EXPECT_EQ(settings.customSystemPrompt(), std::nullopt);
    EXPECT_EQ(settings.appendSystemPrompt(), QString("Always answer briefly."));
    EXPECT_EQ(settings.replyLanguage(), QString("en"));
    EXPECT_EQ(settings.interfaceLanguage(), QString("zh-CN"));

    // The conversation's model is the one enabled in the settings.
    ModelAccess models(std::make_shared<FixedCatalogSource>(std::vector<AiModel>{namedModel("custom:a"), namedModel("custom:b")}),
                       &settings, [] { return std::optional<QString>("user-1"); }, nullptr, QString());
    const ChatEndpointPtr endpoint = runTask(models.chatEndpoint("conv-1"));
    ASSERT_TRUE(endpoint);
    // The catalogue lists a first, so getting b shows that the enabled list decides and not the
    // catalogue's order.
    EXPECT_EQ(endpoint->model.id, QString("custom:b"));
    const SmallFastChatClients small = runTask(models.smallFastChatClients());
    // The small model speaks the OpenAI-compatible protocol, so only the client for that protocol
    // is filled in.
    EXPECT_TRUE(small.openAi);
    EXPECT_FALSE(small.varavavav);

    EXPECT_TRUE(settings.setSmallFastModelId("custom:b"));
    // The change is saved after a delay; flush() forces it out, so the repository can be checked
    // right away.
    runTask(settings.flush());
    EXPECT_EQ(repo->stored.ai.smallFastModelId, QString("custom:b")) << "the pick is saved to the document";

    // With no controller, as when nobody's settings are loaded, getters return nothing or the
    // default mode and the setter reports false instead of failing.
    UserSettingsAiSource unloaded([]() -> UserSettingsController * { return nullptr; });
    EXPECT_EQ(unloaded.hooksSettings(), std::nullopt);
    EXPECT_FALSE(unloaded.setSmallFastModelId("x"));
    EXPECT_EQ(unloaded.defaultPermissionMode(), PermissionMode::defaultMode);
    EXPECT_EQ(unloaded.activePersonaId(), std::nullopt);
    EXPECT_EQ(unloaded.interfaceLanguage(), std::nullopt);
}

}  // namespace TL_UNITY_ID

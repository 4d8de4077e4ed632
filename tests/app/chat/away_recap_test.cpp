// The away recap in a real conversation: after a turn, the application going away for the
// (shortened) away time writes one recap of the small fast model into the transcript and the
// stored session; coming back before that, or a second absence without a new message of the
// user's own, writes nothing.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/chat/away_recap_binding.h"
#include "app/chat/chat_session_context.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/api/custom_model_key_store.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

int awayRecapCount(const MessageList &messages) {
    int n = 0;
    for (const MessagePtr &m : messages)
        if (const auto *s = m->as<SystemMessage>(); s && s->subtype == SystemSubtype::awaySummary) ++n;
    return n;
}

}  // namespace

TEST(AwayRecapInChat, AnAbsenceAfterATurnWritesOneRecap) {
    CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
    AwayRecapBinding::setDefaultDelayForTesting(std::chrono::milliseconds(150));
    test::SessionFixture fixture;
    QTemporaryDir project;
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    InMemoryAiSettings aiSettings;
    aiSettings.smallFastId = QStringLiteral("custom:a");
    AiModel model = test::scriptedCustomModel(server.baseUrl());
    // Only the OpenAI-compatible client writes recaps.
    model.children[QStringLiteral("chat")].protocol = AiModelProtocol::openaiCompat;
    SignedInScopeConfig config;
    config.userId = QStringLiteral("user-1");
    config.settings = &aiSettings;
    config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{model});
    const QString root = project.path();
    config.projectRootFor = [root](const QString &) { return root; };
    auto store = std::shared_ptr<SessionStore>(fixture.store(std::make_shared<test::MemoryMetadataCache>()));
    config.sessionStore = store;
    auto scope = std::make_unique<SignedInScope>(config);

    ChatSessionContext chat(nullptr);
    chat.setProviders(scope->chats());
    auto *binding = chat.findChild<AwayRecapBinding *>();
    ASSERT_TRUE(binding);

    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("先看看叶脉颜色。")};
        return t;
    }());
    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("柠檬黄叶")};
        return t;
    }());
    ASSERT_TRUE(chat.send(QStringLiteral("柠檬叶子发黄怎么办")));
    DurevudChatSessionController *controller = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        controller = scope->chats()->activeController();
        return controller && !chat.busy() && server.pendingTurns() == 0 && controller->state().messages.size() >= 2;
    }, 15000)) << chat.errorText().toStdString();
    spin(200);

    // Back before the away time: nothing.
    const int before = server.requests().size();
    binding->setForeground(false);
    binding->setForeground(true);
    spin(400);
    EXPECT_EQ(server.requests().size(), before);

    // Away long enough: one recap, shown and stored.
    const QString recap = QStringLiteral("你在排查柠檬黄叶，下一步是检查叶脉。");
    server.enqueue([&] {
        test::ScriptedTurn t;
        t.textChunks = {recap};
        return t;
    }());
    binding->setForeground(false);
    ASSERT_TRUE(spinUntil([&] { return awayRecapCount(controller->state().messages) == 1; }, 10000));
    const auto *last = controller->state().messages.back()->as<SystemMessage>();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->content.value_or(QString()), recap);
    EXPECT_TRUE(spinUntil([&] { return runTask(store->readRawJsonl(chat.conversationId())).contains("away_summary"); }, 5000));

    // A second absence without a new message of the user's: no second recap.
    binding->setForeground(true);
    binding->setForeground(false);
    spin(500);
    EXPECT_EQ(awayRecapCount(controller->state().messages), 1);
    binding->setForeground(true);
    AwayRecapBinding::setDefaultDelayForTesting(std::chrono::seconds(300));
    runTask(scope->dispose());
}

}  // namespace TL_UNITY_ID

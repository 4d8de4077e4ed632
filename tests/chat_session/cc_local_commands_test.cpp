// What local slash commands get from the conversation: "/compact" summarises the history
// through the model when there are no session-memory notes, and the command itself is never
// part of what is summarised; hook questions of the conversation's turns reach its controller.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "query/ai_service.h"
#include "services/api/custom_model_key_store.h"
#include "services/compact/compaction_result.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "types/command.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

}  // namespace

TEST(ChatLocalCommands, CompactSummarisesTheHistoryWithoutTheCommandItself) {
    CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
    test::SessionFixture fixture;
    QTemporaryDir project;
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<test::MemoryMetadataCache>())};
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    InMemoryAiSettings settings;
    SignedInScopeConfig config;
    config.userId = QStringLiteral("user-1");
    config.settings = &settings;
    config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
    config.projectRootFor = [&](const QString &) { return project.path(); };
    config.sessionStore = store;
    SignedInScope scope(config);
    const QString id = runTask(store->createSession(std::nullopt));
    DurevudChatSessionController *controller = scope.chats()->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));

    test::ScriptedTurn answer;
    answer.textChunks = {QStringLiteral("the plan is ready")};
    server.enqueue(answer);
    runTask(controller->send(QStringLiteral("plan the garden beds")));
    test::ScriptedTurn summary;
    summary.textChunks = {QStringLiteral("<summary>We planned the garden beds.</summary>")};
    server.enqueue(summary);

    auto working = std::make_shared<MessageList>(controller->state().messages);
    working->push_back(std::make_shared<UserMessage>(QStringLiteral("  /compact")));
    const CommandCallContext context = controller->commandCallContext(working);
    ASSERT_TRUE(context.compact);
    const std::shared_ptr<const CompactionResult> result = runTask(context.compact(QString()));
    ASSERT_TRUE(result && result->summaryMessage);
    EXPECT_TRUE(result->summaryMessage->content.contains(QLatin1String("We planned the garden beds.")));
    ASSERT_EQ(server.requests().size(), 2);
    const QByteArray request = server.requests().last().body;
    EXPECT_TRUE(request.contains("plan the garden beds"));
    EXPECT_FALSE(request.contains("/compact")) << "the command is not part of what is compacted";

    // The turn left the controller as the agent service's asker of hook questions.
    std::shared_ptr<AiService> service = runTask(scope.aiService(id));
    ASSERT_TRUE(service && service->requestPrompt);
    HookPromptRequest question;
    question.prompt = QStringLiteral("p1");
    question.message = QStringLiteral("Proceed?");
    auto asked = service->requestPrompt(question);
    ASSERT_TRUE(test::spinUntil([&] { return bool(controller->state().hookPrompt); }));
    controller->answerHookPrompt(QStringLiteral("ok"));
    EXPECT_EQ(runTask(std::move(asked)), QStringLiteral("ok"));
    runTask(scope.dispose());
}

}  // namespace TL_UNITY_ID

// Slash commands sent in a signed-in user's conversation: a local command prints its report
// without a model call (even with no model configured), a prompt command expands into the
// turn the model receives and is stored with it, and an unknown name gets its message.
#include <gtest/gtest.h>

#include <QTemporaryDir>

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
#include "utils/task_notification_sink.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Drives slash commands through a real signed-in scope, with a scripted server standing in for the
// model and an in-memory metadata cache behind the store. Each test calls start() first, since
// scope, id and controller are empty until then.
class SlashInConversationTest : public ::testing::Test {
protected:
    // withModel decides whether the catalogue holds one scripted model or none. waitForLoad set to
    // false returns while the history may still be loading, which the last test depends on.
    void start(bool withModel, bool waitForLoad = true) {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        ASSERT_TRUE(server.start());
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-1");
        // The scope gets a bare pointer to the fixture's settings, so TearDown has to end the
        // scope while the fixture is still alive.
        config.settings = &settings;
        std::vector<AiModel> models;
        if (withModel) models.push_back(test::scriptedCustomModel(server.baseUrl()));
        config.catalogue = std::make_shared<FixedCatalogSource>(models);
        config.projectRootFor = [this](const QString &) { return project.path(); };
        config.sessionStore = store;
        scope = std::make_unique<SignedInScope>(config);
        // The conversation is created in the store before a controller is asked for, so the
        // controller opens an id that already exists.
        id = runTask(store->createSession(std::nullopt));
        controller = scope->chats()->controller(id);
        if (waitForLoad) { ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); })); }
    }
    void TearDown() override {
        // The notification sink is global to the process, so it is cleared here and cannot carry
        // over into the next test.
        installTaskNotificationSink(nullptr);
        // Disposal is a coroutine and must finish before reset() destroys the scope. The null
        // check covers a test that stopped before the scope was built.
        if (scope) runTask(scope->dispose());
        scope.reset();
    }
    QStringList contents() const {
        QStringList out;
        // A message without content becomes an empty string, so positions and counts still match
        // the message list.
        for (const MessagePtr &m : controller->state().messages) out << m->content().value_or(QString());
        return out;
    }
    // Reads the conversation back through the store instead of the controller, so a test can tell
    // what was saved from what is merely shown.
    QStringList stored() {
        QStringList out;
        for (const MessagePtr &m : runTask(store->loadSession(id))) out << m->content().value_or(QString());
        return out;
    }

    test::SessionFixture fixture;
    QTemporaryDir project;
    // Built from fixture, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<test::MemoryMetadataCache>())};
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
    std::unique_ptr<SignedInScope> scope;
    QString id;
    // Borrowed from the scope's chats and not to be used once TearDown has disposed of the scope.
    DurevudChatSessionController *controller = nullptr;
};

}  // namespace

TEST_F(SlashInConversationTest, LocalCommandsNeedNoModel) {
    start(false);
    runTask(controller->send(QStringLiteral("/cost")));
    // The command may still be running when send() returns, so the test waits for the busy flag to
    // drop before it reads messages.
    ASSERT_TRUE(test::spinUntil([&] { return !controller->state().isBusy; }));
    const QStringList shown = contents();
    ASSERT_EQ(shown.size(), 2) << shown.join(" | ").toStdString();
    EXPECT_EQ(shown[0], QStringLiteral("/cost"));
    // Only the start of the report is compared, as more lines follow. The total is zero because no
    // model has been called.
    EXPECT_TRUE(shown[1].startsWith(QStringLiteral("<local-command-stdout>Total cost:            $0.0000\n")));
    EXPECT_FALSE(controller->state().error.has_value()) << "no model is needed for a local command";
    EXPECT_TRUE(controller->state().messages[0]->as<UserMessage>()->isSlashCommand);
    EXPECT_EQ(stored(), shown) << "the command and its report are stored";

    runTask(controller->send(QStringLiteral("/context")));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->state().isBusy; }));
    // With no model call made so far there is no usage to report, and the command answers with a
    // message instead of an error.
    EXPECT_EQ(contents().last(), QStringLiteral("<local-command-stdout>Context usage unavailable.</local-command-stdout>"));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(SlashInConversationTest, PromptCommandsReachTheModelAndUnknownNamesDoNot) {
    start(true);
    runTask(controller->send(QStringLiteral("/nope a b")));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->state().isBusy; }));
    // The text after the slash is split at the first space: "nope" is the name and "a b" the
    // arguments, each reported in its own message.
    EXPECT_EQ(contents(), (QStringList{"/nope a b", "Unknown skill: nope", "Args from unknown skill: a b"}));
    // A model is configured here, so an empty request list shows that the unknown name was stopped
    // before it. It also means the first request recorded later belongs to /review.
    EXPECT_TRUE(server.requests().isEmpty());

    test::ScriptedTurn reply;
    reply.textChunks = {QStringLiteral("Reviewed.")};
    // The reply has to be queued before the command is sent, because the server answers from its
    // script.
    server.enqueue(reply);
    runTask(controller->send(QStringLiteral("/review 7")));
    // Idle alone is not enough, since it could be seen before the turn has started; the last
    // message must also be the scripted reply.
    ASSERT_TRUE(test::spinUntil([&] { return !controller->state().isBusy && contents().last() == u"Reviewed."; }, 15000))
        << contents().join(" | ").toStdString();
    ASSERT_FALSE(server.requests().isEmpty());
    const QString body = QString::fromUtf8(server.requests().first().body);
    // The argument 7 has been worked into the prompt text, so the model receives the expansion and
    // not just the typed line.
    EXPECT_TRUE(body.contains(QStringLiteral("PR number: 7"))) << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral("<command-name>/review</command-name>")));
    // Polled instead of checked once, so the test still passes if the store write lands after the
    // reply is shown.
    EXPECT_TRUE(test::spinUntil([&] {
        return stored().contains(QStringLiteral("<command-message>review</command-message>\n<command-name>/review</command-name>\n"
                                                "<command-args>7</command-args>"));
    })) << "the expansion is stored with the turn";
}

TEST_F(SlashInConversationTest, AQuickCommandIsNotWipedByTheHistoryLoadStillRunning) {
    start(false, false);  // sent while the conversation's history is still being read
    runTask(controller->send(QStringLiteral("/files")));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); })) << "the history load ends";
    // An exact list comparison catches both a load that replaces the new messages and one that
    // adds them twice.
    EXPECT_EQ(contents(), (QStringList{"/files", "<local-command-stdout>No files in context</local-command-stdout>"}));
}

}  // namespace TL_UNITY_ID

// Input that reaches a busy conversation waits in its queue: prompts typed during a turn run
// together as the next turn (one model request holding them, in typing order), task
// notifications wait for a turn of their own after them, "!" commands run one by one in real
// bash without a model call and land in the transcript as bash-input and bash-stdout messages.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_conversation_list.h"
#include "query/ai_service.h"
#include "query/command_queue.h"
#include "services/api/custom_model_key_store.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "utils/shell/shell_test_support.h"
#include "utils/task_notification_sink.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Builds one scripted reply that sends its whole text as a single chunk. The delay is set on the
// turn's events, so a value such as 150 keeps the conversation busy while a test queues more
// input; with 0 the answer comes without added waiting.
test::ScriptedTurn queueReply(QString text, int delayMs = 0) {
    test::ScriptedTurn turn;
    turn.textChunks = {std::move(text)};
    turn.eventDelayMs = delayMs;
    return turn;
}

// Runs a real SignedInScope against a scripted model server, a session store and a temporary
// project directory, so a test drives a conversation only through its controller and reads the
// outcome from the server's requests, the queue and the transcript.
class PromptQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        // The server must be running before the catalogue below is built, because its base URL is
        // written into the model there.
        ASSERT_TRUE(server.start());
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-1");
        config.settings = &settings;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        // Every conversation id maps to the same temporary directory, which is the path the shell
        // tests expect as the command's working directory.
        config.projectRootFor = [this](const QString &) { return project.path(); };
        config.sessionStore = store;
        scope = std::make_unique<SignedInScope>(config);
    }
    void TearDown() override {
        // The sink is installed through a free function and not owned by the scope, so it is
        // cleared first; a late notice then finds no sink that leads into a scope being taken
        // down.
        installTaskNotificationSink(nullptr);
        // Disposal is a coroutine and has to finish before reset() destroys the object it works
        // on.
        runTask(scope->dispose());
        scope.reset();
    }

    /// An open conversation, loaded and idle.
    DurevudChatSessionController *openConversation(QString *idOut) {
        const QString id = runTask(store->createSession(std::nullopt));
        DurevudChatSessionController *controller = scope->chats()->controller(id);
        // This is an EXPECT and not an ASSERT because gtest's fatal assertions return without a
        // value and so only compile in functions returning void.
        EXPECT_TRUE(test::spinUntil([&] { return !controller->loading(); })) << "the conversation loads";
        *idOut = id;
        return controller;
    }
    /// The requests that carried a conversation turn (the small model's title requests aside).
    QList<QByteArray> turnBodies() const {
        QList<QByteArray> out;
        // Title requests are recognised by a phrase in their body. A test prompt must not contain
        // that phrase, or its request would drop out of the counts. The remaining bodies keep the
        // order in which the server recorded them.
        for (const test::RecordedRequest &r : server.requests())
            if (!QString::fromUtf8(r.body).contains(QStringLiteral("起一个标题"))) out << r.body;
        return out;
    }

    // Members are initialised in declaration order: the store is created from the fixture, so the
    // fixture has to stay above it. In the same way the scope comes last, after everything its
    // configuration points to.
    test::SessionFixture fixture;
    QTemporaryDir project;
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<test::MemoryMetadataCache>())};
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
    std::unique_ptr<SignedInScope> scope;
};

}  // namespace

TEST_F(PromptQueueTest, PromptsSentDuringATurnBatchIntoOneTurnAndShellInputRunsAfterIt) {
    QString id;
    DurevudChatSessionController *controller = openConversation(&id);
    server.enqueue(queueReply(QStringLiteral("first answer"), 150));  // slow enough to type into
    server.enqueue(queueReply(QStringLiteral("batched answer")));
    // Spare replies let a surplus turn complete normally, so that it shows up in the request count
    // below instead of as a failure for lack of a scripted answer.
    for (int i = 0; i < 3; ++i) server.enqueue(queueReply(QStringLiteral("spare")));

    // The task is kept and not awaited, so the turn stays open while the test types; it is awaited
    // further down. The wait for isBusy matters, since input sent to an idle conversation would
    // start at once instead of queueing.
    auto first = controller->send(QStringLiteral("first prompt"));
    ASSERT_TRUE(test::spinUntil([&] { return controller->state().isBusy; }));
    for (const char *text : {"queued-one", "queued-two", "!echo from-the-queue", "queued-three"})
        runTask(controller->send(QString::fromLatin1(text)));
    // The queue is held by shared pointer, so the waits below look at the same object for the rest
    // of the test.
    std::shared_ptr<CommandQueue> queue = scope->sessionScope(id)->commandQueue;
    EXPECT_EQ(queue->snapshot().size(), 4u) << "nothing runs while the turn is busy";
    EXPECT_EQ(queue->snapshot()[2]->mode, CommandMode::bash);
    EXPECT_EQ(queue->snapshot()[2]->value, QStringLiteral("echo from-the-queue")) << "queued without its \"!\"";

    runTask(std::move(first));
    // Awaiting the first send covers only the first turn. The queued work runs afterwards, so the
    // test waits for the queue to drain and the controller to become idle.
    ASSERT_TRUE(test::spinUntil([&] { return queue->snapshot().empty() && !controller->state().isBusy; }, 15000));
    // An empty queue only says that the last entry was taken out, not that its result is there.
    // The transcript ending in a bash-stdout message shows that the shell command has finished.
    ASSERT_TRUE(test::spinUntil([&] {
        return !controller->state().messages.empty() &&
               controller->state().messages.back()->content().value_or(QString()).startsWith(QLatin1String("<bash-stdout>"));
    }, 15000));

    const QList<QByteArray> bodies = turnBodies();
    // Five inputs were sent: the first prompt makes request 0, the three queued prompts share
    // request 1, and the shell command makes none.
    ASSERT_EQ(bodies.size(), 2) << "the three prompts made one request";
    const QByteArray batched = bodies[1];
    const qsizetype one = batched.indexOf("queued-one");
    const qsizetype two = batched.indexOf("queued-two");
    const qsizetype three = batched.indexOf("queued-three");
    // The chain of comparisons also catches a missing prompt, because indexOf gives -1 for it:
    // without "queued-two", two is -1 and one < two fails.
    EXPECT_TRUE(one > 0 && one < two && two < three) << batched.toStdString();
    EXPECT_FALSE(batched.contains("from-the-queue")) << "shell input never goes to the model as a prompt";

    QStringList shown;
    // Attachment messages are left out, so the list holds only the texts whose order matters here
    // and last() is the command's output.
    for (const MessagePtr &m : controller->state().messages)
        if (!m->as<AttachmentMessage>()) shown << m->content().value_or(QString());
    const qsizetype promptAt = shown.indexOf(QStringLiteral("queued-three"));
    const qsizetype bashAt = shown.indexOf(QStringLiteral("<bash-input>echo from-the-queue</bash-input>"));
    // This has to be fatal: with promptAt at -1, the comparison below would accept a shell command
    // found at any position.
    ASSERT_GE(promptAt, 0) << shown.join(" | ").toStdString();
    // The command was typed before "queued-three" (queue index 2 against 3) and still runs later,
    // because the prompts on both sides of it are gathered into one turn first.
    EXPECT_GT(bashAt, promptAt) << "the shell command ran after the prompt turn";
    // The newline that echo prints stays inside the stdout element, and the stderr element is
    // written even when it is empty.
    EXPECT_EQ(shown.last(), QStringLiteral("<bash-stdout>from-the-queue\n</bash-stdout><bash-stderr></bash-stderr>"));
}

TEST_F(PromptQueueTest, TaskNotificationsWaitForATurnOfTheirOwnAfterThePrompts) {
    QString id;
    DurevudChatSessionController *controller = openConversation(&id);
    server.enqueue(queueReply(QStringLiteral("first answer"), 150));
    for (int i = 0; i < 4; ++i) server.enqueue(queueReply(QStringLiteral("next answer")));

    auto first = controller->send(QStringLiteral("first prompt"));
    ASSERT_TRUE(test::spinUntil([&] { return controller->state().isBusy; }));
    // A background task of the conversation finishes: the program's sink queues its notice.
    ASSERT_TRUE(deliverTaskNotification(id, QStringLiteral("<task-notification>build finished</task-notification>")));
    // The notification is the only entry at this point, so it is older than both prompts. That the
    // prompts still go first is therefore the effect of its priority and not of arrival order.
    const auto queued = scope->sessionScope(id)->commandQueue->snapshot();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->priority, QueuePriority::later);
    runTask(controller->send(QStringLiteral("prompt-a")));
    runTask(controller->send(QStringLiteral("prompt-b")));

    runTask(std::move(first));
    // Three requests are expected: the first prompt, both queued prompts together, and the
    // notification. The busy check makes sure the third answer has also been taken in before the
    // messages are read.
    ASSERT_TRUE(test::spinUntil([&] { return turnBodies().size() == 3 && !controller->state().isBusy; }, 15000));
    const QList<QByteArray> bodies = turnBodies();
    EXPECT_TRUE(bodies[1].contains("prompt-a") && bodies[1].contains("prompt-b"));
    EXPECT_FALSE(bodies[1].contains("build finished")) << "the notification waits";
    EXPECT_TRUE(bodies[2].contains("build finished"));

    // Starting from false makes the check fail in both cases: when no user message carries the
    // notice, and when the one that carries it is not meta.
    bool sawMetaNotice = false;
    for (const MessagePtr &m : controller->state().messages)
        if (const auto *u = m->as<UserMessage>(); u && u->content.contains(QLatin1String("build finished")))
            sawMetaNotice = u->isMeta;
    EXPECT_TRUE(sawMetaNotice) << "a notification is meta: no bubble of the user's";
}

// A hook that finishes after its own turn can start a new one. No process runs here: the test
// registers the pending hook itself and then reports exit code 2 for it.
TEST_F(PromptQueueTest, AnAsyncRewakeHookThatExitsWithTwoWakesTheIdleConversation) {
    QString id;
    DurevudChatSessionController *controller = openConversation(&id);
    server.enqueue(queueReply(QStringLiteral("looking at the failures")));
    auto hook = std::make_shared<PendingAsyncHook>();
    hook->id = QStringLiteral("async_hook_4242");
    // The session id ties the hook to this conversation, which is the one whose model request is
    // awaited below.
    hook->sessionId = id;
    hook->hookEvent = HookEvent::postToolUse;
    hook->command = QStringLiteral("run-tests");
    hook->asyncRewake = true;
    // The surrounding spaces and the newline are there to be trimmed; the request is expected to
    // contain "3 tests failed" directly after the colon and one space.
    hook->stderrText = QStringLiteral(" 3 tests failed \n");
    registerPendingAsyncHook(hook);

    // Completion finds the hook by its id, so it has to be registered before. Nothing was typed in
    // this conversation, so the one request awaited below can only come from the hook.
    completePendingAsyncHook(hook->id, 2);
    ASSERT_TRUE(test::spinUntil([&] { return turnBodies().size() == 1 && !controller->state().isBusy; }, 15000))
        << "the hook's verdict starts a turn of its own";
    // The body is JSON, where the quotes around the command are escaped. The pattern therefore
    // looks for a backslash followed by a quote on each side of run-tests.
    EXPECT_TRUE(turnBodies()[0].contains("Stop hook blocking error from command \\\"run-tests\\\": 3 tests failed"))
        << turnBodies()[0].toStdString();
    // The registry is shared by the whole process, so it is emptied to keep this hook out of later
    // tests.
    resetAsyncHookRegistryForTesting();
}

TEST_F(PromptQueueTest, ABangCommandRunsInRealBashWithoutAModelCall) {
    QString id;
    DurevudChatSessionController *controller = openConversation(&id);
    bool sawRunningInput = false;
    // The running command is visible only while it runs, and the state read after the send no
    // longer has it, so the signal is watched instead. Later commands do not touch the flag, since
    // only the input "echo hi" is matched.
    QObject::connect(controller, &DurevudChatSessionController::stateChanged, [&](const ChatState &s) {
        if (s.bashModeInput == QStringLiteral("echo hi")) sawRunningInput = s.isBusy && s.bashModeCwd == project.path();
    });

    // The send task completes when the command has ended, so the state can be read straight away
    // without spinning.
    runTask(controller->send(QStringLiteral("!echo hi")));
    const ChatState s = controller->state();
    EXPECT_TRUE(sawRunningInput) << "the running command and its directory were on show";
    EXPECT_FALSE(s.isBusy);
    EXPECT_EQ(s.bashModeInput, std::nullopt);
    EXPECT_TRUE(server.requests().isEmpty()) << "no model call";
    // One command leaves three messages in this order: a meta caveat, the input and the output.
    ASSERT_EQ(s.messages.size(), 3u);
    EXPECT_TRUE(s.messages[0]->isMeta) << "the caveat for the model";
    EXPECT_EQ(s.messages[1]->content(), QStringLiteral("<bash-input>echo hi</bash-input>"));
    EXPECT_EQ(s.messages[1]->as<UserMessage>()->bashCwd, project.path());
    EXPECT_EQ(s.messages[2]->content(), QStringLiteral("<bash-stdout>hi\n</bash-stdout><bash-stderr></bash-stderr>"));

    // Reading through the store shows that the input and the output were saved with the session
    // and are not just part of the controller's state.
    const MessageList stored = runTask(store->loadSession(id));
    QStringList storedTexts;
    for (const MessagePtr &m : stored) storedTexts << m->content().value_or(QString());
    EXPECT_TRUE(storedTexts.contains(QStringLiteral("<bash-input>echo hi</bash-input>")));
    EXPECT_TRUE(storedTexts.contains(QStringLiteral("<bash-stdout>hi\n</bash-stdout><bash-stderr></bash-stderr>")));

    // The shell remembers its directory between commands of the conversation.
    QDir(project.path()).mkdir(QStringLiteral("sub"));
    // These are two separate sends, so pwd can print the subdirectory only if the directory
    // reached by the first command is carried over to the second.
    runTask(controller->send(QStringLiteral("!cd sub")));
    runTask(controller->send(QStringLiteral("!pwd")));
    EXPECT_EQ(controller->state().messages.back()->content(),
              QStringLiteral("<bash-stdout>") + project.path() + QStringLiteral("/sub\n</bash-stdout><bash-stderr></bash-stderr>"));
}

TEST_F(PromptQueueTest, BashModeEdgesEndWithTheConversationIdle) {
    QString id;
    DurevudChatSessionController *controller = openConversation(&id);

    runTask(controller->send(QStringLiteral("!   ")));
    EXPECT_TRUE(controller->state().messages.empty()) << "\"!\" with only spaces does nothing";

    // Stopping a long command cancels it through its signal, once it runs.
    const QString seconds = test::uniqueSleepSeconds(QStringLiteral("20"));
    auto running = controller->send(QStringLiteral("!sleep ") + seconds);
    ASSERT_TRUE(test::spinUntil([&] { return controller->state().bashModeInput.has_value(); }));
    // The input is shown before the process necessarily exists. Waiting for the live process makes
    // the cancel hit a running command and not one that is still starting.
    ASSERT_TRUE(test::spinUntil([&] { return !test::liveProcessesWith({QStringLiteral("sleep"), seconds}).isEmpty(); }));
    controller->cancelTurn();
    // The limit is well below the length of the sleep, so the task can finish in time only because
    // the cancel ended the command.
    runTask(std::move(running), std::chrono::seconds(10));
    EXPECT_FALSE(controller->state().isBusy);
    EXPECT_EQ(controller->state().messages.back()->content(),
              QStringLiteral("<bash-stdout></bash-stdout><bash-stderr>Command was aborted before completion</bash-stderr>"));

    // Signed out: nothing runs.
    ChatSessionServices services;
    // A second set of providers opens the same stored conversation, but its user id callback
    // returns nothing, which is how a signed-out state looks to the controller.
    services.sessionStore = store;
    services.signedInUserId = [] { return std::optional<QString>(); };
    DurevudChatProviders signedOut(services);
    DurevudChatSessionController *other = signedOut.controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !other->loading(); }));
    runTask(other->send(QStringLiteral("!echo nope")));
    ASSERT_TRUE(other->state().error.has_value());
    EXPECT_EQ(other->state().error->text, QStringLiteral("Sign in to run shell commands"));
    EXPECT_FALSE(other->state().isBusy);
}

TEST_F(PromptQueueTest, DeletingAConversationStopsItsRunningBangCommand) {
    QString id;
    DurevudChatSessionController *controller = openConversation(&id);
    // The echo gives the test something to wait for, and the sleep keeps the command alive while
    // the conversation is deleted under it.
    auto running = controller->send(QStringLiteral("!echo going; sleep 20"));
    // The command's first output shows: it runs.
    ASSERT_TRUE(test::spinUntil([&] {
        const auto &progress = controller->state().bashModeProgress;
        return progress && progress->output.contains(QStringLiteral("going"));
    }, 10000));
    ASSERT_TRUE(scope->chatList());
    // The command's task is still pending when the deletion returns to the test, and it must
    // complete too, or a caller awaiting the send would hang.
    runTask(scope->chatList()->deleteConversation(id));
    // Well before the command would end by itself.
    runTask(std::move(running), std::chrono::seconds(10));
}

TEST_F(PromptQueueTest, AQueuedSlashCommandStartsItsOwnTurnWhichTakesTheLaterPrompts) {
    QString id;
    DurevudChatSessionController *controller = openConversation(&id);
    server.enqueue(queueReply(QStringLiteral("first answer"), 150));
    for (int i = 0; i < 4; ++i) server.enqueue(queueReply(QStringLiteral("next answer")));

    auto first = controller->send(QStringLiteral("first prompt"));
    ASSERT_TRUE(test::spinUntil([&] { return controller->state().isBusy; }));
    runTask(controller->send(QStringLiteral("/cost please")));
    runTask(controller->send(QStringLiteral("prompt-after-command")));
    runTask(std::move(first));
    // All three conditions are needed: the second request is recorded before its answer is
    // complete, and an idle moment between turns can still have entries in the queue.
    ASSERT_TRUE(test::spinUntil([&] {
        return turnBodies().size() == 2 && !controller->state().isBusy &&
               scope->sessionScope(id)->commandQueue->snapshot().empty();
    }, 15000));
    // A prompt sent now goes out after a third turn the queue wrongly started would have.
    runTask(controller->send(QStringLiteral("marker prompt")));
    // At least three is awaited, not exactly three, so that a surplus turn ends the wait and is
    // reported by the exact count below instead of by a timeout.
    ASSERT_TRUE(test::spinUntil([&] { return turnBodies().size() >= 3 && !controller->state().isBusy; }, 15000));
    const QList<QByteArray> bodies = turnBodies();
    ASSERT_EQ(bodies.size(), 3);
    EXPECT_TRUE(bodies[2].contains("marker prompt"));
    EXPECT_FALSE(bodies[1].contains("marker prompt"));
    // The command runs as if sent now (a local command: it and its report stay in the
    // conversation without a turn of their own); the next turn takes the prompt queued behind it.
    const qsizetype command = bodies[1].indexOf("/cost please");
    const qsizetype prompt = bodies[1].indexOf("prompt-after-command");
    EXPECT_TRUE(command > 0 && command < prompt) << bodies[1].toStdString();
}

TEST_F(PromptQueueTest, QueuedPromptsRefusedWhenTheirTurnBeginsGoBackToTheComposer) {
    // The service comes from the fixture's scope under an id of its own and is then handed to
    // separate providers, which gives the test direct access to the queue that the controller will
    // work on.
    std::shared_ptr<AiService> service = runTask(scope->aiService(QStringLiteral("probe")));
    ASSERT_TRUE(service);
    ChatSessionServices services;
    services.sessionStore = store;
    services.signedInUserId = [] { return std::optional<QString>("user-1"); };
    services.aiService = [service](QString) -> QCoro::Task<std::shared_ptr<AiService>> { co_return service; };
    services.chatEndpoint = [](QString) -> QCoro::Task<ChatEndpointPtr> { co_return ChatEndpointPtr(); };  // the model went away
    DurevudChatProviders chats(services);
    const QString id = runTask(store->createSession(std::nullopt));
    DurevudChatSessionController *controller = chats.controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));

    // The commands go straight into the queue and not through send(), so nothing starts before the
    // kick and both are waiting when the turn begins.
    for (const char *text : {"tidy the beds", "then water them"}) {
        QueuedCommand command;
        command.value = QString::fromLatin1(text);
        service->commandQueue()->enqueue(command);
    }
    controller->kickQueueProcessor();
    ASSERT_TRUE(test::spinUntil([&] { return service->commandQueue()->snapshot().empty() && !controller->state().isBusy; }));
    // The returned text is awaited separately, because an empty queue does not yet mean that the
    // prompts have reached the composer.
    ASSERT_TRUE(test::spinUntil([&] { return chats.pendingInput(id).has_value(); }));
    // Both prompts come back as one text, joined by a newline in queue order, so nothing the user
    // typed is lost.
    EXPECT_EQ(chats.takePendingInput(id)->text, QStringLiteral("tidy the beds\nthen water them"));
    ASSERT_TRUE(controller->state().error.has_value());
    EXPECT_EQ(controller->state().error->text, QString::fromUtf8(DurevudChatSessionController::kNoModelText));
    // A refused turn leaves no trace in the transcript; otherwise sending the returned text again
    // would show the prompts twice.
    EXPECT_TRUE(controller->state().messages.empty());
}

}  // namespace TL_UNITY_ID

// The chat session controller: a message sent into a new conversation becomes a turn against
// the scripted model server, written to the transcript and named by the small fast model;
// streaming shows in the state; every refusal before sending names its reason and hands the
// input back; the transcript loads and pages 50 messages at a time; live events fold into the
// state; composer attachments are numbered without repeats; a prompt the model did not answer
// (cut off or failed) is marked, is asked again by a retry, and is no open question for the next.
#include <gtest/gtest.h>

#include <QDir>
#include <QSemaphore>
#include <QThreadPool>


#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_add_to_chat.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_conversation_list.h"
#include "chat_session/cc_session_store_repository.h"
#include "query/ai_service.h"
#include "query/command_queue.h"
#include "utils/hooks/hook_result.h"
#include "services/api/custom_model_key_store.h"
#include "services/api/open_ai_client.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "support/small_disk.h"
#include "support/turn_reminders.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tl;
using test::runTask;

namespace {

test::ScriptedTurn reply(QStringList chunks, QString thinking = {}) {
    test::ScriptedTurn turn;
    turn.textChunks = std::move(chunks);
    turn.thinking = std::move(thinking);
    return turn;
}

/// Every thread of the shared pool, where transcripts are read, held until `release`: a read
/// begun meanwhile is still under way then, however quick the machine.
class HeldWorkers {
public:
    HeldWorkers() {
        QThreadPool *pool = QThreadPool::globalInstance();
        _count = pool->maxThreadCount();
        // The workers share the semaphores rather than borrow them: one woken by `release` may
        // still be inside acquire() when this is gone, and one not begun yet starts later.
        for (int i = 0; i < _count; ++i)
            pool->start([gates = _gates] {
                gates->taken.release();
                gates->open.acquire();
            });
    }
    ~HeldWorkers() { release(); }
    /// Whether each thread has been taken (work handed to the pool before may hold one a while).
    bool holding() { return _gates->taken.tryAcquire(_count, 20000); }
    void release() {
        if (!std::exchange(_released, true)) _gates->open.release(_count);
    }

private:
    struct Gates {
        QSemaphore taken, open;
    };
    int _count = 0;
    bool _released = false;
    std::shared_ptr<Gates> _gates = std::make_shared<Gates>();
};

/// The contents of the conversation's messages, without the context attachments a turn adds.
QStringList spokenContents(const MessageList &messages) {
    MessageList spoken;
    for (const MessagePtr &m : messages) {
        // Context the turn adds for the model (attachments, the memory reminder) is not spoken.
        const auto *user = m->as<UserMessage>();
        if (!m->as<AttachmentMessage>() && !(user && user->isMeta)) spoken.push_back(m);
    }
    return test::contentsOf(spoken);
}

QStringList transcriptContents(SessionStore &store, const QString &id) {
    return spokenContents(runTask(store.loadSession(id)));
}

class ChatControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        ASSERT_TRUE(server.start());
        settings.smallFastId = QStringLiteral("custom:a");
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-1");
        config.settings = &settings;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        config.projectRootFor = [this](const QString &) { return fixture.root.path(); };
        config.sessionStore = store;
        scope = std::make_unique<SignedInScope>(config);
    }
    void TearDown() override {
        runTask(scope->dispose());
        scope.reset();
    }

    /// Providers over the real store and repository, with the agent side given by the test.
    std::unique_ptr<DurevudChatProviders> bareProviders(ChatSessionServices services = {}) {
        services.sessionStore = store;
        services.repository = std::make_shared<SessionStoreDurevudChatRepository>(store, nullptr, "user-1");
        if (!services.signedInUserId) services.signedInUserId = [] { return std::optional<QString>("user-1"); };
        return std::make_unique<DurevudChatProviders>(std::move(services));
    }
    QString newConversation() { return runTask(store->createSession(std::nullopt)); }
    /// The open conversation `id` once its first question ("第一问") is answered ("第一答") and
    /// titled ("初次问答").
    DurevudChatSessionController *answeredOnce(const QString &id) {
        DurevudChatSessionController *c = scope->chats()->controller(id);
        EXPECT_TRUE(test::spinUntil([&] { return !c->loading(); }));
        server.enqueue(reply({"第一答"}));
        server.enqueue(reply({"标题：「初次问答", "」"}));
        runTask(c->send(QStringLiteral("第一问")));
        EXPECT_TRUE(test::spinUntil([&] { return runTask(store->getMetadata(id))->title == QStringLiteral("初次问答"); })) << "the title";
        return c;
    }

    test::SessionFixture fixture;
    std::shared_ptr<test::MemoryMetadataCache> cache = std::make_shared<test::MemoryMetadataCache>();
    std::shared_ptr<SessionStore> store{fixture.store(cache)};
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
    std::unique_ptr<SignedInScope> scope;
};

}  // namespace

TEST_F(ChatControllerTest, AGreetingInANewConversationIsWrittenAndNamedByTheSmallModel) {
    DurevudChatProviders *chats = scope->chats();
    server.enqueue(reply({"你好！", "有什么可以帮你？"}));
    server.enqueue(reply({"标题：「打招呼", "」"}));

    runTask(chats->controller(QString())->send(QStringLiteral("你好")));
    const QString id = chats->currentConversationId();
    ASSERT_FALSE(id.isEmpty()) << "sending into no conversation creates one and makes it current";

    const ChatState state = chats->state(id);
    EXPECT_FALSE(state.isBusy);
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_EQ(spokenContents(state.messages), QStringList({"你好", "你好！有什么可以帮你？"}));
    EXPECT_EQ(transcriptContents(*store, id), QStringList({"你好", "你好！有什么可以帮你？"}));
    {
        const MessageList stored = runTask(store->loadSession(id));
        ASSERT_GE(stored.size(), 3u);
        std::size_t attachment = stored.size(), answer = stored.size();
        for (std::size_t i = stored.size(); i-- > 1;) {
            if (stored[i]->as<AttachmentMessage>()) attachment = i;
            if (stored[i]->as<AssistantMessage>()) answer = i;
        }
        EXPECT_LT(attachment, answer) << "the context attachment stays before the answer on disk";
    }

    QString title;
    ASSERT_TRUE(test::spinUntil([&] {
        title = runTask(store->getMetadata(id))->title;
        return title == QStringLiteral("打招呼");
    })) << title.toStdString();
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(chats->activeTurns().isEmpty());

    // A conversation with a real title keeps it after the next turn.
    server.enqueue(reply({"再见"}));
    runTask(chats->controller(id)->send(QStringLiteral("再见")));
    // An untitled conversation's turn, sent after it, asks for its title the same way: once
    // that request is in, one the titled conversation wrongly made would be in too.
    server.enqueue(reply({"好"}));
    server.enqueue(reply({"标题：「另一个", "」"}));
    runTask(chats->controller(QString())->send(QStringLiteral("另一个问题")));
    const QString other = chats->currentConversationId();
    ASSERT_NE(other, id);
    ASSERT_TRUE(test::spinUntil([&] { return runTask(store->getMetadata(other))->title == QStringLiteral("另一个"); }))
        << runTask(store->getMetadata(other))->title.toStdString();
    EXPECT_EQ(server.requests().size(), 5) << "no title request for a titled conversation";
    EXPECT_EQ(runTask(store->getMetadata(id))->title, QStringLiteral("打招呼"));
}

// The list read again while the first answer streams (a sync, the backend coming back) lists the
// conversation under its prompt's first line; the small model still names it.
TEST_F(ChatControllerTest, AListReadAgainDuringTheFirstTurnStillLetsTheSmallModelNameIt) {
    DurevudChatProviders *chats = scope->chats();
    test::ScriptedTurn slow = reply({"好的"});
    slow.eventDelayMs = 400;
    server.enqueue(slow);
    server.enqueue(reply({"标题：「周末计划", "」"}));

    auto sending = chats->controller(QString())->send(QStringLiteral("帮我安排周末"));
    QString id;
    ASSERT_TRUE(test::spinUntil([&] {
        id = chats->currentConversationId();
        return !id.isEmpty() && server.requests().size() == 1;
    }));
    runTask(scope->chatList()->refreshFromStore());
    bool listed = false;
    for (const ConversationEntity &e : *scope->chatList()->value())
        if (e.id == id) listed = e.title == QStringLiteral("帮我安排周末");
    ASSERT_TRUE(listed) << "the list shows the title the store derives from the prompt";
    runTask(std::move(sending));

    QString title;
    EXPECT_TRUE(test::spinUntil([&] {
        title = runTask(store->getMetadata(id))->title;
        return title == QStringLiteral("周末计划");
    })) << title.toStdString();
}

// The user names the conversation while the small model is still making its title: the user's
// name stays.
TEST_F(ChatControllerTest, ANameTheUserGivesWhileTheTitleIsBeingMadeStays) {
    DurevudChatProviders *chats = scope->chats();
    server.enqueue(reply({"好的"}));
    test::ScriptedTurn slowTitle = reply({"标题：「周末", "计划", "」"});
    slowTitle.eventDelayMs = 300;
    server.enqueue(slowTitle);
    runTask(chats->controller(QString())->send(QStringLiteral("帮我安排周末")));
    const QString id = chats->currentConversationId();
    ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() == 2; })) << "the title is asked for";
    runTask(scope->chatList()->rename(id, QStringLiteral("我的周末")));
    ASSERT_EQ(runTask(store->getMetadata(id))->title, QStringLiteral("我的周末"));
    // The title's answer streams in about a second; it is applied, if at all, at once after it.
    test::spin(2000);
    EXPECT_EQ(runTask(store->getMetadata(id))->title, QStringLiteral("我的周末"));
}

TEST_F(ChatControllerTest, StreamingDeltasAndThinkingShowWhileTheTurnRuns) {
    DurevudChatProviders *chats = scope->chats();
    const QString id = newConversation();
    DurevudChatSessionController *controller = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));
    QStringList streamed;
    QStringList thought;
    bool sawBusy = false;
    QObject::connect(controller, &DurevudChatSessionController::stateChanged, [&](const ChatState &s) {
        if (s.streamingText && (streamed.isEmpty() || streamed.last() != *s.streamingText)) streamed << *s.streamingText;
        if (s.streamingThinking && (thought.isEmpty() || thought.last() != *s.streamingThinking)) thought << *s.streamingThinking;
        sawBusy = sawBusy || s.isBusy;
    });
    QSet<QString> turnsSeen;
    QObject::connect(chats, &DurevudChatProviders::activeTurnsChanged, [&](const QSet<QString> &ids) { turnsSeen += ids; });
    server.enqueue(reply({"流", "式", "输出"}, QStringLiteral("想一想")));
    server.enqueue(reply({"无关"}));  // the title request

    runTask(controller->send(QStringLiteral("  讲个故事  ")));
    EXPECT_TRUE(sawBusy);
    EXPECT_EQ(streamed, QStringList({"流", "流式", "流式输出"}));
    ASSERT_FALSE(thought.isEmpty());
    EXPECT_EQ(thought.last(), QStringLiteral("想一想"));
    EXPECT_TRUE(turnsSeen.contains(id));
    EXPECT_TRUE(chats->activeTurns().isEmpty());

    ChatState s = controller->state();
    // The reminders the turn adds for the model are not part of what is checked here.
    s.messages = test::withoutTurnReminders(s.messages);
    EXPECT_EQ(s.streamingText, std::nullopt);
    EXPECT_EQ(s.streamingThinking, std::nullopt);
    EXPECT_EQ(s.iterationDurations.count(1), 1u) << "the one thinking interval is numbered 1";
    ASSERT_EQ(s.messages.size(), 3u) << "the prompt, the turn's context attachment and the answer";
    EXPECT_EQ(s.messages[0]->content(), QStringLiteral("讲个故事")) << "the text is trimmed";
    EXPECT_TRUE(s.messages[1]->as<AttachmentMessage>());
    const auto *answer = s.messages[2]->as<AssistantMessage>();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->iterationDurationMs.has_value());
    EXPECT_EQ(answer->turnDurationMs, std::nullopt) << "a short turn carries no duration";
}

TEST_F(ChatControllerTest, ATurnWhoseMessagesCannotBeSavedEndsWithTheReasonInTheChat) {
    DurevudChatProviders *chats = scope->chats();
    const QString sessions = fixture.sessionsDir(QStringLiteral("default-sandbox"));
    ASSERT_TRUE(QDir().mkpath(sessions));
    test::SmallDisk disk(sessions, 16 * 1024);
    if (disk.mounted()) {
        // The disk is filled to the last byte.
        QFile filler(QDir(sessions).filePath(QStringLiteral("filler")));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(1024, 'x')) > 0) {
        }
    }
    const QString id = newConversation();
    const QString transcript = QDir(sessions).filePath(id + QStringLiteral(".jsonl"));
    // Without root nothing can be mounted: a transcript that may not be written stands in.
    if (!disk.mounted()) { ASSERT_TRUE(QFile::setPermissions(transcript, QFileDevice::ReadOwner)); }
    DurevudChatSessionController *controller = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));
    server.enqueue(reply({"好的"}));

    runTask(controller->send(QStringLiteral("记下来")));
    const ChatState state = controller->state();
    EXPECT_FALSE(state.isBusy);
    ASSERT_TRUE(state.error);
    EXPECT_TRUE(state.error->text.contains(disk.mounted() ? QStringLiteral("磁盘空间已满") : QStringLiteral("Permission denied")))
        << state.error->text.toStdString();
    EXPECT_EQ(fixture.readFile(transcript), QByteArray()) << "nothing half written is left in the transcript";
    QFile::setPermissions(transcript, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

TEST_F(ChatControllerTest, EveryRefusalBeforeSendingNamesItsReasonAndHandsTheInputBack) {
    const QString noModel = QString::fromUtf8(DurevudChatSessionController::kNoModelText);
    const auto clientEndpoint = std::make_shared<ChatEndpoint>();
    clientEndpoint->openAiClient = std::make_shared<OpenAiClient>(LlmProviderConfig{server.baseUrl(), "k", "m"});
    ChatEndpointPtr realEndpoint = runTask(scope->models().chatEndpoint("probe"));
    std::shared_ptr<AiService> realService = runTask(scope->aiService("probe"));
    ASSERT_TRUE(realEndpoint && realService);

    const struct Case {
        const char *name;
        ChatEndpointPtr endpoint;
        std::shared_ptr<AiService> service;
        bool signedIn;
        bool otherDevice;
        QString error;
    } cases[] = {
        {"no chat endpoint", nullptr, realService, true, false, noModel},
        {"an endpoint without a chat client", std::make_shared<ChatEndpoint>(), realService, true, false, noModel},
        {"no agent service", clientEndpoint, nullptr, true, false, noModel},
        {"nobody signed in", realEndpoint, realService, false, false, QStringLiteral("Not authenticated.")},
        {"a conversation of another device", realEndpoint, realService, true, true,
         QStringLiteral("这是其他设备的会话，请先创建分支再编辑")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChatSessionServices services;
        services.chatEndpoint = [&c](QString) -> QCoro::Task<ChatEndpointPtr> { co_return c.endpoint; };
        services.aiService = [&c](QString) -> QCoro::Task<std::shared_ptr<AiService>> { co_return c.service; };
        services.signedInUserId = [&c] { return c.signedIn ? std::optional<QString>("user-1") : std::nullopt; };
        auto chats = bareProviders(services);
        const QString id = newConversation();
        if (c.otherDevice) {
            auto fork = test::systemMsg(SystemSubtype::forkedFrom, QStringLiteral("已从其他会话分支"),
                                        Json{{"source_device_id", "other-device"}});
            runTask(store->appendEntries(id, {fork}));
        }
        DurevudChatSessionController *controller = chats->controller(id);
        ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));
        const ChatImageRef image = controller->addRef(ChatImageRef{0, "file:///a.png", std::nullopt});
        controller->addFile(ChatFileRef{"/tmp/b.txt", 1, 2});
        const int requestsBefore = server.requests().size();

        runTask(controller->send(QStringLiteral("帮我看看")));
        const ChatState s = controller->state();
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->text, c.error);
        EXPECT_FALSE(s.isBusy);
        EXPECT_TRUE(s.messages.empty() || !c.otherDevice) << "nothing is shown";
        for (const MessagePtr &m : s.messages) EXPECT_NE(m->content(), QStringLiteral("帮我看看"));
        EXPECT_FALSE(transcriptContents(*store, id).contains(QStringLiteral("帮我看看"))) << "nothing is written";
        EXPECT_EQ(server.requests().size(), requestsBefore);

        const std::optional<PendingChatInput> handedBack = chats->takePendingInput(id);
        ASSERT_TRUE(handedBack.has_value());
        EXPECT_EQ(handedBack->text, QStringLiteral("帮我看看"));
        // The attachments come back with the text, or stayed in the composer when sending never
        // took them.
        const std::vector<ChatImageRef> images = c.otherDevice ? chats->pendingRefs(id) : handedBack->refs;
        const std::vector<ChatFileRef> files = c.otherDevice ? chats->pendingFiles(id) : handedBack->files;
        EXPECT_EQ(images, std::vector<ChatImageRef>{image});
        EXPECT_EQ(files.size(), 1u);
        if (!c.otherDevice) { EXPECT_TRUE(chats->pendingRefs(id).empty()) << "the composer's images were cleared"; }
    }
}

TEST_F(ChatControllerTest, TheTranscriptLoadsAndPagesFiftyMessagesAtATime) {
    const struct {
        int messages;
        bool endsInUnansweredCall;
        int shownFirst;
        bool moreFirst;
        int shownAfterPage;
        int limitAfterPage;
        bool moreAfterPage;
    } cases[] = {
        {10, false, 10, false, 10, 50, false},   // fewer than a page: paging does nothing
        {50, false, 50, true, 50, 100, false},   // exactly a page: the next page finds nothing more
        {120, false, 50, true, 100, 100, true},  // more than two pages
        {3, true, 2, false, 2, 50, false},       // an answer whose call never got a result is left out
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.messages);
        auto chats = bareProviders();
        const QString id = newConversation();
        MessageList messages;
        for (int i = 0; i < c.messages; ++i)
            messages.push_back(c.endsInUnansweredCall && i == c.messages - 1
                                   ? MessagePtr(test::assistantMsg("calling", {"call-1"}, i))
                                   : MessagePtr(test::userMsg(QString::number(i), i)));
        runTask(store->appendEntries(id, messages));

        DurevudChatSessionController *controller = chats->controller(id);
        ASSERT_TRUE(test::spinUntil([&] { return !controller->state().messages.empty(); }));
        EXPECT_EQ(int(controller->state().messages.size()), c.shownFirst);
        EXPECT_EQ(controller->state().hasMoreHistory, c.moreFirst);
        EXPECT_EQ(controller->state().loadedLimit, 50);

        runTask(controller->loadOlderMessages());
        EXPECT_EQ(int(controller->state().messages.size()), c.shownAfterPage);
        EXPECT_EQ(controller->state().loadedLimit, c.limitAfterPage);
        EXPECT_EQ(controller->state().hasMoreHistory, c.moreAfterPage);
        EXPECT_FALSE(controller->state().isLoadingHistory);
        if (c.messages >= 50) {
            EXPECT_EQ(controller->state().messages.back()->content(), QString::number(c.messages - 1))
                << "the window holds the newest messages";
        }
    }
}

TEST_F(ChatControllerTest, StaleLoadsAndDisposedControllersPublishNothing) {
    auto chats = bareProviders();
    const QString id = newConversation();
    runTask(store->appendEntries(id, {test::userMsg("one"), test::userMsg("two", 1)}));

    // Disposed while its first load waits: no state is published any more.
    DurevudChatSessionController *gone = chats->controller(id);
    int published = 0;
    QObject::connect(gone, &DurevudChatSessionController::stateChanged, [&] { ++published; });
    // On a busy machine the transcript's read can end before the load awaits it, and then the
    // load is over inside controller(): there is nothing left to dispose of mid-way.
    const bool waiting = gone->loading();
    gone->dispose();
    ASSERT_TRUE(test::spinUntil([&] { return !gone->loading(); })) << "the load ends";
    EXPECT_EQ(published, 0);
    if (waiting) {
        EXPECT_TRUE(gone->state().messages.empty());
    }
    chats->evict(id);

    // A refresh is refused while the first load runs, and again once messages are shown.
    DurevudChatSessionController *controller = chats->controller(id);
    int loads = 0;
    QObject::connect(controller, &DurevudChatSessionController::stateChanged, [&] { ++loads; });
    runTask(controller->refreshIfIdle());
    ASSERT_TRUE(test::spinUntil([&] { return controller->state().messages.size() == 2; }));
    const int publishes = loads;
    runTask(controller->refreshIfIdle());
    EXPECT_EQ(loads, publishes) << "a conversation that shows messages is not reloaded";

    // The composer's controller loads nothing.
    DurevudChatSessionController *composer = chats->controller(QString());
    // A load marks the controller loading as it starts, before it reads anything.
    EXPECT_FALSE(composer->loading());
    EXPECT_TRUE(composer->state().messages.empty());
    runTask(composer->loadOlderMessages());
    EXPECT_FALSE(composer->state().isLoadingHistory);
}

TEST_F(ChatControllerTest, LiveEventsFoldIntoTheState) {
    auto chats = bareProviders();
    const QString id = newConversation();
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));
    auto working = std::make_shared<MessageList>();
    auto feed = [&](AgentEvent e) { c->onTurnEvent(e, working, nullptr); };

    // Without an answer in view, tool events and trimming change nothing.
    feed(AgentToolCallEvent{ToolCall{"c1", "Bash", "{}"}});
    feed(AgentIterationStartEvent{LoopContinue::MaxOutputTokensEscalate});
    EXPECT_TRUE(c->state().messages.empty());

    // An answer with two thinking blocks and two calls.
    feed(AgentReasoningDeltaEvent{"a"});
    feed(AgentReasoningDeltaEvent{"b"});
    EXPECT_EQ(c->thinkingBlockCounter(), 1) << "two deltas in a row are one block";
    feed(AgentTextDeltaEvent{"x"});
    auto first = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{
        ThinkingBlock{"ab"}, TextBlock{"x"}, ToolUseBlock{"c1", "Bash", Json::object()}, ToolUseBlock{"c2", "Bash", Json::object()}});
    feed(AgentAssistantMessageEvent{first});
    EXPECT_EQ(c->state().streamingText, std::nullopt);
    EXPECT_EQ(c->state().iterationDurations.count(1), 1u);
    feed(AgentReasoningDeltaEvent{"again"});
    EXPECT_EQ(c->thinkingBlockCounter(), 2) << "thinking after an answer starts a new block";

    feed(AgentToolCallEvent{ToolCall{"c2", "Bash", "{}"}});
    feed(AgentToolResultEvent{"c2", Json{{"stdout", "hi"}, {"stderr", "warn"}}});
    feed(AgentToolResultEvent{"unknown", Json{{"ok", true}}});
    const auto *head = c->state().messages.back()->as<AssistantMessage>();
    ASSERT_TRUE(head);
    const auto *call2 = head->contentBlocks[3].as<ToolUseBlock>();
    EXPECT_FALSE(call2->isRunning);
    EXPECT_EQ(call2->output, QStringLiteral("hi\n\nSTDERR:\nwarn"));
    EXPECT_EQ(head->contentBlocks[2].as<ToolUseBlock>()->output, std::nullopt);
    EXPECT_EQ(head->uuid, first->uuid) << "the patched answer keeps its identity";

    auto result = std::make_shared<UserMessage>("hi");
    result->toolCallId = "c2";
    feed(AgentToolResultMessageEvent{result});
    feed(AgentToolResultMessageEvent{std::make_shared<UserMessage>(*result)});
    EXPECT_EQ(c->state().messages.size(), 2u) << "a result already shown is not appended twice";

    // Hook labels: two starts, one completion.
    feed(AgentHookProgressEvent{"lint", std::nullopt});
    feed(AgentHookProgressEvent{"lint", std::nullopt});
    feed(AgentHookProgressEvent{"lint", HookOutcome::success});
    EXPECT_EQ(c->state().activeHookLabels, QStringList{"lint"});
    EXPECT_TRUE(std::holds_alternative<AgentHookProgressEvent>(*c->state().lastEvent));

    // A restarted iteration throws the answer and what followed out of the view.
    auto second = std::make_shared<AssistantMessage>(
        std::vector<ContentBlock>{ThinkingBlock{"p"}, ThinkingBlock{"q"}, TextBlock{"cut off"}});
    feed(AgentReasoningDeltaEvent{"q"});
    feed(AgentAssistantMessageEvent{second});
    const int before = c->thinkingBlockCounter();
    feed(AgentIterationStartEvent{LoopContinue::MaxOutputTokensEscalate});
    EXPECT_EQ(c->thinkingBlockCounter(), before - 2);
    EXPECT_EQ(c->state().messages.size(), 2u);
    EXPECT_EQ(c->state().iterationDurations.count(before), 0u);

    // Asks queue behind the one on show.
    PermissionAskConfirm confirm;
    confirm.title = "Run?";
    feed(AgentPermissionAskEvent{"c1", "Bash", confirm, std::nullopt, QString("/tmp")});
    feed(AgentPermissionAskEvent{"c9", "Bash", confirm, std::nullopt, std::nullopt});
    ASSERT_TRUE(c->state().pendingPermission);
    EXPECT_EQ(c->state().pendingPermission->toolUseId, QString("c1"));
    EXPECT_EQ(c->pendingAsks().size(), 2u);
    const auto *shown = dynamic_cast<const PendingConfirmPermission *>(c->state().pendingPermission.get());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->inputJson, QString("{}"));
    EXPECT_EQ(shown->suggestedRuleContent, QString("/tmp"));

    // Snips are written with their count.
    feed(AgentSnipBoundaryEvent{{"u1"}, QString("old")});
    feed(AgentSnipBoundaryEvent{{}, std::nullopt});
    QString raw;
    EXPECT_TRUE(test::spinUntil([&] {
        raw = runTask(store->readRawJsonl(id));
        return raw.contains("Context snipped (1 entry)") && raw.contains("Context snipped (0 entries)");
    }, 20000)) << raw.toStdString();
}

TEST(ChatToolOutput, FormatsTheResultMapForDisplay) {
    const struct {
        const char *json;
        const char *text;
    } cases[] = {
        {"{}", ""},
        {R"({"ok":true,"data":{"n":1}})", "ok: true\ndata: {\"n\":1}"},
        {R"({"stdout":"a","stderr":"","output":"b","error":"bad"})", "a\n\nb\n\nERROR:\nbad"},
        {R"({"content":[{"type":"text","text":"t"},{"type":"image"},3]})", "t\n[Image]"},
        {R"({"content":"plain"})", "plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(DurevudChatSessionController::formatToolOutput(Json::parse(c.json)), QString::fromUtf8(c.text));
    }
}

TEST_F(ChatControllerTest, ComposerImagesAreNumberedWithoutRepeats) {
    auto chats = bareProviders();
    const QString id = newConversation();
    auto withImages = std::make_shared<UserMessage>("pics");
    withImages->photoRefs = std::vector<ChatImageRef>{{1, "a"}, {4, "b"}};
    runTask(store->appendEntries(id, {withImages}));
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->state().messages.empty(); }, 20000)) << "the history loads";

    EXPECT_EQ(c->addRef(ChatImageRef{0, "new"}).index, 5);
    c->removeRef(5);
    EXPECT_EQ(chats->pendingImageTokenRemove(), 0);
    EXPECT_EQ(c->addRef(ChatImageRef{0, "next"}).index, 6) << "a removed number is not reused";
    EXPECT_EQ(c->addRef(ChatImageRef{7, "x"}).index, 7);
    EXPECT_EQ(c->addRef(ChatImageRef{9, "y"}).index, 9);
    const int inserts = chats->pendingImageTokenInsert();
    c->addRef(ChatImageRef{7, "again"});
    EXPECT_EQ(chats->pendingImageTokenInsert(), inserts) << "a number already pending changes nothing";
    c->removeRef(7);
    EXPECT_EQ(chats->pendingImageTokenRemove(), 1);

    DurevudChatSessionController *fresh = chats->controller(newConversation());
    ASSERT_TRUE(test::spinUntil([&] { return !fresh->loading(); }));
    EXPECT_EQ(fresh->addRef(ChatImageRef{0, "first"}).index, 1);

    c->addFile(ChatFileRef{"C:\\work\\b.txt"});
    c->addFile(ChatFileRef{"C:\\work\\b.txt"});
    EXPECT_EQ(chats->pendingFiles(id).size(), 2u);
    c->removeFile(-1);
    c->removeFile(2);
    EXPECT_EQ(chats->pendingFiles(id).size(), 2u);
    c->removeFile(1);
    EXPECT_EQ(chats->pendingFileTokenRemove(), 1);
    EXPECT_EQ(chatFileRefFileName(ChatFileRef{"C:\\work\\b.txt"}), QString("b.txt"));
    EXPECT_EQ(chatFileRefFileName(ChatFileRef{"plain"}), QString("plain"));

    // addFileToChat: at once on the AI tab, after the switch has been drawn otherwise.
    chats->setCurrentConversationId(id);
    bool aiTab = false;
    std::function<void()> afterFrame;
    ChatSidebarAccess sidebar{[&] { return aiTab; }, [&](std::function<void()> f) { afterFrame = std::move(f); }};
    addFileToChat(*chats, sidebar, QString());
    addFileToChat(*chats, sidebar, "/p/c.txt", 3, 4);
    EXPECT_EQ(chats->pendingFiles(id).size(), 1u) << "not before the composer is drawn";
    ASSERT_TRUE(afterFrame);
    afterFrame();
    EXPECT_EQ(chats->pendingFiles(id).back(), (ChatFileRef{"/p/c.txt", 3, 4}));
}

TEST_F(ChatControllerTest, LongTurnsAndTokenBudgetsAreStampedOnTheAnswer) {
    qint64 fakeNow = 1'000'000;
    ChatSessionServices services;
    services.chatEndpoint = [this](QString id) -> QCoro::Task<ChatEndpointPtr> {
        auto resolve = scope->models().chatEndpoint(id);
        co_return co_await std::move(resolve);
    };
    services.aiService = [this](QString id) -> QCoro::Task<std::shared_ptr<AiService>> {
        auto compose = scope->aiService(id);
        co_return co_await std::move(compose);
    };
    services.clockMs = [&] { return fakeNow; };
    auto chats = bareProviders(services);
    const QString id = newConversation();
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));

    // The turn's working time is what the clock says between its start and its end.
    qint64 turnLength = 45000;
    bool advanced = false;
    QObject::connect(c, &DurevudChatSessionController::stateChanged, [&](const ChatState &s) {
        if (s.isBusy && !advanced) {
            fakeNow += turnLength;
            advanced = true;
        }
    });
    server.enqueue(reply({"慢"}));
    runTask(c->send(QStringLiteral("慢慢想")));
    auto last = DurevudChatSessionController::lastAssistant(c->state().messages);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->turnDurationMs, 45000);
    EXPECT_EQ(last->budgetTokens, std::nullopt) << "no budget asked for";
    EXPECT_TRUE(test::spinUntil([&] { return runTask(store->readRawJsonl(id)).contains("\"turn_duration_ms\":45000"); }, 20000))
        << "the line is rewritten";

    turnLength = 30000;
    advanced = false;
    server.enqueue(reply({"快"}));
    runTask(c->send(QStringLiteral("快点")));
    last = DurevudChatSessionController::lastAssistant(c->state().messages);
    EXPECT_EQ(last->content(), QStringLiteral("快"));
    EXPECT_EQ(last->turnDurationMs, std::nullopt) << "30 s or less carries no duration";

    // "+500k" gives the turn a budget; the answer carries what it used against it.
    turnLength = 0;
    advanced = false;
    for (int i = 0; i < 8; ++i) server.enqueue(reply({"写"}));
    runTask(c->send(QStringLiteral("+500k 写一首长诗")));
    last = DurevudChatSessionController::lastAssistant(c->state().messages);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->budgetLimit, 500000);
    ASSERT_TRUE(last->budgetTokens.has_value());
    EXPECT_GT(*last->budgetTokens, 0);
    EXPECT_TRUE(last->budgetNudges.has_value());
    EXPECT_EQ(c->state().liveBudgetLimit, std::nullopt) << "the live budget is cleared when the turn ends";
}

TEST_F(ChatControllerTest, OpenAsksAreRefusedAndInputDuringDispatchIsQueued) {
    ChatSessionServices services;
    services.chatEndpoint = [this](QString id) -> QCoro::Task<ChatEndpointPtr> {
        auto resolve = scope->models().chatEndpoint(id);
        co_return co_await std::move(resolve);
    };
    services.aiService = [this](QString id) -> QCoro::Task<std::shared_ptr<AiService>> {
        auto compose = scope->aiService(id);
        co_return co_await std::move(compose);
    };
    services.sessionScope = [this](QString id) { return scope->sessionScope(id); };
    auto chats = bareProviders(services);
    const QString id = newConversation();
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));
    const int requestsBefore = server.requests().size();
    runTask(c->send(QStringLiteral("   ")));
    EXPECT_EQ(server.requests().size(), requestsBefore) << "only spaces: nothing is sent";
    EXPECT_TRUE(c->state().messages.empty());

    // A turn ended on two asks.
    auto asking = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{
        ToolUseBlock{"c1", "Bash", Json{{"command", "rm x"}}}, ToolUseBlock{"c2", "AskUserQuestion", Json::object()}});
    auto working = std::make_shared<MessageList>(MessageList{asking});
    c->onTurnEvent(AgentAssistantMessageEvent{asking}, working, nullptr);
    c->onTurnEvent(AgentPermissionAskEvent{"c1", "Bash", PermissionAskConfirm{}, std::nullopt, std::nullopt}, working, nullptr);
    c->onTurnEvent(AgentPermissionAskEvent{"c2", "AskUserQuestion", PermissionAskChoice{}, std::nullopt, std::nullopt},
                   working, nullptr);
    ASSERT_TRUE(c->state().pendingPermission);
    EXPECT_EQ(c->state().pendingPermission->inputJson, QString("{\"command\":\"rm x\"}"));

    server.enqueue(reply({"好"}));
    server.enqueue(reply({"再好"}));
    auto first = c->send(QStringLiteral("继续"));
    auto second = c->send(QStringLiteral("第二条"));
    runTask(std::move(first));
    runTask(std::move(second));

    ChatState s = c->state();
    s.messages = test::withoutTurnReminders(s.messages);
    EXPECT_EQ(s.pendingPermission, nullptr);
    EXPECT_TRUE(c->pendingAsks().empty());
    ASSERT_GE(s.messages.size(), 5u);
    for (int i : {1, 2}) {
        const auto *rejection = s.messages[std::size_t(i)]->as<UserMessage>();
        ASSERT_TRUE(rejection);
        EXPECT_EQ(rejection->toolCallId, i == 1 ? QString("c1") : QString("c2"));
        EXPECT_EQ(rejection->toolUseResult->value("error", std::string()), "UserCancelled");
    }
    EXPECT_EQ(s.messages[3]->content(), QStringLiteral("继续"));
    const QString raw = runTask(store->readRawJsonl(id));
    EXPECT_EQ(raw.count("UserCancelled"), 4) << "both refusals are in the transcript (content and result)";

    // The second input was not lost: either the running turn took it in, or it waits in the queue.
    bool inTurn = false;
    for (const MessagePtr &m : s.messages) inTurn = inTurn || m->content() == QStringLiteral("第二条");
    bool queued = false;
    for (const auto &command : scope->sessionScope(id)->commandQueue->snapshot())
        queued = queued || command->value == QStringLiteral("第二条");
    EXPECT_TRUE(inTurn || queued);
    // A queued input goes out as a turn of its own: the test ends once no turn runs, since one
    // left running would read this test's settings after they are gone.
    EXPECT_TRUE(test::spinUntil([&] {
        return !c->state().isBusy && scope->sessionScope(id)->commandQueue->snapshot().empty();
    }, 15000));
}

TEST_F(ChatControllerTest, OpeningAConversationRestoresPersonaModelAndSnips) {
    DurevudChatProviders *chats = scope->chats();
    const QString id = newConversation();
    auto kept = test::userMsg("kept");
    auto snipped = test::userMsg("snipped", 1);
    auto boundary = test::systemMsg(SystemSubtype::snipBoundary, QStringLiteral("Context snipped (1 entry)"));
    boundary->snipMetadata = SnipMetadata{{snipped->uuid}, std::nullopt};
    runTask(store->appendEntries(id, {kept, snipped, boundary}));
    LogOption meta = *runTask(store->getMetadata(id));
    meta.personaId = QStringLiteral("cooking");
    meta.modelId = QStringLiteral("custom:a");
    cache->rows.insert(id, meta);

    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return c->state().messages.size() == 2; }));
    EXPECT_EQ(chats->conversationPersona(id), QString("cooking"));
    EXPECT_FALSE(chats->hasExplicitPersona(id)) << "restored, not chosen";
    EXPECT_EQ(scope->models().sessionModelId(id).state(), QString("custom:a"));
    std::shared_ptr<AiService> service = runTask(scope->aiService(id));
    ASSERT_TRUE(service);
    EXPECT_TRUE(test::spinUntil([&] { return service->snippedUuids().contains(snipped->uuid); }));

    // A new conversation takes the persona and the model chosen on the composer before it existed.
    chats->selectPersona(QString(), QStringLiteral("dev"));
    runTask(scope->models().sessionModelId(QString()).select(test::scriptedCustomModel(server.baseUrl())));
    server.enqueue(reply({"嗨"}));
    server.enqueue(reply({"标题"}));
    runTask(chats->controller(QString())->send(QStringLiteral("开始")));
    const QString created = chats->currentConversationId();
    ASSERT_NE(created, id);
    EXPECT_EQ(chats->conversationPersona(created), QString("dev"));
    const auto *prompt = test::withoutTurnReminders(chats->state(created).messages).front()->as<UserMessage>();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->personaId, QString("dev"));
    EXPECT_EQ(scope->models().sessionModelId(created).state(), QString("custom:a"));

    // Evicting the conversation's scope drops its controller and its composer state.
    chats->controller(created)->addFile(ChatFileRef{"/x"});
    scope->evictConversationScope(created);
    EXPECT_FALSE(chats->hasController(created));
    EXPECT_TRUE(chats->pendingFiles(created).empty());
}

TEST_F(ChatControllerTest, AFailedModelCallKeepsThePromptAndTheStopControlEndsATurn) {
    DurevudChatProviders *chats = scope->chats();
    const QString id = newConversation();
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));

    test::ScriptedTurn refused;
    refused.httpStatus = 400;
    refused.errorBody = R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})";
    server.enqueue(refused);
    runTask(c->send(QStringLiteral("第一问")));
    ASSERT_TRUE(c->state().error.has_value());
    EXPECT_FALSE(c->state().isBusy);
    EXPECT_EQ(test::withoutTurnReminders(c->state().messages).front()->content(), QStringLiteral("第一问"))
        << "the prompt stays in view";
    EXPECT_TRUE(test::spinUntil([&] { return transcriptContents(*store, id).contains(QStringLiteral("第一问")); }, 20000))
        << "and in the transcript";

    // A stalled answer: the stop control ends the turn.
    test::ScriptedTurn stalled;
    stalled.textChunks = {"半", "句", "话"};
    stalled.stallAfterEvents = 6;
    server.enqueue(stalled);
    auto running = c->send(QStringLiteral("+100k 第二问"));
    ASSERT_TRUE(test::spinUntil([&] { return c->state().streamingText.has_value(); }));
    EXPECT_TRUE(chats->activeTurns().contains(id));
    EXPECT_EQ(c->state().error, std::nullopt) << "a new turn clears the old error";
    c->cancelTurn();
    runTask(std::move(running));
    EXPECT_FALSE(c->state().isBusy);
    EXPECT_TRUE(chats->activeTurns().isEmpty());
    if (auto last = DurevudChatSessionController::lastAssistant(c->state().messages)) {
        EXPECT_EQ(last->budgetTokens, std::nullopt) << "a cancelled turn carries no budget figures";
    }
}

TEST_F(ChatControllerTest, AnAnswerTheUserStoppedIsMarkedAsCutOffAndOffersRetry) {
    const struct {
        const char *name;
        int stallAfterEvents;  // the message's start, a ping, its text block's start, then the pieces
        bool textCame;
    } cases[] = {
        {"stopped while its text streamed", 5, true},
        {"stopped before any text came", 1, false},
    };
    server.answerAfterTurnRequests();  // a title or a memory pass does not take the next scripted turn
    DurevudChatProviders *chats = scope->chats();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = newConversation();
        DurevudChatSessionController *controller = chats->controller(id);
        ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));
        test::ScriptedTurn stalled;
        stalled.textChunks = {"半", "句", "话"};
        stalled.stallAfterEvents = c.stallAfterEvents;
        server.enqueue(stalled);
        const int asked = int(server.requests().size());
        auto running = controller->send(QStringLiteral("说一句话"));
        ASSERT_TRUE(test::spinUntil([&] {
            return int(server.requests().size()) > asked && controller->state().streamingText.value_or(QString()).isEmpty() != c.textCame;
        }));
        test::spin(100);  // the stream has stalled
        const QString shown = controller->state().streamingText.value_or(QString());
        controller->cancelTurn();
        runTask(std::move(running));

        const auto last = DurevudChatSessionController::lastAssistant(controller->state().messages);
        ASSERT_TRUE(last) << "the stopped turn ends without an answer";
        EXPECT_EQ(last->content().value_or(QString()), shown);
        EXPECT_EQ(last->finishReason, QStringLiteral("interrupted"));
        EXPECT_EQ(controller->retryableAnswer(), last) << "the stopped answer offers no 重试";
        EXPECT_TRUE(test::spinUntil([&] {
            const auto answer = DurevudChatSessionController::lastAssistant(runTask(store->loadSession(id)));
            return answer && answer->finishReason == QStringLiteral("interrupted");
        }, 20000)) << "the transcript does not keep the mark: " << runTask(store->readRawJsonl(id)).toStdString();
    }
}

TEST_F(ChatControllerTest, AnAnswerCutOffByADroppedConnectionStaysAsTheInterruptedAnswer) {
    DurevudChatProviders *chats = scope->chats();
    const QString id = newConversation();
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));

    test::ScriptedTurn cut;
    cut.textChunks = {"前半句", "后半句"};
    cut.cutAfterEvents = 4;  // right after the first text delta
    server.enqueue(cut);
    runTask(c->send(QStringLiteral("讲个故事")));
    ASSERT_TRUE(c->state().error.has_value()) << "the dropped connection is named";
    const auto last = DurevudChatSessionController::lastAssistant(c->state().messages);
    ASSERT_TRUE(last) << "the text already shown stays in view";
    EXPECT_EQ(last->content(), QStringLiteral("前半句"));
    EXPECT_EQ(last->finishReason, QStringLiteral("interrupted"));
    EXPECT_TRUE(test::spinUntil([&] { return transcriptContents(*store, id).contains(QStringLiteral("前半句")); }, 20000))
        << "and in the transcript";

    // The next prompt follows an answer, not an open question.
    server.enqueue(test::ScriptedTurn::okText());
    runTask(c->send(QStringLiteral("继续")));
    const Json sent = server.requests().back().json;
    const Json &messages = sent["messages"];
    std::size_t prompt = 0;
    while (prompt < messages.size() && !(messages[prompt]["content"].is_string() &&
                                         messages[prompt]["content"].get<std::string>().starts_with("继续")))
        ++prompt;
    ASSERT_TRUE(prompt > 0 && prompt < messages.size()) << messages.dump();
    EXPECT_EQ(messages[prompt - 1]["role"], "assistant") << messages.dump();
}


namespace {

/// The request's messages from the first user prompt on, as "role: text" (tool plumbing and the
/// context the turn adds left out).
QStringList spokenRequest(const Json &messages) {
    QStringList out;
    for (const Json &m : messages) {
        if (m.value("role", "") == "system") continue;
        QString text;
        if (m["content"].is_string()) {
            text = QString::fromStdString(m["content"].get<std::string>());
        } else if (m["content"].is_array()) {
            for (const Json &part : m["content"])
                if (part.value("type", "") == "text") text += QString::fromStdString(part.value("text", ""));
        }
        if (text.startsWith(u'<')) continue;  // reminders and listings the turn adds
        text = text.section(QStringLiteral("\n[id:"), 0, 0);  // the message's id tag
        out << QString::fromStdString(m["role"].get<std::string>()) + QStringLiteral(": ") + text.trimmed();
    }
    return out;
}

}  // namespace

TEST_F(ChatControllerTest, APromptLeftWithoutAnAnswerIsMarkedAndAskedAgainByRetry) {
    DurevudChatProviders *chats = scope->chats();
    const struct {
        const char *name;
        test::ScriptedTurn turn;
        QString finishReason;
        QString shownText;  // what stands as the answer in view
    } cases[] = {
        {"the connection drops after some text", [] { test::ScriptedTurn t; t.textChunks = {"前半句", "后半句"}; t.cutAfterEvents = 4; return t; }(),
         "interrupted", "前半句"},
        {"the connection drops before any answer", [] { test::ScriptedTurn t; t.textChunks = {"不会到"}; t.cutAfterEvents = 0; return t; }(),
         "error", ""},
        {"the server refuses the call", [] {
             test::ScriptedTurn t;
             t.httpStatus = 400;
             t.errorBody = R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})";
             return t;
         }(), "error", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = newConversation();
        DurevudChatSessionController *ctl = chats->controller(id);
        ASSERT_TRUE(test::spinUntil([&] { return !ctl->loading(); }));
        const int titlesBefore = server.titleRequests();
        server.enqueue(c.turn);
        runTask(ctl->send(QStringLiteral("讲个故事")));
        ASSERT_TRUE(ctl->state().error.has_value());

        // The question has an answer standing for it, marked, in view and in the transcript.
        const auto answer = ctl->retryableAnswer();
        ASSERT_TRUE(answer) << "the unanswered prompt is not marked";
        EXPECT_EQ(answer->finishReason, c.finishReason);
        if (!c.shownText.isEmpty()) EXPECT_EQ(answer->content(), c.shownText);
        else EXPECT_FALSE(answer->content().value_or(QString()).isEmpty()) << "the failure is said";
        EXPECT_TRUE(test::spinUntil([&] {
            for (const MessagePtr &m : runTask(store->loadSession(id)))
                if (m->uuid == answer->uuid) return true;
            return false;
        }, 20000)) << "the mark is not in the transcript";

        // 重试 asks the same question again in place of the old exchange.
        server.clearRequests();
        server.enqueue(reply({"完整的故事"}));
        runTask(ctl->retryAnswer(answer->uuid));
        ASSERT_FALSE(server.requests().isEmpty()) << "the question did not go out again";
        EXPECT_EQ(spokenRequest(server.requests().back().json["messages"]), QStringList{"user: 讲个故事"})
            << server.requests().back().json["messages"].dump();
        EXPECT_EQ(spokenContents(ctl->state().messages), (QStringList{"讲个故事", "完整的故事"}));
        EXPECT_EQ(ctl->state().error, std::nullopt);
        EXPECT_EQ(ctl->retryableAnswer(), nullptr) << "a full answer offers no retry";
        EXPECT_TRUE(test::spinUntil([&] { return transcriptContents(*store, id) == QStringList{"讲个故事", "完整的故事"}; }, 20000))
            << transcriptContents(*store, id).join(" | ").toStdString();
        runTask(ctl->retryAnswer(answer->uuid));  // the old answer is gone: nothing happens
        EXPECT_EQ(spokenContents(ctl->state().messages), (QStringList{"讲个故事", "完整的故事"}));
        // The conversation's title is asked for once its answered turn is written: late, it would
        // take the answer the next case queues.
        EXPECT_TRUE(test::spinUntil([&] { return server.titleRequests() > titlesBefore; }, 20000));
    }
}

TEST_F(ChatControllerTest, ThePromptAfterAFailedOneFollowsAReplyAndOnlyTheLastMarkedAnswerOffersRetry) {
    DurevudChatProviders *chats = scope->chats();
    const QString id = newConversation();
    DurevudChatSessionController *c = chats->controller(id);
    ASSERT_TRUE(test::spinUntil([&] { return !c->loading(); }));
    test::ScriptedTurn down;
    down.textChunks = {"不会到"};
    down.cutAfterEvents = 0;
    server.enqueue(down);
    runTask(c->send(QStringLiteral("第一问")));
    ASSERT_TRUE(c->retryableAnswer());

    server.enqueue(reply({"第二答"}));
    runTask(c->send(QStringLiteral("第二问")));
    const QStringList sent = spokenRequest(server.requests().back().json["messages"]);
    ASSERT_EQ(sent.size(), 3) << sent.join(" | ").toStdString();
    EXPECT_EQ(sent[0], QStringLiteral("user: 第一问"));
    EXPECT_TRUE(sent[1].startsWith(QStringLiteral("assistant: "))) << "the open question went out with the next one";
    EXPECT_EQ(sent[2], QStringLiteral("user: 第二问"));
    EXPECT_EQ(c->retryableAnswer(), nullptr) << "an answer the conversation moved past offers no retry";
}

TEST_F(ChatControllerTest, AQuestionAnotherDeviceIsStillAnsweringStaysInViewButNotInThisDevicesRequest) {
    const QString id = newConversation();
    DurevudChatSessionController *c = nullptr;
    ASSERT_NO_FATAL_FAILURE(c = answeredOnce(id));
    const QString here = runTask(store->deviceId());
    const UserMessage *mine = nullptr;
    for (const MessagePtr &m : c->state().messages)
        if (const auto *u = m->as<UserMessage>(); u && u->content == QStringLiteral("第一问")) mine = u;
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->turnDeviceId, here) << "a prompt names the device whose turn answers it";

    // The other device's question arrives with its copy, its answer not yet.
    auto elsewhere = std::make_shared<UserMessage>(QStringLiteral("那边的问题"));
    elsewhere->turnDeviceId = QStringLiteral("another-device");
    runTask(store->appendEntries(id, MessageList{elsewhere}));
    runTask(c->reloadIfIdle());
    ASSERT_EQ(spokenContents(c->state().messages), (QStringList{"第一问", "第一答", "那边的问题"}));

    server.clearRequests();
    server.enqueue(reply({"这边的回答"}));
    runTask(c->send(QStringLiteral("这边的问题")));
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(spokenRequest(server.requests().back().json["messages"]),
              (QStringList{"user: 第一问", "assistant: 第一答", "user: 这边的问题"}))
        << server.requests().back().json["messages"].dump();
    EXPECT_EQ(spokenContents(c->state().messages), (QStringList{"第一问", "第一答", "那边的问题", "这边的问题", "这边的回答"}))
        << "the other device's question is neither lost nor answered here";
}

// Lines another device sent arrive while the open conversation is still reading its transcript:
// that read may have missed them, so the view reads again once it is done.
TEST_F(ChatControllerTest, LinesArrivingWhileTheConversationLoadsAreShownOnceTheLoadEnds) {
    const QString id = newConversation();
    const QString file = runTask(store->sessionFileOf(id));
    runTask(store->appendEntries(id, MessageList{test::userMsg(QStringLiteral("第一问"))}));
    const QByteArray before = test::SessionFixture::readFile(file);
    runTask(store->appendEntries(id, MessageList{test::userMsg(QStringLiteral("那边的问题"))}));
    const QByteArray after = test::SessionFixture::readFile(file);
    test::SessionFixture::writeFile(file, before);

    // The read is held on the shared pool until the test listens: on a busy machine a read that
    // ends before it is awaited lets the whole load finish while the controller is being made.
    HeldWorkers workers;
    ASSERT_TRUE(workers.holding());
    DurevudChatSessionController *c = scope->chats()->controller(id);
    ASSERT_TRUE(c->loading());
    bool arrived = false;
    QObject::connect(c, &DurevudChatSessionController::stateChanged, c, [&](const ChatState &s) {
        if (arrived || s.messages.empty() || !c->loading()) return;
        arrived = true;  // the load has read the file and is still finishing
        test::SessionFixture::writeFile(file, after);
        c->reloadIfIdle();
    });
    workers.release();
    ASSERT_TRUE(test::spinUntil([&] { return arrived && !c->loading(); }));
    EXPECT_TRUE(test::spinUntil([&] { return spokenContents(c->state().messages).size() == 2; }))
        << spokenContents(c->state().messages).join(',').toStdString();
    EXPECT_EQ(spokenContents(c->state().messages), (QStringList{"第一问", "那边的问题"}));
}

// Another device's lines arrive and the open conversation reads its transcript again; a turn
// that starts before that read ends (a typed prompt, a background task's notice) is built on the
// whole conversation: the model gets the earlier messages, the view keeps them, and the new
// input follows the last line on disk.
TEST_F(ChatControllerTest, ATurnStartedWhileTheConversationReloadsKeepsItsHistory) {
    const struct {
        const char *name;
        bool notification;
        QString input;
    } cases[] = {{"a typed prompt", false, QStringLiteral("这边的问题")},
                 {"a task notification", true, QStringLiteral("后台任务完成了")}};
    DurevudChatProviders *chats = scope->chats();
    for (const auto &turn : cases) {
        SCOPED_TRACE(turn.name);
        const QString id = newConversation();
        DurevudChatSessionController *c = nullptr;
        ASSERT_NO_FATAL_FAILURE(c = answeredOnce(id));
        const QString file = runTask(store->sessionFileOf(id));

        auto question = std::make_shared<UserMessage>(QStringLiteral("那边的问题"));
        question->turnDeviceId = QStringLiteral("another-device");
        auto answer = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("那边的回答")}});
        runTask(store->appendEntries(id, MessageList{question, answer}));
        server.clearRequests();
        server.enqueue(reply({"这边的回答"}));

        // The read must still be under way when the turn starts: it reads the file on the shared
        // pool, held meanwhile, and the file is written again as it begins (as a download of the
        // other device's copy would be), since the conversation's own reads after its turn may
        // have read the lines above already and would answer it from memory at once.
        HeldWorkers workers;
        ASSERT_TRUE(workers.holding());
        test::SessionFixture::writeFile(file, test::SessionFixture::readFile(file));
        c->reloadIfIdle();
        ASSERT_TRUE(c->loading()) << "the read of the changed transcript is under way";
        QCoro::Task<void> sending;
        if (turn.notification)
            queueTaskNotification(*chats, id, turn.input);
        else
            sending = c->send(turn.input);
        workers.release();
        ASSERT_TRUE(test::spinUntil([&] { return server.requests().size() == 1 && !c->state().isBusy && !c->isDispatching(); }));

        const QStringList earlier{"user: 第一问", "assistant: 第一答", "user: 那边的问题", "assistant: 那边的回答"};
        const QStringList sent = spokenRequest(server.requests().front().json["messages"]);
        EXPECT_EQ(sent, QStringList(earlier) << QStringLiteral("user: ") + turn.input)
            << server.requests().front().json["messages"].dump();
        QStringList shown{"第一问", "第一答", "那边的问题", "那边的回答"};
        if (!turn.notification) shown << turn.input;  // a notice is context, not a bubble
        shown << QStringLiteral("这边的回答");
        EXPECT_EQ(spokenContents(c->state().messages), shown) << "the earlier bubbles stay in view";

        ASSERT_TRUE(test::spinUntil([&] { return transcriptContents(*store, id) == shown; }))
            << transcriptContents(*store, id).join(" | ").toStdString();
        const MessageList stored = runTask(store->loadSession(id));
        const auto input = std::find_if(stored.begin(), stored.end(), [&](const MessagePtr &m) {
            const auto *u = m->as<UserMessage>();
            return u && u->content == turn.input;
        });
        ASSERT_NE(input, stored.end());
        EXPECT_EQ((*input)->parentUuid, std::optional<QString>(answer->uuid)) << "the new input follows the other device's answer";
    }
}

}  // namespace TL_UNITY_ID

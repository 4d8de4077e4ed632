// The answer cards under the transcript, in the whole shell under the offscreen platform: a
// real Bash call of the scripted model asks, the confirm card shows it under the list, a click
// on "本次允许" runs the command and the turn goes on to the model's answer. A question of the
// ask-user tool shows the question card, whose one single-select question submits at once. A
// failed fetch has a row of its own; a narrow window keeps an edit's file name and counts readable.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/chat_session_context.h"
#include "app/menu/app_commands.h"
#include "app/shell_services.h"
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

// Signed in as long as user holds a value. The id matches the one given to the signed-in scope in
// SetUp, so shell and scope agree on the user.
struct AnswerCardAuth : AuthSource {
    std::optional<QString> user = QStringLiteral("user-1");
    bool signedIn() const override { return user.has_value(); }
    std::optional<QString> userId() const override { return user; }
};

// Depth first, and it stops at the first visible match. Null comes back for a null root, for no
// match and for a hidden one, so the same call serves to wait for a card and to see it go.
QQuickItem *answerCardSearch(QQuickItem *item, const QString &name) {
    if (!item) return nullptr;
    if (item->objectName() == name && item->isVisible()) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = answerCardSearch(child, name)) return found;
    return nullptr;
}

/// The first visible item whose text starts with the prefix.
QQuickItem *answerCardTextSearch(QQuickItem *item, const QString &prefix) {
    // A hidden item ends the search of its whole branch. An item without a text property reads as
    // an empty string, which no non-empty prefix matches, so the walk simply goes on to its
    // children.
    if (!item || !item->isVisible()) return nullptr;
    if (item->property("text").toString().startsWith(prefix)) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = answerCardTextSearch(child, prefix)) return found;
    return nullptr;
}

// The item must not be null; callers assert that first. Nothing is pumped after the click, so each
// caller waits for the effect with spinUntil.
void answerCardClick(QQuickWindow *window, QQuickItem *item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Runs a turn end to end: send() reaches the scripted model server, its reply calls a tool, the
// tool's ask raises a card, and a click lets the turn go on. Requests take the queued replies in
// order, so a test has to enqueue one for each request and in the sequence in which they will be
// made.
class AskCardsTest : public ::testing::Test {
protected:
    test::SessionFixture fixture;
    // The root for every conversation's tools: a command's relative path such as "made.txt" ends
    // up in here.
    QTemporaryDir project;
    // Declared before the scope, so it still stands when the scope is disposed of and destroyed.
    test::ScriptedModelServer server;
    InMemoryAiSettings aiSettings;
    AnswerCardAuth auth;
    DefaultUserSettingsSource userSettings;
    std::unique_ptr<SignedInScope> scope;
    // The window shows this chat; it goes before the chat and the scope.
    std::unique_ptr<ChatSessionContext> chatContext;
    std::unique_ptr<AppShell> shell;
    // Obtained from the shell once it has loaded; null before openShell(), and not to be used
    // after the shell is reset.
    QQuickWindow *window = nullptr;

    /// The whole shell, showing the chat, with its main page drawn.
    void openShell(int width = 1000) {
        // The context gets its chats first, is then handed to the shell, and only then is the
        // shell loaded, so the pages find a working chat when their bindings first run.
        chatContext = std::make_unique<ChatSessionContext>(nullptr);
        chatContext->setProviders(scope->chats());
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &userSettings, options);
        shell->providePageContexts({chatContext.get()});
        ASSERT_TRUE(shell->load());
        window = shell->window();
        // Tests choose the width to get a roomy or a narrow layout; the height stays the same.
        window->resize(width, 760);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Loading and exposing the window do not mean that the main page is up, so the chat area
        // itself is awaited.
        ASSERT_TRUE(spinUntil([&] { return find("chatArea") != nullptr; }, 8000)) << "the main page shows";
    }
    // Dereferences window, so it is usable only after openShell() has succeeded.
    QQuickItem *find(const QString &name) const { return answerCardSearch(window->contentItem(), name); }
    // Converts from Latin-1, so a name with other characters, such as the question option's, has
    // to go through the QString overload.
    QQuickItem *find(const char *name) const { return find(QString::fromLatin1(name)); }

    void SetUp() override {
        // The secure storage switch, the layout reset and the two registries are static calls,
        // made before the scope and shell that may depend on them exist.
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
        // Must be listening before baseUrl() is read for the model below.
        ASSERT_TRUE(server.start());
        aiSettings.smallFastId = QStringLiteral("custom:a");
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-1");
        config.settings = &aiSettings;
        // The catalogue holds just the scripted model, so the chat has no other model to talk to.
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        const QString root = project.path();
        // The path is copied into the lambda, which gives the same directory whatever argument it
        // receives.
        config.projectRootFor = [root](const QString &) { return root; };
        config.sessionStore = std::shared_ptr<SessionStore>(fixture.store(std::make_shared<test::MemoryMetadataCache>()));
        scope = std::make_unique<SignedInScope>(config);
    }
    // Users go before what they use: the shell shows the chat context, and the context works on
    // the scope's chats. Disposal is a task, so it is run to its end here rather than left to the
    // destructor.
    void TearDown() override {
        shell.reset();
        chatContext.reset();
        AppLayoutManager::resetForTesting();
        runTask(scope->dispose());
    }
};

TEST_F(AskCardsTest, TheConfirmCardRunsTheCommandAndTheTurnGoesOn) {
    // An ASSERT inside openShell() returns only from that method; this wrapper ends the test as
    // well, which would otherwise go on with a window that is null or not showing the chat.
    ASSERT_NO_FATAL_FAILURE(openShell());

    const QString made = QDir(project.path()).filePath(QStringLiteral("made.txt"));
    // The first reply both speaks and calls Bash, so the turn stops at the permission ask with the
    // text already given.
    test::ScriptedTurn asking;
    asking.textChunks = {QStringLiteral("我来建文件")};
    asking.toolCalls.append({QStringLiteral("b1"), QStringLiteral("Bash"),
                             {QStringLiteral(R"({"command":"touch made.txt","description":"create a file"})")}});
    server.enqueue(asking);
    // The second reply is meant for the request that names the new conversation, not for the turn
    // itself.
    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("标题")};
        return t;
    }());
    ASSERT_TRUE(chatContext->send(QStringLiteral("建一个文件")));

    QQuickItem *card = nullptr;
    // The predicate also stores the card it finds, so the pointer is valid as soon as the wait
    // succeeds.
    ASSERT_TRUE(spinUntil([&] { return (card = find("permissionConfirmCard")) != nullptr; }, 15000))
        << "error: " << chatContext->errorText().toStdString();
    EXPECT_FALSE(QFile::exists(made)) << "nothing runs before the answer";
    EXPECT_EQ(chatContext->pendingAsk().toMap().value("toolName").toString(), QStringLiteral("Bash"));
    QQuickItem *command = find("commandBox");
    ASSERT_TRUE(command) << "the shell ask shows its command";
    QQuickItem *list = find("chatList");
    ASSERT_TRUE(list);
    // The list's lower edge is compared with the card's upper edge in scene coordinates; one pixel
    // is allowed for rounding.
    EXPECT_LE(list->mapToScene(QPointF(0, list->height())).y(), card->mapToScene(QPointF(0, 0)).y() + 1)
        << "the card stands below the list";

    // Lets the layout settle before the picture is taken. The screenshot is saved for people to
    // look at and is not compared with anything.
    spin(300);
    const QString dir = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    window->grabWindow().save(dir + QStringLiteral("/permission-confirm-card.png"));

    // The new conversation's title request takes its scripted answer before the turn goes on.
    ASSERT_TRUE(spinUntil([&] { return server.pendingTurns() == 0; }, 10000));
    // The ask may carry its allow button under either name, so the second is tried when the first
    // is not visible.
    QQuickItem *allow = find("allowOnceButton");
    if (!allow) allow = find("confirmButton");
    ASSERT_TRUE(allow);
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("文件建好了")};
    server.enqueue(done);
    answerCardClick(window, allow);

    ASSERT_TRUE(spinUntil([&] { return QFile::exists(made); }, 10000)) << "the allowed command ran";
    // All three are needed: the turn has ended, the ask has been cleared from the context, and the
    // card has left the window.
    ASSERT_TRUE(spinUntil([&] { return !chatContext->busy() && chatContext->pendingAsk().isNull() && !find("permissionConfirmCard"); }, 15000));
    const ChatState state = scope->chats()->activeState();
    ASSERT_FALSE(state.messages.empty());
    EXPECT_EQ(state.messages.back()->content(), QStringLiteral("文件建好了")) << "the turn went on to the model's answer";
    EXPECT_EQ(chatContext->errorText(), QString());
}

// A fetch can carry what the model knows to the host it names: one to a host no rule allows
// asks first, and only the answer lets it connect.
TEST_F(AskCardsTest, AFetchFromAnUnknownHostAsksAndRunsOnlyOnceAllowed) {
    // Accepts connections, counts them and closes them without a reply. The count shows whether
    // the fetch went out, and the closed connection makes an allowed fetch fail.
    QTcpServer page;
    // No port is given, so the system picks a free one; serverPort() supplies it to the tool call
    // and to the expected row text.
    ASSERT_TRUE(page.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&page, &QTcpServer::newConnection, &page, [&] {
        // One signal can stand for several waiting connections, so the loop takes them until none
        // is left.
        while (QTcpSocket *socket = page.nextPendingConnection()) {
            ++connections;
            socket->close();
            // Deletion is left to the event loop, so the socket is not destroyed while its own
            // signals may still be in progress.
            socket->deleteLater();
        }
    });
    ASSERT_NO_FATAL_FAILURE(openShell());

    test::ScriptedTurn asking;
    asking.toolCalls.append({QStringLiteral("f1"), QStringLiteral("WebFetch"),
                             {QStringLiteral(R"({"url":"http://127.0.0.1:%1/page","prompt":"summarise"})").arg(page.serverPort())}});
    server.enqueue(asking);
    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("标题")};
        return t;
    }());
    ASSERT_TRUE(chatContext->send(QStringLiteral("读一下这个页面")));

    ASSERT_TRUE(spinUntil([&] { return find("permissionConfirmCard") != nullptr; }, 15000))
        << "error: " << chatContext->errorText().toStdString();
    EXPECT_EQ(chatContext->pendingAsk().toMap().value("toolName").toString(), QStringLiteral("WebFetch"));
    ASSERT_TRUE(spinUntil([&] { return server.pendingTurns() == 0; }, 10000));
    // The handler runs on the event loop, which has been spinning through both waits above, so a
    // connection made before the answer would have been counted by now.
    EXPECT_EQ(connections, 0) << "nothing is fetched before the answer";
    // The row above the ask names the fetch it is about, as the fetch's own card does.
    const QString url = QStringLiteral("http://127.0.0.1:%1/page").arg(page.serverPort());
    // The match is on the start of the text, up to the end of the URL, so whatever the row shows
    // after the address does not matter.
    EXPECT_TRUE(spinUntil([&] { return answerCardTextSearch(window->contentItem(), QStringLiteral("Fetch (") + url) != nullptr; }, 5000))
        << "the waiting fetch is named";
    EXPECT_EQ(answerCardTextSearch(window->contentItem(), QStringLiteral("Searching for")), nullptr);
    spin(300);
    const QString shots = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    window->grabWindow().save(shots + QStringLiteral("/fetch-waits-for-its-answer.png"));

    QQuickItem *allow = find("allowOnceButton");
    if (!allow) allow = find("confirmButton");
    ASSERT_TRUE(allow);
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("页面读不了")};
    server.enqueue(done);
    answerCardClick(window, allow);
    // More than zero rather than exactly one, so a client that tries again does not break the
    // test.
    ASSERT_TRUE(spinUntil([&] { return connections > 0; }, 15000)) << "the allowed fetch ran";
    ASSERT_TRUE(spinUntil([&] { return !chatContext->busy() && chatContext->pendingAsk().isNull(); }, 30000));

    // The page closed the connection: the fetch's row names it and shows that it failed.
    ASSERT_TRUE(spinUntil([&] { return answerCardTextSearch(window->contentItem(), QStringLiteral("Fetch (") + url) != nullptr; }, 5000))
        << "the failed fetch has a row of its own, not \"searched for 1 pattern\"";
    QQuickItem *error = answerCardTextSearch(window->contentItem(), QStringLiteral("Error: "));
    ASSERT_TRUE(error) << "the row says the fetch failed";
    // Checks the red of the error text, #EF4444, so a failure cannot pass as ordinary output.
    EXPECT_EQ(error->property("color").value<QColor>(), QColor(0xEF, 0x44, 0x44));
    // startsWith is case sensitive: "Searching for" was checked while the fetch waited, and the
    // lower-case "searched for" is the finished form checked here.
    EXPECT_EQ(answerCardTextSearch(window->contentItem(), QStringLiteral("searched for")), nullptr);
}

// In a narrow window the edit's ask shows its whole file name, and once written, the card keeps
// its +/- counts beside the name, which gives way with an ellipsis.
TEST_F(AskCardsTest, ANarrowPaneShowsTheWholeAskAndTheWritesCounts) {
    // 380 pixels is narrow enough that a long file name and its counts cannot both fit on one
    // line.
    ASSERT_NO_FATAL_FAILURE(openShell(380));

    const QString written = QDir(project.path()).filePath(QStringLiteral("a_rather_long_file_name_for_a_narrow_pane.txt"));
    test::ScriptedTurn asking;
    // In the raw string each \n stays a backslash and an n, which the JSON parser turns into a
    // line break. The content is therefore three lines, which is where the "+3" below comes from.
    asking.toolCalls.append({QStringLiteral("w1"), QStringLiteral("Write"),
                             {QStringLiteral(R"({"file_path":"%1","content":"one\ntwo\nthree\n"})").arg(written)}});
    server.enqueue(asking);
    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("标题")};
        return t;
    }());
    ASSERT_TRUE(chatContext->send(QStringLiteral("写个文件")));
    ASSERT_TRUE(spinUntil([&] { return find("permissionConfirmCard") != nullptr; }, 15000)) << chatContext->errorText().toStdString();
    QQuickItem *title = find("askTitle");
    ASSERT_TRUE(title);
    // The ask has to show the whole name, since the user decides by it; on failure the message
    // prints the title's text.
    EXPECT_FALSE(title->property("truncated").toBool()) << title->property("text").toString().toStdString();

    ASSERT_TRUE(spinUntil([&] { return server.pendingTurns() == 0; }, 10000));
    QQuickItem *allow = find("allowOnceButton");
    if (!allow) allow = find("confirmButton");
    ASSERT_TRUE(allow);
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("写好了")};
    server.enqueue(done);
    answerCardClick(window, allow);
    // The file's existence alone is not enough: the turn must also be over, so that the row is
    // checked in its final form.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(written) && !chatContext->busy() && chatContext->pendingAsk().isNull(); }, 15000));

    QQuickItem *outcome = nullptr;
    // The item is looked up again on each pass and tested for null before its text is read; the
    // row may exist before its counts do.
    ASSERT_TRUE(spinUntil([&] { return (outcome = find("writeEditOutcome")) && outcome->property("text").toString().contains("+3"); }, 5000));
    QQuickItem *link = find("writeEditFileLink");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->property("truncated").toBool());
    // Uses the implicit width, which is what the text needs, not the width it was given. A text
    // that needs 80 pixels but gets 60 would still measure 80 here and so be caught running past
    // the row's edge.
    const QRectF counts = outcome->mapRectToScene(QRectF(0, 0, outcome->implicitWidth(), outcome->height()));
    QQuickItem *nameRow = outcome->parentItem();
    EXPECT_LE(counts.right(), nameRow->mapToScene(QPointF(nameRow->width(), 0)).x() + 0.5) << "the counts are not cut off";
    // The counts start to the right of the name's left edge, so they stand beside the name and not
    // in front of it.
    EXPECT_GT(counts.left(), link->mapToScene(QPointF(0, 0)).x());
}

// Beside the coding workspace the chat is a narrow pane: an edit's short file name shows whole,
// with its outcome and counts under it when they do not fit beside it.
TEST_F(AskCardsTest, TheWorkspacesChatPaneShowsAShortFileNameWhole) {
    ASSERT_NO_FATAL_FAILURE(openShell(1000));
    // The window itself is wide; it is the open coding panel that squeezes the chat into a narrow
    // pane.
    AppLayoutManager::openCodingPanel(*shell->layout());
    const QString written = QDir(project.path()).filePath(QStringLiteral("main.cpp"));
    // Written straight to disk before the turn, so the read has real content and "return 1;"
    // occurs in it exactly once for the edit to replace.
    QFile file(written);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("int main() { return 1; }\n");
    file.close();
    test::ScriptedTurn asking;
    // The read gets through without a click: the edit's reply is consumed before the only click in
    // this test, so the card seen below belongs to the edit.
    asking.toolCalls.append({QStringLiteral("r1"), QStringLiteral("Read"), {QStringLiteral(R"({"file_path":"%1"})").arg(written)}});
    server.enqueue(asking);
    // The read's result goes back to the model before the new conversation's title is asked for.
    test::ScriptedTurn editing;
    editing.toolCalls.append({QStringLiteral("e1"), QStringLiteral("Edit"),
                              {QStringLiteral(R"({"file_path":"%1","old_string":"return 1;","new_string":"return 0;"})").arg(written)}});
    server.enqueue(editing);
    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("标题")};
        return t;
    }());
    ASSERT_TRUE(chatContext->send(QStringLiteral("改一下 main.cpp")));
    ASSERT_TRUE(spinUntil([&] { return find("permissionConfirmCard") != nullptr; }, 15000)) << chatContext->errorText().toStdString();
    // All three replies, for read, edit and title, must be taken before the final one is queued;
    // otherwise the edit's result could be answered with the title.
    ASSERT_TRUE(spinUntil([&] { return server.pendingTurns() == 0; }, 10000));
    QQuickItem *allow = find("allowOnceButton");
    if (!allow) allow = find("confirmButton");
    ASSERT_TRUE(allow);
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("改好了")};
    server.enqueue(done);
    answerCardClick(window, allow);
    QQuickItem *outcome = nullptr;
    // Replacing one line by another adds one line, hence "+1".
    ASSERT_TRUE(spinUntil([&] { return (outcome = find("writeEditOutcome")) && outcome->property("text").toString().contains("+1"); }, 15000));
    QQuickItem *link = find("writeEditFileLink");
    ASSERT_TRUE(link);
    QQuickItem *list = find("chatList");
    ASSERT_TRUE(list);
    // The pane must be under 420 of the window's 1000 pixels; without this check the name could
    // show whole simply because there was plenty of room.
    EXPECT_LT(list->width(), 420) << "the chat is the workspace's narrow pane";
    EXPECT_EQ(link->property("text").toString(), QStringLiteral("main.cpp"));
    EXPECT_FALSE(link->property("truncated").toBool()) << link->width() << " of " << link->implicitWidth();
    // Measured by the text's natural width within its parent row, so the check holds whether the
    // outcome stands beside the name or under it.
    const QRectF counts = outcome->mapRectToScene(QRectF(0, 0, outcome->implicitWidth(), outcome->height()));
    QQuickItem *nameRow = outcome->parentItem();
    EXPECT_LE(counts.right(), nameRow->mapToScene(QPointF(nameRow->width(), 0)).x() + 0.5) << "the counts are not cut off";
    spin(300);
    const QString shots = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    window->grabWindow().save(shots + QStringLiteral("/workspace-chat-pane-edit-row.png"));
}

TEST_F(AskCardsTest, TheQuestionCardSubmitsALoneSingleSelectAnswerAtOnce) {
    ASSERT_NO_FATAL_FAILURE(openShell());

    test::ScriptedTurn asking;
    // One question with two options and nothing that asks for multiple choice: the case in which a
    // single click is a complete answer.
    asking.toolCalls.append(
        {QStringLiteral("q1"), QStringLiteral("AskUserQuestion"),
         {QStringLiteral(
             R"({"questions":[{"question":"哪种水果？","header":"水果","options":[{"label":"苹果","description":"脆"},{"label":"梨","description":"甜"}]}]})")}});
    server.enqueue(asking);
    server.enqueue([] {
        test::ScriptedTurn t;
        t.textChunks = {QStringLiteral("标题")};
        return t;
    }());
    ASSERT_TRUE(chatContext->send(QStringLiteral("问我")));
    ASSERT_TRUE(spinUntil([&] { return find("questionChoiceCard") != nullptr; }, 15000)) << chatContext->errorText().toStdString();
    // Absence is checked only once the card is visible, when its header and buttons would be
    // visible too.
    EXPECT_FALSE(find("questionProgress")) << "one question: no progress header";
    EXPECT_FALSE(find("questionNext")) << "a lone single-select question has no Next";
    spin(300);
    const QString dir = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    window->grabWindow().save(dir + QStringLiteral("/question-choice-card.png"));

    // The answer to the question triggers the next model request, so the title reply has to be
    // gone from the queue before the option is clicked.
    ASSERT_TRUE(spinUntil([&] { return server.pendingTurns() == 0; }, 10000)) << "the title request";
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("好，苹果")};
    server.enqueue(done);
    // Option items are named after their label, "option_" plus "苹果", so changing the label in the
    // JSON above changes the name to look for.
    QQuickItem *apple = find(QStringLiteral("option_苹果"));
    ASSERT_TRUE(apple);
    // No second click follows: choosing the option must submit the answer by itself, or the wait
    // below runs out.
    answerCardClick(window, apple);
    ASSERT_TRUE(spinUntil([&] { return !chatContext->busy() && !find("questionChoiceCard"); }, 15000));
    const ChatState state = scope->chats()->activeState();
    ASSERT_FALSE(state.messages.empty());
    EXPECT_EQ(state.messages.back()->content(), QStringLiteral("好，苹果"));
    // The model's closing text is scripted and would mention the apple in any case. The proof that
    // the choice was passed on is the tool result: the user message that carries call id "q1" must
    // contain the chosen label.
    bool answered = false;
    for (const MessagePtr &m : state.messages)
        if (const auto *u = m->as<UserMessage>(); u && u->toolCallId == QString("q1"))
            answered = u->content.contains(QStringLiteral("苹果"));
    EXPECT_TRUE(answered);
}

}  // namespace

}  // namespace TL_UNITY_ID

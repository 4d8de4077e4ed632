// The main page's chat end to end: a real signed-in user on the local backend, the whole shell
// under the offscreen platform, a greeting typed into the composer and sent with Enter, and the
// answer of the scripted model server streaming into the transcript. A send the chat refuses
// (no model yet) gives the typed text back to the composer; Escape stops a running answer.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/chat_row_list_model.h"
#include "app/chat/chat_session_context.h"
#include "app/menu/app_commands.h"
#include "app/shell_services.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/api/custom_model_key_store.h"
#include "services/api/model_catalog_repository.h"
#include "services/state/auto_mode_checking.h"
#include "services/sync/session_store/session_store.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// The sign-in state a test sets by hand. Both answers come from the one optional, so they cannot
// disagree. The shell reads this object while the chat follows the AuthScope, so a test must
// change both together, as the sign-in and sign-out steps below do.
struct ChatGlueAuth : AuthSource {
    std::optional<QString> user;
    bool signedIn() const override { return user.has_value(); }
    std::optional<QString> userId() const override { return user; }
};

// Depth-first search down the visual tree for the first visible item of that name. A hidden match
// does not end the search: its children and then its siblings are still looked at. Null therefore
// means "not on screen", which is how the checks for absent pills below can use it.
QQuickItem *chatGlueSearch(QQuickItem *item, const QString &name) {
    if (!item) return nullptr;
    if (item->objectName() == name && item->isVisible()) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = chatGlueSearch(child, name)) return found;
    return nullptr;
}

/// The texts of the transcript's rows, in order.
QStringList chatGlueRowTexts(const ChatRowListModel &model) {
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i) {
        const QModelIndex index = model.index(i);
        const QString text = model.data(index, ChatRowListModel::TextRole).toString();
        const QString turn = model.data(index, ChatRowListModel::TurnTextRole).toString();
        // A row's own text wins over its turn text, and a row with neither adds nothing, so the
        // result can be shorter than the row count.
        if (!text.isEmpty()) out << text;
        else if (!turn.isEmpty()) out << turn;
    }
    return out;
}

// Holds what the shell, the scope and the chat point to. Those are locals of the test body and are
// gone before these members are destroyed, which keeps the raw pointers to auth and the settings
// valid.
class ChatOnMainPageTest : public test::ModelBackendFixture {
protected:
    QTemporaryDir appData;
    test::ScriptedModelServer server;
    InMemoryAiSettings aiSettings;
    ChatGlueAuth auth;
    DefaultUserSettingsSource userSettings;

    // The process-wide switches are set before the test builds a scope or a shell. A fatal failure
    // here, such as a server that does not start, makes gtest skip the test body.
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
        ASSERT_TRUE(server.start());
        // The first send has to be refused for want of a model, so the models an earlier run left
        // on the backend are removed.
        runTask(serviceClient()->from("cc_ai_models").remove().neq("id", "").execute());
    }
    // Undoes the global layout state and the data root, the latter before the temporary directory
    // it names is deleted with the fixture.
    void TearDown() override {
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
};

// One long scenario in which later steps lean on earlier ones: the refused text is what gets sent
// again, and the conversation that send creates is the one used for the Escape and pill checks.
TEST_F(ChatOnMainPageTest, AGreetingTypedInTheComposerStreamsItsAnswerAndARefusedSendKeepsTheText) {
    // Declared before the scope because the factory below hands out a raw pointer to this client;
    // locals are destroyed in reverse order.
    auto user = newUser();
    const QString projectRoot = appData.path();
    AuthScope authScope([&](const QString &userId) {
        SignedInScopeConfig config;
        config.client = user.get();
        config.userId = userId;
        config.settings = &aiSettings;
        config.sessionStore = std::make_shared<SessionStore>(nullptr, userId);
        // Whatever project id is asked for, the answer is the temporary directory. The path is
        // captured by value, so the callback does not depend on this frame.
        config.projectRootFor = [projectRoot](const QString &) { return projectRoot; };
        return config;
    });
    runTask(authScope.onUserChanged(*user->currentUserId()));
    ASSERT_TRUE(authScope.scope());
    // Set before the shell is built, so that the shell and the scope start with the same user.
    auth.user = user->currentUserId();

    ChatSessionContext chat(nullptr);
    chat.followAuthScope(&authScope);
    ASSERT_TRUE(chat.available());
    EXPECT_EQ(chat.conversationId(), QString());

    AppShellOptions options;
    options.desktopCloseBehavior = false;
    auto shell = std::make_unique<AppShell>(&auth, &userSettings, options);
    shell->providePageContexts({&chat});  // the window shows this chat
    ASSERT_TRUE(shell->load());
    QQuickWindow *window = shell->window();
    window->resize(1000, 760);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQuickItem *root = window->contentItem();
    auto find = [&](const char *name) { return chatGlueSearch(root, QString::fromLatin1(name)); };
    QQuickItem *composer = nullptr;
    // The polling lambda also assigns composer, so the pointer is non-null once this assertion has
    // passed.
    ASSERT_TRUE(spinUntil([&] { return (composer = find("composer")) != nullptr; }, 8000)) << "the main page shows";
    ASSERT_TRUE(find("chatArea"));

    // No model yet: the chat refuses the greeting, and the composer gets the text back.
    composer->forceActiveFocus();
    for (const QChar c : QStringLiteral("你好"))  // typed one key at a time, as an input method commits them
        QTest::sendKeyEvent(QTest::Click, window, Qt::Key_unknown, QString(c), Qt::NoModifier);
    ASSERT_EQ(composer->property("text").toString(), QStringLiteral("你好"));
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !chat.errorText().isEmpty(); }, 15000));
    EXPECT_EQ(chat.errorText(), QString::fromUtf8(DurevudChatSessionController::kNoModelText));
    // The text is polled for because it may return only after the error has been set.
    EXPECT_TRUE(spinUntil([&] { return composer->property("text").toString() == QStringLiteral("你好"); }, 5000))
        << composer->property("text").toString().toStdString();
    EXPECT_EQ(chat.rowModel()->count(), 0) << "the refused prompt leaves the transcript";

    // A custom model on the scripted server; the same text is sent again with Enter.
    SignedInScope *scope = authScope.scope();
    AiModel model;
    AiSubModel sub;
    // The address sends the model's requests to the scripted server, and the key set here is the
    // bearer token expected in its first recorded request.
    sub.baseUrl = server.baseUrl();
    sub.model = QStringLiteral("scripted-model");
    sub.apiKey = QStringLiteral("sk-chat-glue");
    model.children[QStringLiteral("chat")] = sub;
    runTask(scope->customModels()->create(model.children, QStringLiteral("Scripted"), CompositeMode::single));
    // Asks for the models to be read again, so that the next send can find the one just created.
    scope->models().refresh();

    test::ScriptedTurn reply;
    // The three chunks join to the answer expected below, "你好！有什么可以帮你？". The delay between events
    // gives the chat time to signal partial text, and the reply is queued before Enter so that the
    // request finds it waiting.
    reply.textChunks = {QStringLiteral("你好！"), QStringLiteral("有什么可以"), QStringLiteral("帮你？")};
    reply.eventDelayMs = 60;
    server.enqueue(reply);

    QStringList streamed;
    bool sawBusy = false;
    // Recorded from the signal, since polling could miss a short busy phase or a partial text.
    // Repeats of the same text are dropped, so the size of the list counts steps of growth and not
    // signals.
    QObject::connect(&chat, &ChatSessionContext::chatStateChanged, &chat, [&] {
        sawBusy = sawBusy || chat.busy();
        const QString s = chat.streamingText().toString();
        if (!s.isEmpty() && (streamed.isEmpty() || streamed.last() != s)) streamed << s;
    });
    composer->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return composer->property("text").toString().isEmpty(); }, 2000)) << "the accepted send clears the input";

    const QString answer = QStringLiteral("你好！有什么可以帮你？");
    // Not being busy is also true before the turn starts, so the wait asks for the complete answer
    // in a row as well.
    ASSERT_TRUE(spinUntil([&] { return !chat.busy() && chatGlueRowTexts(*chat.rowModel()).contains(answer); }, 20000))
        << chatGlueRowTexts(*chat.rowModel()).join(" | ").toStdString() << " error: " << chat.errorText().toStdString();
    EXPECT_TRUE(sawBusy);
    // Three chunks could give three partial texts, but two are enough to show streaming, which
    // leaves room for updates that arrive together.
    EXPECT_GE(streamed.size(), 2) << "the answer arrives in pieces: " << streamed.join(" | ").toStdString();
    EXPECT_EQ(chat.errorText(), QString());
    EXPECT_FALSE(chat.conversationId().isEmpty()) << "the first send creates the conversation and the view follows it";
    EXPECT_EQ(chat.conversationId(), scope->chats()->currentConversationId());
    EXPECT_EQ(chatGlueRowTexts(*chat.rowModel()).first(), QStringLiteral("你好"));
    EXPECT_EQ(server.requests().first().header("authorization"), QByteArray("Bearer sk-chat-glue"));
    // The model is told the conversation's skills once, and the composer offers them after "/".
    const QString firstBody = QString::fromUtf8(server.requests().first().body);
    EXPECT_TRUE(firstBody.contains(QStringLiteral("The following skills are available for use with the Skill tool:")));
    EXPECT_TRUE(firstBody.contains(QStringLiteral("- simplify")));
    QStringList skillNames;
    for (const CommandPtr &c : chat.skillCommands()) skillNames << c->name;
    EXPECT_TRUE(skillNames.contains(QStringLiteral("simplify"))) << skillNames.join(u' ').toStdString();

    spin(400);  // the last frame of the list
    const QString dir = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(dir + QStringLiteral("/chat-first-answer.png")));
    // The picture in the build directory is written on each run, while the one in the source tree
    // changes only when this variable is set.
    if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
        const QString docs = tl::test::sourceDir() + QStringLiteral("/docs/screenshots/chat-first-answer.png");
        QFile::remove(docs);
        ASSERT_TRUE(image.save(docs));
    }

    // Escape while an answer hangs cancels the turn; the composer stays usable.
    spin(300);  // a late request (the conversation's title) would take the next scripted answer
    test::ScriptedTurn hanging;
    hanging.textChunks = {QStringLiteral("我想想"), QStringLiteral("……")};
    // The script stops sending partway and does not finish, so the turn stays busy until Escape
    // ends it.
    hanging.stallAfterEvents = 3;
    server.enqueue(hanging);
    composer->forceActiveFocus();
    for (const QChar c : QStringLiteral("再来"))
        QTest::sendKeyEvent(QTest::Click, window, Qt::Key_unknown, QString(c), Qt::NoModifier);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return chat.busy(); }, 5000));
    spin(300);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !chat.busy(); }, 8000)) << "Escape stops the running turn";
    // Unlike the refused prompt, a prompt whose turn was cancelled stays in the transcript.
    EXPECT_TRUE(chatGlueRowTexts(*chat.rowModel()).contains(QStringLiteral("再来")));

    // The chat area's pills and banners: the classifier judging a call of this conversation (not
    // of another one), and the balance as the backend changes it.
    AutoModeCheckingState &checking = scope->autoModeChecking();
    checking.set(QStringLiteral("another-conversation"), true);
    // An absence cannot be waited for, so the window gets a moment in which a wrongly shown pill
    // would appear.
    spin(100);
    EXPECT_FALSE(find("autoModePill"));
    checking.set(chat.conversationId(), true);
    EXPECT_TRUE(spinUntil([&] { return find("autoModePill") != nullptr; }, 3000));
    checking.set(chat.conversationId(), false);
    checking.set(QStringLiteral("another-conversation"), false);
    EXPECT_TRUE(spinUntil([&] { return find("autoModePill") == nullptr; }, 3000));
    const std::string uid = toStd(*user->currentUserId());
    // Inserted with the service client, behind the chat's back, so the new balance has to reach
    // the view from the backend.
    runTask(serviceClient()->from("user_balances").insert(Json{{"user_id", uid}, {"credits", 120}}).execute());
    ASSERT_TRUE(spinUntil([&] { return chat.creditBalance() == QVariant(120.0); }, 20000)) << chat.creditBalance().toString().toStdString();
    QQuickItem *credits = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (credits = find("creditsBanner")) != nullptr; }, 3000));
    EXPECT_TRUE(credits->property("message").toString().contains(QStringLiteral("积分仅剩 120"))) << credits->property("message").toString().toStdString();

    // Sign-out: the view lets go of that user's chat.
    auth.user.reset();
    runTask(authScope.onUserChanged(std::nullopt));
    // Read without waiting: the chat must have let go by the time the user change has finished.
    EXPECT_FALSE(chat.available());
    EXPECT_EQ(chat.rowModel()->count(), 0);
    EXPECT_EQ(chat.conversationId(), QString());
    EXPECT_FALSE(chat.creditBalance().isValid());
    // The shell goes before the chat and the scope, because its page was given a pointer to the
    // chat.
    shell.reset();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID

// The cards under the transcript that the user answers: a hook's question (answered through
// the chat session all the way back to the waiting hook), the rewind confirmation with its
// code statistics and options, and the preview of what waits in the queue.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"
#include "app/shell_services.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "query/command_queue.h"
#include "services/state/session_scope.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {


// Walks depth first in childItems order, so an item comes before its descendants and siblings keep
// their order; tests rely on that when they index the result. A null root gives an empty list.
QList<QQuickItem *> answerCardsAll(QQuickItem *root, const QString &name) {
    QList<QQuickItem *> out;
    if (!root) return out;
    // isVisible is the effective state in Qt Quick, false when an ancestor is hidden, so items
    // inside a hidden card are not counted. A match does not stop the descent.
    if (root->objectName() == name && root->isVisible()) out << root;
    for (QQuickItem *child : root->childItems()) out << answerCardsAll(child, name);
    return out;
}
// A null result means either that no such item exists or that it is hidden; tests use it for both
// "not there yet" and "gone again".
QQuickItem *answerCardsFind(QQuickItem *root, const QString &name) {
    const QList<QQuickItem *> all = answerCardsAll(root, name);
    return all.isEmpty() ? nullptr : all.first();
}
QString answerCardsText(QQuickItem *item) { return item ? item->property("text").toString() : QStringLiteral("<none>"); }

// Loads one QML component into a view of its own, drives it by setting properties on the root
// item, and reads it back through named items, signals and real mouse clicks.
struct AnswerCardsFixture : ::testing::Test {
    // Outlives TearDown, since members go with the fixture object afterwards; the sandbox has let
    // go of this path by the time the directory is removed.
    QTemporaryDir root;
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<QQuickView> view;
    // The chat session the opened page's engine is handed, as the composition hands its own.
    std::unique_ptr<ChatSessionContext> chatSession;
    // The root item of the loaded component, owned by the view: null before open() and not to be
    // used once the view is reset.
    QQuickItem *card = nullptr;

    // The sandbox root is set before the shell is built, so nothing the shell does at construction
    // sees another root. The layout reset is a static call, made on both sides of a test so that
    // no layout state passes from one test to the next.
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        chatSession = std::make_unique<ChatSessionContext>(nullptr);
    }
    // The view goes first because its engine was handed the shell's context and the chat session.
    // Left to member destruction, chatSession would go before the view, as it is declared after
    // it.
    void TearDown() override {
        view.reset();
        chatSession.reset();
        shell.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    // Both contexts are handed to the engine before setSource, because the component's bindings
    // are first evaluated while it loads.
    void open(const QString &file, int width = 520, int height = 420) {
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        provideEngineContext(view->engine(), shell->context());  // the theme
        provideEngineContext(view->engine(), chatSession.get());
        // The root item follows the view's size, so width and height here are the space the card
        // has to lay itself out in; the eliding and inset checks depend on them.
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvane/app/chat/") + file));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        card = view->rootObject();
        view->resize(width, height);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // The click lands on the item's centre in scene coordinates and goes through the window's
    // normal hit testing, so an item that is covered or outside the window would not receive it.
    // The short spin lets handlers and bindings run before the caller checks their effect.
    void click(QQuickItem *item) {
        ASSERT_TRUE(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre.toPoint());
        spin(20);
    }
};

// Prompt id and message are the same for each request, so a caller varies just what the card
// reacts to here: the source in the title and the options.
QVariantMap hookRequest(const QString &source, QVariantList options) {
    return QVariantMap{{"prompt", "p1"}, {"message", "Deploy now?"}, {"source", source}, {"options", options}};
}

}  // namespace

TEST_F(AnswerCardsFixture, TheHookPromptCardNamesItsHookAndPassesEveryTapOn) {
    open(QStringLiteral("HookPromptCard.qml"));
    // The signal is declared in QML and has no C++ member to point at, hence the string form; a
    // QML var parameter arrives as QVariant.
    QSignalSpy answered(card, SIGNAL(answered(QVariant)));
    // The title drops the "command:" prefix: "command:./deploy.sh --prod" becomes "./deploy.sh
    // --prod is asking".
    card->setProperty("request", hookRequest(QStringLiteral("command:./deploy.sh --prod"),
                                             {QVariantMap{{"key", "yes"}, {"label", "Yes"}, {"description", "ship it"}},
                                              QVariantMap{{"key", "no"}, {"label", "No"}, {"description", ""}}}));
    ASSERT_TRUE(spinUntil([&] { return answerCardsAll(card, "hookPromptOption").size() == 2; }, 5000));
    EXPECT_EQ(answerCardsText(answerCardsFind(card, "hookPromptTitle")), QStringLiteral("./deploy.sh --prod is asking"));
    const QList<QQuickItem *> options = answerCardsAll(card, "hookPromptOption");
    // Two options are shown but only "yes" has a description, so one visible description is
    // expected.
    EXPECT_EQ(answerCardsAll(card, "hookPromptOptionDescription").size(), 1) << "an empty description shows nothing";

    // The second option answers with its key "no", not its label "No". The card does not lock
    // after an answer: the Skip click that follows emits a second signal, with a null value.
    click(options[1]);
    click(answerCardsFind(card, "hookPromptSkip"));
    ASSERT_EQ(answered.size(), 2);
    EXPECT_EQ(answered[0][0].toString(), QStringLiteral("no"));
    EXPECT_TRUE(answered[1][0].isNull()) << "Skip answers nothing";

    // The same card takes a new request in place. An empty source falls back to the general title,
    // and an empty option list leaves Skip as the one way to answer.
    card->setProperty("request", hookRequest(QString(), {}));
    EXPECT_TRUE(spinUntil([&] { return answerCardsText(answerCardsFind(card, "hookPromptTitle")) == QStringLiteral("A hook is asking"); }, 5000));
    EXPECT_TRUE(answerCardsAll(card, "hookPromptOption").isEmpty());
    EXPECT_TRUE(answerCardsFind(card, "hookPromptSkip"));
}

TEST_F(AnswerCardsFixture, TheRewindCardOffersCodeOnlyWhenFilesChanged) {
    open(QStringLiteral("RewindCard.qml"));
    QSignalSpy chosen(card, SIGNAL(rewindChosen(QString)));
    // Only the pending message is set, and the card already reports that it is checking: loading
    // is its starting state, which keeps the confirm button disabled and offers a single option.
    card->setProperty("pending", QVariantMap{{"uuid", "m1"}, {"preview", "!ls -la"}});
    EXPECT_TRUE(spinUntil([&] { return answerCardsText(answerCardsFind(card, "rewindStatus")) == QStringLiteral("Checking for code changes…"); }, 5000));
    EXPECT_FALSE(answerCardsFind(card, "rewindConfirm")->isEnabled()) << "no rewind while the statistics load";
    EXPECT_EQ(answerCardsAll(card, "rewindOption").size(), 1);

    // Statistics go in before loading is turned off, so the card does not pass through "loaded
    // without statistics", which is the no-snapshot state further down. Two files, 10 insertions
    // and 3 deletions read as "2 file(s), +10 -3".
    card->setProperty("diffStats", QVariantMap{{"files", QStringList{"/p/a", "/p/b"}}, {"insertions", 10}, {"deletions", 3}});
    card->setProperty("loading", false);
    ASSERT_TRUE(spinUntil([&] { return answerCardsAll(card, "rewindOption").size() == 3; }, 5000));
    EXPECT_EQ(answerCardsText(answerCardsFind(card, "rewindStatus")), QStringLiteral("2 file(s), +10 -3"));
    EXPECT_TRUE(answerCardsFind(card, "rewindWarning"));
    // Taken only after the count has reached three, so the indices are valid: 0 is conversation
    // and code, 2 is code alone.
    const QList<QQuickItem *> options = answerCardsAll(card, "rewindOption");
    EXPECT_TRUE(options[0]->property("selected").toBool()) << "conversation and code at first";
    click(options[2]);
    EXPECT_TRUE(options[2]->property("selected").toBool());
    // Confirming emits the choice and makes the card busy by itself; nothing in the test sets busy
    // to true.
    click(answerCardsFind(card, "rewindConfirm"));
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0][0].toString(), QStringLiteral("code"));
    EXPECT_FALSE(answerCardsFind(card, "rewindConfirm")->isEnabled()) << "busy until the card goes";

    // No snapshot for the message: only the conversation can be rewound.
    card->setProperty("busy", false);
    // The nullptr variant reaches QML as null, which is how the card is told that loading is over
    // and there is no snapshot.
    card->setProperty("diffStats", QVariant::fromValue(nullptr));
    ASSERT_TRUE(spinUntil([&] { return answerCardsAll(card, "rewindOption").size() == 1; }, 5000));
    EXPECT_EQ(answerCardsText(answerCardsFind(card, "rewindStatus")), QStringLiteral("No code restore for this message."));
    EXPECT_EQ(answerCardsAll(card, "rewindOption")[0]->property("label").toString(), QStringLiteral("Conversation only"));
    // "code" was the last selection, yet "conversation" is emitted: a choice that is no longer
    // offered must not survive the change of options.
    click(answerCardsFind(card, "rewindConfirm"));
    EXPECT_EQ(chosen.last()[0].toString(), QStringLiteral("conversation"));
}

TEST_F(AnswerCardsFixture, TheQueuePreviewListsPromptsShellInputAndAtMostThreeNotifications) {
    open(QStringLiteral("QueuePreview.qml"));
    CommandQueue queue;
    // Notifications enter the queue through their own method, the other modes through enqueue.
    auto add = [&](CommandMode mode, const QString &text) {
        QueuedCommand c;
        c.mode = mode;
        c.value = text;
        mode == CommandMode::taskNotification ? queue.enqueuePendingNotification(c) : queue.enqueue(c);
    };
    // The preview is built from a snapshot, so the card does not follow this queue; the property
    // has to be set again after commands are added.
    card->setProperty("preview", ChatSessionContext::buildQueuePreview(queue.snapshot()));
    EXPECT_FALSE(card->isVisible()) << "an empty queue shows nothing";

    // Three of the five notifications get rows and the other 5 - 3 = 2 are counted in the line
    // below. They are queued first but listed last, under a general label in place of their own
    // text.
    for (int i = 0; i < 5; ++i) add(CommandMode::taskNotification, QStringLiteral("task %1 done").arg(i));
    // 21 characters repeated 20 times make 420, far more than one line of a 520 pixel wide view
    // can hold.
    add(CommandMode::prompt, QStringLiteral("a long queued prompt ").repeated(20));
    add(CommandMode::bash, QStringLiteral("git status"));
    card->setProperty("preview", ChatSessionContext::buildQueuePreview(queue.snapshot()));
    ASSERT_TRUE(spinUntil([&] { return card->isVisible(); }, 5000));
    QStringList rows;
    for (QQuickItem *row : answerCardsAll(card, "queuedRow")) {
        // Relies on the row's child order: the marker first, then the text. The marker carries its
        // own trailing space, so "↳ " plus the first 12 characters gives "↳ a long queue".
        const QList<QQuickItem *> texts = row->childItems();
        rows << texts[0]->property("text").toString() + texts[1]->property("text").toString().left(12);
    }
    EXPECT_EQ(rows, QStringList({"↳ a long queue", "> git status", "◷ 后台任务完成", "◷ 后台任务完成", "◷ 后台任务完成"}));
    EXPECT_EQ(answerCardsText(answerCardsFind(card, "queuedMore")), QStringLiteral("还有 2 条任务通知"));
    // The prompt's row comes first, so the first text item is the 420-character one.
    QQuickItem *longText = answerCardsAll(card, "queuedText").first();
    EXPECT_TRUE(longText->property("truncated").toBool()) << "one line, cut with an ellipsis";
}

TEST_F(AnswerCardsFixture, AHookQuestionIsAnsweredFromTheChatAreaBackToTheHook) {
    DurevudChatProviders chats{ChatSessionServices{}};
    const QString id = QStringLiteral("conversation-1");
    // Asking for the controller and making its conversation current are both needed before the
    // page opens, so that the chat area shows the conversation the hook will ask in.
    DurevudChatSessionController *controller = chats.controller(id);
    chats.setCurrentConversationId(id);
    chatSession->setProviders(&chats);
    open(QStringLiteral("ChatArea.qml"), 600, 500);

    const HookPromptCallback hook = chatHookPromptHandler(controller);
    HookPromptRequest request;
    request.prompt = QStringLiteral("p9");
    request.message = QStringLiteral("Run the migration?");
    request.source = QStringLiteral("command:migrate.sh");
    request.options = {HookPromptOption{QStringLiteral("go"), QStringLiteral("Go"), std::nullopt},
                       HookPromptOption{QStringLiteral("stop"), QStringLiteral("Stop"), std::nullopt}};
    // The call alone puts the question up; the returned task stays pending while the card is found
    // and clicked, and is awaited only afterwards.
    auto asked = hook(request);
    QQuickItem *hookCard = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (hookCard = answerCardsFind(card, "hookPromptCard")) != nullptr; }));
    const QList<QQuickItem *> options = answerCardsAll(hookCard, "hookPromptOption");
    ASSERT_EQ(options.size(), 2);
    click(options[0]);
    // The hook's own result is the option's key, "go". The time limit turns an answer that never
    // arrives into a failure instead of a hang.
    EXPECT_EQ(runTask(std::move(asked), std::chrono::seconds(3)), QStringLiteral("go"));
    EXPECT_TRUE(spinUntil([&] { return answerCardsFind(card, "hookPromptCard") == nullptr; })) << "the card goes once answered";
}

TEST_F(AnswerCardsFixture, ARewindAskedForAMessageIsConfirmedInItsCard) {
    DurevudChatProviders chats{ChatSessionServices{}};
    const QString id = QStringLiteral("conversation-2");
    DurevudChatSessionController *controller = chats.controller(id);
    chats.setCurrentConversationId(id);
    ChatSessionContext *session = chatSession.get();
    session->setProviders(&chats);
    // The pointer is kept because the rewind is requested by this message's uuid.
    auto question = std::make_shared<UserMessage>(QStringLiteral("<bash-input>ls -la</bash-input>"));
    controller->appendMessage(question);
    controller->appendMessage(std::make_shared<UserMessage>(QStringLiteral("<bash-stdout>a\n</bash-stdout><bash-stderr></bash-stderr>")));
    open(QStringLiteral("ChatArea.qml"), 600, 500);
    QSignalSpy handedBack(session, &ChatSessionContext::inputHandedBack);

    // An unknown uuid leaves nothing pending, so no card is raised for it.
    session->requestRewind(QStringLiteral("no-such-message"));
    EXPECT_TRUE(session->pendingRewind().isNull()) << "only a message on show can be rewound to";
    session->requestRewind(question->uuid);
    QQuickItem *rewindCard = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (rewindCard = answerCardsFind(card, "rewindCard")) != nullptr; }));
    // The preview is rebuilt from the stored message: "<bash-input>ls -la</bash-input>" loses its
    // tags and gains the "!" of shell input.
    EXPECT_EQ(answerCardsText(answerCardsFind(rewindCard, "rewindPreview")), QStringLiteral("!ls -la"));
    EXPECT_EQ(answerCardsText(answerCardsFind(rewindCard, "rewindStatus")), QStringLiteral("No code restore for this message."));
    // The card keeps inside the chat with an even inset, its button inside the card.
    auto sceneRect = [](QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    const QRectF area = sceneRect(card), box = sceneRect(rewindCard);
    const QRectF button = sceneRect(answerCardsFind(rewindCard, "rewindConfirm"));
    // Left and right insets must match to half a pixel, which leaves room for rounding in centred
    // layouts.
    EXPECT_NEAR(box.left() - area.left(), area.right() - box.right(), 0.5) << "inset " << box.left() - area.left();
    EXPECT_LE(box.right(), area.right());
    EXPECT_LE(button.right(), box.right());
    EXPECT_GE(button.left(), box.left());

    click(answerCardsFind(rewindCard, "rewindConfirm"));
    ASSERT_TRUE(spinUntil([&] { return answerCardsFind(card, "rewindCard") == nullptr; })) << "the card goes after the rewind";
    // The rewound message was the first one, so both it and the command output after it are
    // dropped.
    EXPECT_TRUE(controller->state().messages.empty()) << "the view ends before the message";
    ASSERT_EQ(handedBack.size(), 1);
    EXPECT_EQ(handedBack[0][0].toString(), QStringLiteral("!ls -la")) << "the composer gets the command back";
}

TEST_F(AnswerCardsFixture, TheChatAreaShowsTheQueueWhileBusyAndFollowsItsChanges) {
    auto sessionScope = std::make_shared<SessionScope>();
    // The test keeps the queue that the session's services hand out, so it can change it from
    // outside, as a producer would. The lambda returns this one scope whatever id it is given.
    sessionScope->commandQueue = std::make_shared<CommandQueue>();
    ChatSessionServices services;
    services.sessionScope = [sessionScope](QString) { return sessionScope; };
    DurevudChatProviders chats{services};
    chats.controller(QStringLiteral("conversation-3"));
    chats.setCurrentConversationId(QStringLiteral("conversation-3"));
    chatSession->setProviders(&chats);
    open(QStringLiteral("ChatArea.qml"), 600, 500);

    QueuedCommand prompt;
    prompt.value = QStringLiteral("and then tidy up");
    sessionScope->commandQueue->enqueue(prompt);
    // Gives the panel a chance to appear; checked at once, its absence would prove nothing.
    spin(20);
    EXPECT_EQ(answerCardsFind(card, "queuePreview"), nullptr) << "idle: nothing is shown";
    // Busy is set on the chat area itself, without a running turn, so visibility depends on this
    // flag and the queue alone.
    card->setProperty("busy", true);
    QQuickItem *preview = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (preview = answerCardsFind(card, "queuePreview")) != nullptr; }));
    EXPECT_EQ(answerCardsAll(preview, "queuedRow").size(), 1);

    QueuedCommand shell;
    shell.mode = CommandMode::bash;
    shell.value = QStringLiteral("make test");
    sessionScope->commandQueue->enqueue(shell);
    // The search runs inside the panel found earlier, so the panel has to update in place and not
    // be replaced by a new one.
    EXPECT_TRUE(spinUntil([&] { return answerCardsAll(preview, "queuedRow").size() == 2; })) << "enqueuing updates the panel";
    // The predicate accepts each command, so the queue is drained while busy is still true:
    // emptiness alone hides the panel.
    sessionScope->commandQueue->dequeueAllMatching([](const QueuedCommand &) { return true; });
    EXPECT_TRUE(spinUntil([&] { return answerCardsFind(card, "queuePreview") == nullptr; })) << "an emptied queue hides it";
}

}  // namespace TL_UNITY_ID

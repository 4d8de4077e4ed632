// The chat area in a real QQuickView: the empty state, staying at the bottom while an answer
// streams, pinning a sent prompt to the top, the user's drag or wheel taking over, and
// screenshots of a fixture conversation.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <QWheelEvent>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/chat_row_list_model.h"
#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"
#include "app/state/preference_stores.h"
#include "app/plugins/lsp_recommendation_prompt.h"
#include "app/shell_services.h"
#include "app/toast.h"
#include "plugin_system/lsp_recommendation_board.h"
#include "plugin_system/plugin_install_errors.h"
#include "support/coro_test.h"
#include "support/fake_tool.h"
#include "tool_registry.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_test_support.h"
#include "utils/file_tools_sandbox.h"
#include "utils/preferences.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {


// The caller picks the uuid because tests look rows up by it: the pin test sends "sent" and
// expects the page's pinnedKey to be that string. Tool results are built from this helper too, by
// setting toolCallId afterwards.
std::shared_ptr<UserMessage> prompt(const QString &id, const QString &text) {
    auto m = std::make_shared<UserMessage>(text);
    m->uuid = id;
    return m;
}
// The fixed uuid is what lets streamAnswer() recognise its own earlier message and replace it
// instead of adding another.
std::shared_ptr<AssistantMessage> answer(const QString &id, std::vector<ContentBlock> blocks) {
    auto m = std::make_shared<AssistantMessage>(std::move(blocks));
    m->uuid = id;
    return m;
}
// The blank line between items makes each one a Markdown paragraph of its own. There is none at
// the end, so callers that append must add it. With the same word, a larger n only adds text at
// the end: paragraphs(70, w) starts with all of paragraphs(60, w), which is how a growing answer
// is imitated.
QString paragraphs(int n, const QString &word) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QStringLiteral("%1 %2: some words that fill a line of the answer").arg(word).arg(i);
    return out.join(QStringLiteral("\n\n"));
}

/// A chat area in its own window, fed by a row model the test drives.
struct ChatAreaFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the directory goes last, after everything that
    // may have its files in it.
    QTemporaryDir root;
    // The shell receives the addresses of auth and settings, so both must be declared before it
    // and outlive it.
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<AppShell> shell;  // the theme the views read
    // The page holds a plain pointer to this model, so the view must be destroyed first; the order
    // of declaration ensures that even without TearDown().
    ChatRowListModel model;
    std::unique_ptr<QQuickView> view;
    // Both items belong to the view: they are null until open() has run and dangle once the view
    // is reset.
    QQuickItem *area = nullptr;
    QQuickItem *list = nullptr;
    // The conversation as the test wants it. Changing this list or the busy flag shows nothing
    // until push() hands them over.
    MessageList messages;
    bool busy = false;

    void SetUp() override {
        // Set before the shell is built, so that what it looks up under the app data root is found
        // in the temporary directory.
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
    }
    void TearDown() override {
        // The view goes first because its engine uses the context of the shell, which must still
        // exist while the page is torn down.
        view.reset();
        shell.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    // Called by each test rather than by SetUp(), so that a test can choose the window size or
    // reset a store before the page is built.
    void open(int width = 600, int height = 500) {
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The import path and the context must be in place before setSource(), which builds the
        // page from the resource at once; its bindings read the theme while they are first
        // evaluated.
        provideEngineContext(view->engine(), shell->context());  // the theme
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvane/app/chat/ChatArea.qml")));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        area = view->rootObject();
        // Only the pointer is passed, so later changes to the fixture's model reach the page
        // without writing the property again.
        QQmlProperty::write(area, QStringLiteral("rowModel"), QVariant::fromValue(&model));
        list = area->findChild<QQuickItem *>(QStringLiteral("chatList"));
        ASSERT_TRUE(list);
        view->resize(width, height);
        view->show();
        // Synthetic mouse and wheel events, and the row positions the tests measure, need a window
        // that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // The busy flag goes to both sides: the model needs it to decide on the waiting row, the page
    // for its own state such as the pin. Setting only one of them would leave the two in
    // disagreement.
    void push() {
        model.setMessages(busy, messages, ChatDisplayMode::normal);
        area->setProperty("busy", busy);
    }
    // The name must match a property of the page exactly: setProperty() accepts an unknown name as
    // a new dynamic property and reports no error here.
    void set(const char *name, const QVariant &value) { area->setProperty(name, value); }
    // QML functions without type annotations return a QVariant, so the result is fetched as one. A
    // null result, or a call that did not happen, becomes NaN rather than 0: each comparison with
    // NaN is false, so a wait for "<= 1" goes on and EXPECT_NEAR fails instead of passing by
    // accident.
    double call(const char *function) {
        QVariant out;
        QMetaObject::invokeMethod(area, function, Q_RETURN_ARG(QVariant, out));
        return out.isNull() ? std::nan("") : out.toDouble();
    }
    double contentY() const { return list->property("contentY").toDouble(); }
    double distanceToBottom() { return call("distanceToBottom"); }
    bool flag(const char *name) const { return area->property(name).toBool(); }

    /// A long finished conversation: 30 exchanges.
    void fillConversation() {
        // Thirty questions with three paragraphs each are many times taller than the 500 pixel
        // window, so there is room to scroll both ways. The keys run from p0 to p29 and a0 to a29;
        // messages added by tests need other ids.
        for (int i = 0; i < 30; ++i) {
            messages.push_back(prompt(QStringLiteral("p%1").arg(i), QStringLiteral("question %1").arg(i)));
            messages.push_back(answer(QStringLiteral("a%1").arg(i), {TextBlock{paragraphs(3, QStringLiteral("answer %1").arg(i))}}));
        }
        set("conversationId", QStringLiteral("c1"));
        push();
    }
    // Takes the whole text so far, not the new part. If the last message has this id it is
    // replaced, otherwise a new one is appended; only the last message is looked at. So "Short
    // answer." followed by 60 paragraphs under "reply" leaves one message, holding the paragraphs.
    void streamAnswer(const QString &id, const QString &text) {
        if (!messages.empty() && messages.back()->uuid == id) messages.pop_back();
        messages.push_back(answer(id, {TextBlock{text}}));
        push();
    }
    // Ten moves 16 ms apart make a gradual drag that the list can follow, instead of one jump.
    // From y 150 to 420 each move covers 27 pixels (177, 204 and so on), and the tenth lands
    // exactly on the end point. Dragging down pulls earlier content into view, so contentY falls.
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(view.get(), Qt::LeftButton, {}, from);
        const int steps = 10;
        for (int i = 1; i <= steps; ++i)
            QTest::mouseMove(view.get(), from + (to - from) * i / steps, 16);
        QTest::mouseRelease(view.get(), Qt::LeftButton, {}, to, 16);
    }
    // Kept in the fixture so that event times go on rising across several wheelUp() calls. The
    // first event is stamped 1001 * 40 = 40040 and the next 40080: to the list, notches come 40 ms
    // apart however fast the test runs.
    quint64 wheelClock = 1000;
    // An angle delta of 120 is one notch of an ordinary mouse wheel, and a positive one turns up.
    // The pixel delta stays empty and there is no scroll phase, so the event does not look like a
    // touchpad gesture. Events go to the middle of the window, where the list lies, and the short
    // spin lets each take effect before the next.
    void wheelUp(int notches) {
        const QPointF at(view->width() / 2.0, view->height() / 2.0);
        for (int i = 0; i < notches; ++i) {
            QWheelEvent ev(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                           Qt::NoScrollPhase, false);
            ev.setTimestamp(ulong(++wheelClock * 40));
            QCoreApplication::sendEvent(view.get(), &ev);
            spin(30);
        }
    }
};

}  // namespace

TEST_F(ChatAreaFixture, EmptyConversationShowsTheEmptyStateUntilBusy) {
    open();
    auto *empty = area->findChild<QQuickItem *>(QStringLiteral("emptyState"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(list->isVisible());
    busy = true;
    messages.push_back(prompt("p1", "hello"));
    push();
    EXPECT_TRUE(spinUntil([&] { return list->isVisible() && !empty->isVisible(); }));
    // The prompt is the last message and the turn is busy, so the model closes the list with a
    // waiting row that stands for the answer to come.
    EXPECT_EQ(model.data(model.index(model.rowCount() - 1), ChatRowListModel::KindRole).toString(), "waiting");
    // Streaming text, even empty, replaces the waiting row; the answer keeps its avatar.
    set("streamingText", QString());
    // Read without turning the event loop: the page passes its streamingText on to the model
    // synchronously.
    EXPECT_EQ(model.data(model.index(model.rowCount() - 1), ChatRowListModel::KindRole).toString(), "turnAvatar");
}

TEST_F(ChatAreaFixture, TapsOnTheEmptyStateAndOnTheTranscriptReachTheBackgroundHandler) {
    open();
    // The signal is declared in QML and has no C++ member pointer, hence the string-based SIGNAL
    // form. The spy's count adds up over the test, so the second tap is expected to make it 2.
    QSignalSpy taps(area, SIGNAL(backgroundTapped()));
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(30, 30));
    EXPECT_EQ(taps.count(), 1) << "a tap on the empty state";
    fillConversation();
    spin(200);
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(300, 250));
    EXPECT_EQ(taps.count(), 2) << "a tap on the transcript";
}

TEST_F(ChatAreaFixture, StreamingKeepsTheViewAtTheBottomUntilTheUserScrollsUp) {
    open();
    fillConversation();
    ASSERT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 3000)) << distanceToBottom();

    // A continuing answer grows at the end: the view follows it.
    busy = true;
    push();
    QString text;
    // Each step sends the full text with one more paragraph. The first finds a29 at the end and
    // appends the "live" message; the later ones replace it. Waiting for the bottom within the
    // loop checks each growth step, not just the final position.
    for (int i = 0; i < 12; ++i) {
        text += paragraphs(1, QStringLiteral("live %1").arg(i)) + QStringLiteral("\n\n");
        streamAnswer("live", text);
        EXPECT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 5000)) << "step " << i;
    }

    // A wheel turn up takes the view away from the bottom; further text leaves it there.
    wheelUp(10);
    // The position is recorded only once the scrolling has ended; otherwise the rest of the
    // movement would look like the view being moved by the new text.
    ASSERT_TRUE(spinUntil([&] { return !flag("userScrolling"); }, 3000));
    spin(100);
    const double after = contentY();
    // Without this check the test could pass for nothing: a view still near the bottom says little
    // about whether new text leaves it alone.
    ASSERT_GT(distanceToBottom(), 120);
    EXPECT_TRUE(flag("buttonVisible")) << "away from the bottom the scroll-to-bottom button shows";
    for (int i = 0; i < 5; ++i) {
        text += paragraphs(1, QStringLiteral("more %1").arg(i)) + QStringLiteral("\n\n");
        streamAnswer("live", text);
        spin(40);
    }
    // The text grows below the viewport, so an unchanged contentY means that the same lines stay
    // on screen.
    EXPECT_NEAR(contentY(), after, 1) << "the view stays where the user put it";

    // The scroll-to-bottom button brings it back.
    QMetaObject::invokeMethod(area, "scrollToBottom", Q_ARG(QVariant, false));
    EXPECT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 1000));
}

TEST_F(ChatAreaFixture, ASentPromptIsPinnedUntilADragCancelsIt) {
    open();
    fillConversation();
    ASSERT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 3000));
    ASSERT_TRUE(spinUntil([&] { return !flag("forceBottomActive"); }, 10000));  // past the force-bottom window

    busy = true;
    messages.push_back(prompt("sent", "a new question"));
    push();
    // Both conditions matter: the spacer below the last row is what makes room to scroll the
    // question to the top, and the position is final only when the pin has finished settling.
    ASSERT_TRUE(spinUntil([&] { return flag("spacerArmed") && !flag("pinSettling"); }, 2000));
    EXPECT_EQ(area->property("pinnedKey").toString(), "sent");
    EXPECT_NEAR(call("pinnedRowViewportY"), 0, 2) << "the question sits at the top of the viewport";

    // A short answer leaves it there.
    streamAnswer("reply", QStringLiteral("Short answer."));
    spin(100);  // time to move, were it to
    EXPECT_NEAR(call("pinnedRowViewportY"), 0, 2);
    // Taken while the question is at the top, as the reference for how far the view moves when the
    // long answer arrives.
    const double pinned = contentY();

    // A long one is followed at its end. The question then lies far above the viewport, where
    // the list no longer builds its row: the view's own position tells how far it moved.
    streamAnswer("reply", paragraphs(60, QStringLiteral("long")));
    EXPECT_TRUE(spinUntil([&] { return contentY() > pinned + 100; }, 5000))
        << "the question scrolled away as the answer outgrew the view";
    ASSERT_TRUE(spinUntil([&] { return !flag("pinSettling"); }, 5000));
    const double followed = contentY();
    // maxY is where the answer ends in content coordinates, without the spacer. With an end at
    // 3000 and a list 500 high, contentY should be 2500. Measuring with distanceToBottom() instead
    // would not tell the answer's end from the spacer below it.
    EXPECT_NEAR(followed, call("maxY") - list->height(), 1) << "the answer's end sits at the viewport's bottom, above the spacer";

    // A drag by the user removes the pin at once; later text does not move the view.
    drag(QPoint(view->width() - 40, 150), QPoint(view->width() - 40, 420));  // beside the text, which selects
    ASSERT_TRUE(spinUntil([&] { return !flag("userScrolling"); }, 3000));
    EXPECT_FALSE(flag("spacerArmed"));
    EXPECT_EQ(area->property("pinnedKey").toString(), "");
    const double dragged = contentY();
    // The pointer travelled 270 pixels; asking for only 50 leaves room for the distance a drag
    // needs before it takes hold.
    EXPECT_LT(dragged, followed - 50);
    streamAnswer("reply", paragraphs(70, QStringLiteral("long")));
    spin(150);
    EXPECT_NEAR(contentY(), dragged, 1);
}

// The turn ends when busy becomes false in a push. The spacer is then expected to go, and only
// after that can the end of the answer be the bottom of the content, which is why the two waits
// come in this order.
TEST_F(ChatAreaFixture, APinEasesAwayWhenTheTurnEnds) {
    open();
    fillConversation();
    ASSERT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 3000));
    ASSERT_TRUE(spinUntil([&] { return !flag("forceBottomActive"); }, 10000));
    busy = true;
    messages.push_back(prompt("sent", "another question"));
    push();
    ASSERT_TRUE(spinUntil([&] { return flag("spacerArmed") && !flag("pinSettling"); }, 2000));
    streamAnswer("reply", QStringLiteral("Done."));
    busy = false;
    push();
    EXPECT_TRUE(spinUntil([&] { return !flag("spacerArmed"); }, 5000));
    EXPECT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 5000))
        << "the end of the answer meets the bottom once the spacer is gone";
}

TEST_F(ChatAreaFixture, BannersFollowTheirDismissals) {
    open();
    auto *errorBanner = area->findChild<QQuickItem *>(QStringLiteral("chatErrorBanner"));
    auto *credits = area->findChild<QQuickItem *>(QStringLiteral("creditsBanner"));
    ASSERT_TRUE(errorBanner && credits);
    set("errorText", QStringLiteral("HTTP 402 Payment Required"));
    set("creditBalance", 0);
    // Visibility is checked right after each property change, with no spin, because QML bindings
    // are re-evaluated synchronously.
    EXPECT_FALSE(errorBanner->isVisible()) << "the credits banner explains a 402 with no credits";
    EXPECT_TRUE(credits->isVisible());
    set("creditBalance", QVariant());
    // An empty QVariant stands for an unknown balance: the 402 text is still set, but the credits
    // banner no longer covers it, so the plain error has to appear.
    EXPECT_TRUE(errorBanner->isVisible());
    // Here "closed" is a signal of the banner; invoking it emits it as a click on the close button
    // would, and the page must do the hiding.
    QMetaObject::invokeMethod(errorBanner, "closed");
    EXPECT_FALSE(errorBanner->isVisible());
    set("errorText", QStringLiteral("another failure"));
    EXPECT_TRUE(errorBanner->isVisible()) << "a new error shows even after an earlier one was closed";

    // The limit lies between 499 and 500: 500 is enough and shows nothing, while 499, zero and a
    // negative balance show the banner.
    const struct { QVariant balance; bool shown; } balances[] = {{500, false}, {499, true}, {0, true}, {-3, true}};
    for (const auto &b : balances) {
        set("creditBalance", b.balance);
        EXPECT_EQ(credits->isVisible(), b.shown) << b.balance.toInt();
    }
    set("creditBalance", 120);
    QMetaObject::invokeMethod(credits, "closed");
    EXPECT_FALSE(credits->isVisible());
    set("creditBalance", 119);
    // A dismissal holds only for the balance it was made at: closed at 120, the banner returns
    // when the value changes to 119.
    EXPECT_TRUE(credits->isVisible());
}

namespace {

// The screenshot test enables all of these but "cooking", so the list also holds a persona that is
// not enabled.
const QVariantList kFixturePersonas = {
    QVariantMap{{"id", "general"}, {"name", "通用助手"}, {"icon", "✦"}, {"alwaysEnabled", true}},
    QVariantMap{{"id", "pomology"}, {"name", "果树专家"}, {"icon", "❦"}},
    QVariantMap{{"id", "cooking"}, {"name", "厨房助手"}, {"icon", "♨"}},
    QVariantMap{{"id", "office"}, {"name", "办公助手"}, {"icon", "✎"}},
};

// A finished call by default; with running set, the block shows work still under way. The id ties
// the call to the user message whose toolCallId carries its result.
ContentBlock fixtureCall(const QString &name, const QString &id, Json arguments, bool running = false) {
    ToolUseBlock b;
    b.toolName = name;
    b.toolCallId = id;
    b.arguments = std::move(arguments);
    b.isRunning = running;
    return b;
}

/// A conversation as a person sees it: a question with an image and a file, collapsed thinking,
/// tool calls, a Markdown answer with a linked path, then a second question still running.
MessageList fixtureConversation() {
    MessageList m;
    // The number in "[Image #1]" matches the 1 of the photo reference below, and the path in the
    // text is the same as that of the file reference, so that text and attachments can be matched
    // up.
    auto q = prompt("q1", QStringLiteral("帮我看看 [Image #1] 里的果树长势，再对照 /home/demo/orchard/notes.md 的记录"));
    q->personaId = QStringLiteral("pomology");
    q->photoRefs = std::vector<ChatImageRef>{{1, QStringLiteral("file:///tmp/tree.png"), std::nullopt}};
    q->fileRefs = std::vector<ChatFileRef>{{QStringLiteral("/home/demo/orchard/notes.md"), std::nullopt, std::nullopt}};
    m.push_back(q);
    m.push_back(answer("t1", {ThinkingBlock{QStringLiteral("先读记录文件，再看照片里叶片的颜色。")}, TextBlock{QStringLiteral("我先查一下记录。")}}));
    m.push_back(answer("t2", {fixtureCall("Read", "r1", Json{{"file_path", "/home/demo/orchard/notes.md"}}),
                              fixtureCall("Grep", "g1", Json{{"pattern", "施肥"}, {"path", "/home/demo/orchard"}})}));
    // Tool results travel as user messages with a toolCallId. They must not show up as bubbles:
    // the expected row list of the screenshot test has userBubble only for q1 and q2.
    for (const char *id : {"r1", "g1"}) {
        auto r = prompt(QStringLiteral("res-%1").arg(id), QStringLiteral("ok"));
        r->toolCallId = QString::fromLatin1(id);
        m.push_back(r);
    }
    m.push_back(answer("t3", {fixtureCall("Write", "w1", Json{{"file_path", "/home/demo/orchard/plan.md"}}),
                              fixtureCall("Agent", "ag1", Json{{"description", "整理施肥计划"}})}));
    // The text mixes what the answer view has to render: a heading, bold text, a list, an absolute
    // path with a line number (":12"), a relative path and a web link.
    auto done = answer("t4", {TextBlock{QStringLiteral(
        "## 长势概况\n\n根据 /home/demo/orchard/notes.md:12 的记录，**3 号苹果树**叶片偏黄，可能缺氮。\n\n"
        "- 建议本周追施一次尿素\n- 施肥计划已写入 ./orchard/plan.md\n\n参考资料：https://example.org/guide")}});
    // Figures for the finished turn: 8200 ms are 8.2 seconds, and 1200 of 5000 tokens are 24
    // percent of the budget.
    done->turnDurationMs = 8200;
    done->budgetTokens = 1200;
    done->budgetLimit = 5000;
    m.push_back(done);
    m.push_back(prompt("q2", QStringLiteral("那梨树呢？")));
    m.push_back(answer("t5", {ThinkingBlock{QStringLiteral("查梨树的记录。")},
                              fixtureCall("Read", "r2", Json{{"file_path", "/home/demo/orchard/pear.md"}}, true)}));
    return m;
}

// Pictures are written for people to look at and are not compared with earlier ones; a test fails
// here only if the grab is empty or saving fails. They land in the build directory, and also in
// the docs of the source tree when TL_UPDATE_SCREENSHOTS is set, even to an empty value.
void saveScreenshot(QQuickWindow *window, const QString &name) {
    const QString dir = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(dir + QLatin1Char('/') + name));
    if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
        const QString docs = tl::test::sourceDir() + QStringLiteral("/docs/screenshots/") + name;
        // The result is ignored, as there may be no earlier picture. Removing it first means that
        // a link at this path is replaced by a new file, not written through.
        QFile::remove(docs);
        ASSERT_TRUE(image.save(docs));
    }
}

}  // namespace

TEST_F(ChatAreaFixture, ScreenshotsOfAFixtureConversation) {
    open(820, 1180);
    set("personas", kFixturePersonas);
    set("personaId", QStringLiteral("pomology"));
    set("enabledPersonaIds", QStringList{"general", "pomology", "office"});
    spin(200);
    saveScreenshot(view.get(), QStringLiteral("chat-empty-state.png"));

    // Assigned, not appended: the expected rows further down are an exact list, so nothing else
    // may be in the conversation.
    messages = fixtureConversation();
    busy = true;
    set("conversationId", QStringLiteral("fixture"));
    push();
    set("streamingText", QStringLiteral("正在对照梨树的记录…"));
    ASSERT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 3000));
    spin(400);
    // The rows a person should see: the bubble, collapsed thinking, a group, tool stand-ins, the answer.
    QStringList kinds;
    for (int i = 0; i < model.rowCount(); ++i) kinds << model.data(model.index(i), ChatRowListModel::KindRole).toString();
    // Read and Grep fold into one group, while Write and Agent keep rows of their own. In the
    // second turn the thinking and the running Read together give a single group, and the
    // streaming text adds no row.
    EXPECT_EQ(kinds, (QStringList{"userBubble", "turnAvatar", "thinking", "text", "group", "toolCall", "subagent", "text",
                                  "userBubble", "turnAvatar", "group"}));
    saveScreenshot(view.get(), QStringLiteral("chat-transcript.png"));

    // A second view has its own engine, so the import path has to be added again. It shows the
    // error body alone, without the chat page around it.
    QQuickView error;
    error.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    error.setResizeMode(QQuickView::SizeRootObjectToView);
    error.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tolvane/app/chat/ChatErrorBody.qml")));
    ASSERT_EQ(error.status(), QQuickView::Ready);
    error.rootObject()->setProperty("errorText", QStringLiteral("ClientException: HandshakeException: Connection terminated during handshake (OS Error: WRONG_VERSION_NUMBER)"));
    error.resize(720, 640);
    error.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&error));
    spin(200);
    saveScreenshot(&error, QStringLiteral("chat-error-network.png"));
}

TEST_F(ChatAreaFixture, AnOlderPageComesInWithoutMovingTheRowsOnScreen) {
    open();
    fillConversation();
    ASSERT_TRUE(spinUntil([&] { return distanceToBottom() <= 1; }, 3000));
    ASSERT_TRUE(spinUntil([&] { return !flag("forceBottomActive"); }, 10000));  // past the force-bottom window
    set("hasMoreHistory", true);
    // Created after the list has settled at the bottom, so that only requests caused by the
    // scrolling below are counted.
    QSignalSpy older(area, SIGNAL(loadOlderRequested()));
    wheelUp(12);
    ASSERT_TRUE(spinUntil([&] { return !flag("userScrolling"); }, 3000));
    EXPECT_EQ(older.count(), 0) << "far from the top nothing loads";

    // Returns the key of the row 40 pixels below the top of the viewport and its offset from that
    // top. The key is used because indexes shift when rows are inserted in front. A row at y 5000
    // with contentY 4980 has offset 20; if both grow by the height of the new page, it stays 20
    // and the row has not moved on screen. Where no row is found the key is empty.
    auto rowAtTop = [&]() -> std::pair<QString, double> {
        int i = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, i), Q_ARG(qreal, 100), Q_ARG(qreal, contentY() + 40));
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, i));
        if (i < 0 || !item) return {QString(), 0};
        return {model.data(model.index(i), ChatRowListModel::KeyRole).toString(), item->y() - contentY()};
    };
    const auto before = rowAtTop();
    // An empty key before and after would count as equal, so a real row must be found first.
    ASSERT_FALSE(before.first.isEmpty());

    MessageList page;
    for (int i = 0; i < 10; ++i) {
        page.push_back(prompt(QStringLiteral("old-p%1").arg(i), QStringLiteral("older question %1").arg(i)));
        page.push_back(answer(QStringLiteral("old-a%1").arg(i), {TextBlock{paragraphs(2, QStringLiteral("older %1").arg(i))}}));
    }
    // The older page goes in front while the conversation id stays the same, so the page sees
    // earlier history, not another conversation.
    messages.insert(messages.begin(), page.begin(), page.end());
    push();
    std::pair<QString, double> after;
    // The list lays out the new rows over several frames, so the position is polled. The last
    // reading is kept outside the lambda for the failure message.
    EXPECT_TRUE(spinUntil([&] {
        after = rowAtTop();
        return after.first == before.first && std::abs(after.second - before.second) <= 1;
    }, 5000)) << after.first.toStdString() << " at " << after.second << ", was " << before.first.toStdString() << " at "
              << before.second;

    // At the top the next page is asked for.
    list->setProperty("contentY", list->property("originY").toDouble() - 20);
    // The top was taken from originY because inserting in front can move a ListView's origin away
    // from 0. One or more requests are accepted, as nothing here answers them.
    EXPECT_GE(older.count(), 1);
}

namespace {

// The description stays unset when empty, which lets the dialog test check that its line is then
// left out.
LspPluginRecommendation shellLspRecommendation(const QString &description = {}) {
    LspPluginRecommendation r;
    r.pluginId = QStringLiteral("shell-lsp@m");
    r.pluginName = QStringLiteral("shell-lsp");
    r.marketplaceName = QStringLiteral("m");
    if (!description.isEmpty()) r.description = description;
    r.extensions = {QStringLiteral(".sh"), QStringLiteral(".bash")};
    r.command = QStringLiteral("bash");
    return r;
}

}  // namespace

TEST_F(ChatAreaFixture, ARecommendedLanguageServerPluginIsOfferedInItsConversationOnly) {
    open();
    set("conversationId", QStringLiteral("c1"));
    EXPECT_EQ(area->findChild<QObject *>(QStringLiteral("lspRecommendationDialog")), nullptr) << "made before anything was offered";
    Preferences preferences(root.path() + QStringLiteral("/prefs.json"));
    LspRecommendationStore store(preferences);
    LspRecommendationBoard board(store);
    // This has to be the prompt object the page's engine uses; one made separately would receive
    // the board without the page ever showing a dialog. The local name hides the prompt() helper
    // within this test.
    LspRecommendationPrompt *prompt = engineContextOrOwn<LspRecommendationPrompt>(view->engine());
    prompt->setBoard(&board);

    board.publish(QStringLiteral("c2"), shellLspRecommendation());
    // Time for a wrongly offered dialog to appear; checking at once would prove nothing.
    spin(50);
    EXPECT_EQ(area->findChild<QObject *>(QStringLiteral("lspRecommendationDialog")), nullptr)
        << "another conversation's recommendation waits for it";

    board.publish(QStringLiteral("c1"), shellLspRecommendation());
    QObject *dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        dialog = area->findChild<QObject *>(QStringLiteral("lspRecommendationDialog"));
        return dialog && dialog->property("opened").toBool();
    }, 2000));
    // A missing item and a hidden one both give an empty string, so a single comparison covers
    // "the line is not shown".
    auto text = [&](const char *name) {
        auto *item = dialog->findChild<QQuickItem *>(QString::fromLatin1(name));
        return item && item->isVisible() ? item->property("text").toString() : QString();
    };
    EXPECT_EQ(text("lspPluginLine"), QStringLiteral("插件：shell-lsp"));
    EXPECT_EQ(text("lspTriggerLine"), QStringLiteral("由 .sh、.bash 文件触发"));
    EXPECT_EQ(text("lspDescriptionLine"), QString()) << "no description, no line";
    EXPECT_EQ(text("lspInstall"), QStringLiteral("安装 shell-lsp"));
    QMetaObject::invokeMethod(dialog, "reply", Q_ARG(QVariant, QStringLiteral("never")));
    // The answer is stored under the plugin id, "shell-lsp@m", not under its display name.
    ASSERT_TRUE(spinUntil([&] { return store.neverPlugins().contains(QStringLiteral("shell-lsp@m")); }, 2000));
    EXPECT_FALSE(dialog->property("opened").toBool());

    // Switching to the other conversation offers what waited for it.
    set("conversationId", QStringLiteral("c2"));
    // The same dialog object opens again. What waited for c2 was published before the "never"
    // answer, so it is still offered although it names the same plugin.
    EXPECT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }, 2000));
    QMetaObject::invokeMethod(dialog, "close");
    // The board and its store are locals and are destroyed before the fixture's view, so the
    // prompt must let go of the board first.
    prompt->setBoard(nullptr);
}

// The running shell card's "转入后台" and "停止" reach the call they name.
TEST_F(ChatAreaFixture, TheRunningShellCardsActionsBackgroundAndStopTheirCall) {
    open();
    test::ShellTempScope temp;
    ExecShellOptions options;
    // A fresh id per run, so the action can only hit the command started here.
    options.runId = QStringLiteral("toolu_bg_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The timer fires while runTask() below turns the event loop, by which time the command is
    // running. Capturing options by reference works because runTask() does not return before then.
    QTimer::singleShot(300, area, [&] { QMetaObject::invokeMethod(area, "moveToBackground", Q_ARG(QString, *options.runId)); });
    const ShellExecResult moved = runTask(execShell(createBashShellProvider(test::systemBash()), QStringLiteral("sleep ") + test::uniqueSleepSeconds(QStringLiteral("971")),
                                                    QDir::homePath(), {}, std::chrono::seconds(20), options),
                                          std::chrono::seconds(30));
    EXPECT_TRUE(moved.backgrounded);
    // A command moved to the background outlives the call, so the test has to end it. The check
    // matters because a pid of 0 or less can address whole process groups.
    if (moved.pid > 0) runTask(killProcessTree(moved.pid));

    ToolRegistry registry;
    auto wait = std::make_shared<test::FakeTool>(QStringLiteral("Wait"));
    // The tool has no other way to finish than its abort signal: if cancelTool does not reach it,
    // the 5 second limit of runTask() ends the wait. The lambda captures nothing, so the coroutine
    // depends on no outer state after it suspends.
    wait->run = [](Json) -> QCoro::Task<ToolOutcome> {
        AbortSignalPtr call = currentToolCallAbortSignal();
        co_await call->onAborted();
        co_return ToolOutcome::fromData(Json{{"aborted", call->aborted()}});
    };
    registry.registerTool(wait);
    DispatchOptions running;
    running.toolUseId = QStringLiteral("toolu_stop_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // QCoro tasks start when they are created, not when awaited, so the call is already under way
    // when cancelTool names its id.
    auto call = registry.dispatch(QStringLiteral("{}"), QStringLiteral("Wait"), running);
    QMetaObject::invokeMethod(area, "cancelTool", Q_ARG(QString, *running.toolUseId));
    EXPECT_EQ(runTask(std::move(call), std::chrono::seconds(5)).data["data"]["aborted"], true);
}

// The mode chosen in the settings reaches the transcript's rows and the pane at once.
TEST_F(ChatAreaFixture, TheChosenDisplayModeReachesTheRowsAndThePane) {
    // Done before open(), since the page reads the mode while it is built. The store is shared by
    // the whole process, so it is reset at the end as well for the tests that follow.
    ChatDisplayModeStore::resetForTesting();
    open();
    // The chat session the page's engine made for itself (none was handed to it).
    ChatRowListModel *rows = ChatSessionContext::create(view->engine(), nullptr)->rowModel();
    EXPECT_EQ(area->property("displayMode").toString(), QStringLiteral("normal"));
    for (const auto &[mode, name] : {std::pair{ChatDisplayMode::verbose, "verbose"}, std::pair{ChatDisplayMode::quiet, "quiet"},
                                     std::pair{ChatDisplayMode::normal, "normal"}}) {
        // Once the update has finished, page and rows are read without a further spin, so the
        // change must have reached both by then. The loop ends on normal, which also checks the
        // way back from the other modes.
        runTask(ChatDisplayModeStore::update(mode));
        EXPECT_EQ(area->property("displayMode").toString(), QString::fromLatin1(name));
        EXPECT_EQ(rows->verbose(), mode == ChatDisplayMode::verbose) << name;
    }
    ChatDisplayModeStore::resetForTesting();
}

// Calls handleAnswer() directly, without a page or dialog, so that the third argument can be set
// to exact values around the limit instead of being waited for.
TEST(LspRecommendationAnswers, EachAnswerDoesItsOneThing) {
    QTemporaryDir tmp;
    Preferences preferences(tmp.path() + QStringLiteral("/prefs.json"));
    LspRecommendationStore store(preferences);
    LspRecommendationBoard board(store);
    LspRecommendationPrompt prompt(nullptr);
    prompt.setBoard(&board);
    ToastOverlay overlay;
    // The toast channel is global: the local overlay has to be registered to catch the messages,
    // and taken out again before it is destroyed.
    AppToast::setRootOverlay(&overlay);
    QStringList toasts;
    QObject::connect(&overlay, &ToastOverlay::toastShown, &overlay,
                     [&](int, const QString &message, const QString &) { toasts << message; });

    runTask(prompt.handleAnswer(shellLspRecommendation(), QStringLiteral("no"), 27999));
    EXPECT_EQ(store.ignoredCount(), 0) << "a quick \"not now\" counts nothing";
    // The limit is inclusive: 27999 is ignored, 28000 counts as a refusal.
    runTask(prompt.handleAnswer(shellLspRecommendation(), QStringLiteral("no"), 28000));
    EXPECT_EQ(store.ignoredCount(), 1);
    runTask(prompt.handleAnswer(shellLspRecommendation(), QStringLiteral("disable"), 10));
    EXPECT_TRUE(store.isDisabled());

    QStringList installed;
    bool succeed = true;
    // The attempt is recorded before the failure is thrown, so both runs appear in the list. The
    // flag is captured by reference and can be flipped between them without installing a new
    // callback.
    prompt.setInstaller([&](LspPluginRecommendation r) -> QCoro::Task<bool> {
        installed << r.marketplaceName + u'/' + r.pluginName;
        if (!succeed) throw PluginInstallError(QStringLiteral("no network"));
        co_return true;
    });
    runTask(prompt.handleAnswer(shellLspRecommendation(), QStringLiteral("yes"), 10));
    succeed = false;
    runTask(prompt.handleAnswer(shellLspRecommendation(), QStringLiteral("yes"), 10));
    EXPECT_EQ(installed, (QStringList{QStringLiteral("m/shell-lsp"), QStringLiteral("m/shell-lsp")}));
    // The thrown install error must not leave handleAnswer(); it ends as the failure toast, in the
    // order of the attempts.
    EXPECT_EQ(toasts, (QStringList{QStringLiteral("shell-lsp 已安装 · 重启后生效"), QStringLiteral("安装 shell-lsp 失败")}));
    AppToast::dismiss();
    AppToast::setRootOverlay(nullptr);
}

}  // namespace TL_UNITY_ID

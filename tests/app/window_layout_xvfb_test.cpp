// The signed-in shell on a virtual display, driven with real input through xdotool, walked at a
// narrow (590 px) and a wide (1300 px) window: every shown item stays inside the window and below
// the menu bar, the transcript leaves no empty band after the window widens again, the drawer
// reaches the bottom, the task panel hides the conversation behind it, the rewind card keeps its
// buttons inside, and the sidebar's search and row menu act on the first click.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QSet>
#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/peer_required.h"
#include "support/scripted_model_server.h"
#include "support/test_helpers.h"
#include "support/xvfb_session.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

using Rects = QMultiMap<QString, QRect>;

class WindowLayoutOnDisplayTest : public tl::test::ModelBackendFixture {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QByteArray &output = x.output;
    tl::test::ScriptedModelServer model;
    QString windowId;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(330)) << "no free display for Xvfb";
        ASSERT_TRUE(model.start());
        model.answerAfterTurnRequests();
    }
    void TearDown() override {
        x.stop();
        tl::FileToolsSandbox::setAppDataRootForTesting({});
    }

    /// The harness signed in as a new user with the scripted model as its chat model.
    void startSignedIn(int width, int height, QStringList extra = {}) {
        static int n = 0;
        const QString email = QStringLiteral("layout%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n);
        const QString password = QStringLiteral("pw-layout-123");
        {
            tl::BackendClient signup(config, QString());
            tl::test::runTask(signup.signUp(email, password));
        }
        const QStringList args{"--app-data", dir.path(), "--size", QStringLiteral("%1x%2").arg(width).arg(height), "--backend-url",
                               config.url, "--backend-key", config.publishableKey, "--email", email, "--password", password};
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), args + extra));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
        ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << output.toStdString();
        windowId = x.focusMainWindow();
        ASSERT_FALSE(windowId.isEmpty());
    }

    QString ask(const QString &command) { return x.ask(command, 15000); }
    QJsonObject askJson(const QString &command) { return QJsonDocument::fromJson(ask(command).toUtf8()).object(); }
    QString xdotool(const QStringList &args) { return x.xdotool(args); }

    /// The scene as the harness reports it, once two reports in a row agree (animations done).
    QJsonObject settledLayout() {
        QJsonObject last = askJson("layout");
        spinUntil([&] {
            spin(150);  // a few frames apart
            const QJsonObject next = askJson("layout");
            const bool same = next == last;
            last = next;
            return same;
        }, 8000);
        return last;
    }
    static Rects rectsOf(const QJsonObject &layout) {
        Rects rects;
        for (const QJsonValue &v : layout.value("items").toArray()) {
            const QJsonArray a = v.toArray();
            rects.insert(a[0].toString(), QRect(a[1].toInt(), a[2].toInt(), a[3].toInt(), a[4].toInt()));
        }
        return rects;
    }
    static QRect rectOf(const QJsonObject &layout, const QString &name) { return rectsOf(layout).value(name); }

    /// Every shown item inside the window and below the menu bar; the transcript not scrolled
    /// past its end; the conversation pane's parts side by side, not over one another.
    void expectLaidOut(const QJsonObject &layout, const std::string &where) {
        SCOPED_TRACE(where);
        const int width = layout.value("width").toInt(), height = layout.value("height").toInt();
        const int menuBar = layout.value("menuBar").toInt();
        EXPECT_GT(menuBar, 0) << "the menu bar is shown";
        const QRect allowed(0, menuBar, width, height - menuBar);
        const Rects rects = rectsOf(layout);
        for (auto it = rects.begin(); it != rects.end(); ++it)
            EXPECT_TRUE(allowed.adjusted(-1, -1, 1, 1).contains(*it))
                << it.key().toStdString() << " at " << it->x() << "," << it->y() << " " << it->width() << "x" << it->height()
                << " leaves the window " << width << "x" << height << " below a menu bar of " << menuBar;
        EXPECT_EQ(layout.value("overscroll").toInt(), 0) << "an empty band under the transcript's last row";
        for (const auto &[upper, lower] : {std::pair{"chatTopBar", "chatArea"}, std::pair{"chatArea", "commandBar"},
                                            std::pair{"answerCards", "commandBar"}, std::pair{"taskPillRow", "commandBar"}}) {
            if (!rects.contains(upper) || !rects.contains(lower)) continue;
            EXPECT_LE(rects.value(upper).bottom(), rects.value(lower).top()) << upper << " runs into " << lower;
        }
    }

    void resizeTo(int width, int height) {
        xdotool({"windowsize", windowId, QString::number(width), QString::number(height)});
        ASSERT_TRUE(spinUntil([&] {
            const QJsonObject s = x.state();
            return s.value("width").toInt() == width && s.value("height").toInt() == height;
        }, 8000)) << "the window did not take " << width << "x" << height;
    }

    /// Wheels the transcript up, with the pointer over it, until nothing of it is above the view.
    void scrollChatToItsBeginning() {
        ASSERT_TRUE(spinUntil([&] {
            if (settledLayout().value("aboveView").toInt() == 0) return true;
            moveTo(screenRect("geometry chatList"));
            // Answers set in the transcript's sheet are tall: a step of the wheel moves little.
            xdotool({"click", "--repeat", "40", "--delay", "10", "4"});
            return false;
        }, 60000)) << "the transcript did not reach its beginning: " << ask("layout").toStdString();
    }

    void moveTo(const QRect &r) {
        xdotool({"mousemove", "--sync", QString::number(r.center().x()), QString::number(r.center().y())});
    }
    /// The screen rectangle the harness answers for `command` ("geometry NAME", "find TEXT").
    QRect screenRect(const QString &command) {
        const QStringList g = ask(command).split(' ');
        return g.size() == 4 ? QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()) : QRect();
    }
    /// Waits until the harness finds it where it stays (a menu or dialog may still be opening),
    /// then clicks it.
    void clickWhenShown(const QString &command, int button = 1) {
        const QStringList g = x.settledRect(command, 8000);
        ASSERT_FALSE(g.isEmpty()) << command.toStdString();
        x.clickAt(g, button);
    }

    void send(const QString &text) {
        clickWhenShown("geometry composer");
        xdotool({"type", "--delay", "10", text});
        ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == text; }, 8000))
            << ask("composer").toStdString();
        xdotool({"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString().isEmpty(); }, 8000));
    }
    void waitForAnswer(const QString &needle) {
        ASSERT_TRUE(spinUntil([&] {
            const QJsonObject chat = askJson("chat");
            if (chat.value("busy").toBool()) return false;
            for (const QJsonValue &row : chat.value("rows").toArray())
                if (row.toObject().value("text").toString().contains(needle)) return true;
            return false;
        }, 30000)) << ask("chat").toStdString();
    }

    void sendForLongAnswer(const QString &prompt, const QString &last) {
        tl::test::ScriptedTurn answer;
        QString lines;
        for (int i = 0; i < 40; ++i) lines += QStringLiteral("第%1行 ").arg(i) + QString(120, QChar(0x2588)) + "\n\n";
        // The answer ends in one paragraph of block lines (soft breaks, nothing between them),
        // so that a panel over the transcript's end has dark text behind it at any line height.
        QStringList tail(6, QString(120, QChar(0x2588)));
        answer.textChunks = {lines, last + "\n\n" + tail.join('\n')};
        model.enqueue(answer);
        ASSERT_NO_FATAL_FAILURE(send(prompt));
        ASSERT_NO_FATAL_FAILURE(waitForAnswer(last));
    }

    /// A turn that creates one task, then an answer of full-width block lines, so that the
    /// transcript is longer than the window and every panel over it has text behind it.
    void chatWithTaskAndLongAnswer() {
        tl::test::ScriptedTurn task;
        task.toolCalls = {{"call_task_1", "TaskCreate", {R"({"subject":"检查窗口布局","description":"两种宽度"})"}}};
        model.enqueue(task);
        ASSERT_NO_FATAL_FAILURE(sendForLongAnswer(QStringLiteral("check the layout"), QStringLiteral("布局结束")));
        ASSERT_TRUE(spinUntil([&] { return ask("visible taskPill_tasks") == "YES"; }, 10000)) << output.right(3000).toStdString();
    }
};

TEST_F(WindowLayoutOnDisplayTest, ItemsStayInsideTheWindowAtBothWidthsAndNoBandIsLeftAfterWidening) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1300, 800, {"--mcp"}));
    ASSERT_NO_FATAL_FAILURE(chatWithTaskAndLongAnswer());

    ASSERT_NO_FATAL_FAILURE(resizeTo(1300, 800));
    expectLaidOut(settledLayout(), "main page at 1300");

    ASSERT_NO_FATAL_FAILURE(resizeTo(590, 800));
    ASSERT_TRUE(spinUntil([&] { return x.state().value("layout").toString() == "narrow"; }, 5000));
    QJsonObject narrow = settledLayout();
    expectLaidOut(narrow, "main page at 590");
    ASSERT_FALSE(x.screenshot("layout-narrow-590.png").isEmpty());

    // The drawer opens from the top bar's button, starts below the menu bar and reaches the bottom.
    clickWhenShown("geometry menuButton");
    ASSERT_TRUE(spinUntil([&] { return rectsOf(askJson("layout")).contains("navDrawerBackground"); }, 5000));
    const QJsonObject withDrawer = settledLayout();
    expectLaidOut(withDrawer, "drawer at 590");
    const QRect drawer = rectOf(withDrawer, "navDrawerBackground");
    EXPECT_EQ(drawer.top(), withDrawer.value("menuBar").toInt());
    EXPECT_EQ(drawer.y() + drawer.height(), withDrawer.value("height").toInt()) << "the drawer reaches the window's bottom";
    ASSERT_FALSE(x.screenshot("layout-narrow-drawer.png").isEmpty());
    xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return !rectsOf(askJson("layout")).contains("navDrawerBackground"); }, 5000));

    // A second long answer while the window is narrow.
    ASSERT_NO_FATAL_FAILURE(sendForLongAnswer(QStringLiteral("and once more"), QStringLiteral("second end")));
    expectLaidOut(settledLayout(), "second answer at 590");

    // Back to the wide window: the transcript ends right above the pills, as before the switch.
    ASSERT_NO_FATAL_FAILURE(resizeTo(1300, 800));
    ASSERT_TRUE(spinUntil([&] { return x.state().value("layout").toString() == "desktop"; }, 5000));
    const QJsonObject wideAgain = settledLayout();
    expectLaidOut(wideAgain, "main page back at 1300");
    EXPECT_LE(wideAgain.value("belowView").toInt(), 1) << "the transcript followed its end while narrow; it shows the end again";
    ASSERT_FALSE(x.screenshot("layout-wide-after-narrow.png").isEmpty());

    // The settings page at both widths.
    ASSERT_EQ(ask("go /settings/mcp"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("visible mcpAddServerButton") == "YES"; }, 15000));
    expectLaidOut(settledLayout(), "MCP settings at 1300");
    ASSERT_NO_FATAL_FAILURE(resizeTo(590, 800));
    expectLaidOut(settledLayout(), "MCP settings at 590");
    ASSERT_NO_FATAL_FAILURE(resizeTo(1300, 800));
}

TEST_F(WindowLayoutOnDisplayTest, TheTaskPanelHidesTheConversationAndTheRewindCardKeepsItsButtonsInside) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1300, 800));
    ASSERT_NO_FATAL_FAILURE(chatWithTaskAndLongAnswer());

    // The task panel over the block lines of the transcript: its padding beside the content is
    // the panel's own white, with nothing of the text showing through.
    // The panel's place is known once it has opened; the transcript is shot before that, and
    // again (closed) until its text is drawn there, for a loaded machine draws it late.
    QString before = x.screenshot("layout-task-panel-closed.png");
    clickWhenShown("geometry taskPill_tasks");
    ASSERT_TRUE(spinUntil([&] { return rectsOf(askJson("layout")).contains("taskPanelBackground"); }, 5000));
    const QJsonObject withPanel = settledLayout();
    expectLaidOut(withPanel, "task panel at 1300");
    const QRect panel = rectOf(withPanel, "taskPanelBackground");
    const QRect strip(panel.right() - 9, panel.top() + 18, 6, panel.height() - 36);
    const auto darkPixelsIn = [&](const QImage &shot) {
        int dark = 0;
        for (int y = strip.top(); y <= strip.bottom(); ++y)
            for (int xx = strip.left(); xx <= strip.right(); ++xx)
                if (shot.pixelColor(xx, y).lightness() < 128) ++dark;
        return dark;
    };
    int textBehind = darkPixelsIn(QImage(before));
    if (textBehind == 0) {
        clickWhenShown("geometry taskPill_tasks");
        ASSERT_TRUE(spinUntil([&] { return !rectsOf(askJson("layout")).contains("taskPanelBackground"); }, 5000));
        spinUntil([&] {
            before = x.screenshot("layout-task-panel-closed.png");
            return (textBehind = darkPixelsIn(QImage(before))) > 0;
        }, 10000);
        clickWhenShown("geometry taskPill_tasks");
        ASSERT_TRUE(spinUntil([&] { return rectsOf(askJson("layout")).contains("taskPanelBackground"); }, 5000));
        settledLayout();
    }
    EXPECT_GT(textBehind, 0) << "the transcript's text lies behind the panel's edge";
    // Once its entrance is over, one light colour from top to bottom: the dark lines behind
    // do not show through.
    QImage openShot;
    QSet<QRgb> panelColours;
    EXPECT_TRUE(spinUntil([&] {
        openShot = QImage(x.screenshot("task-panel-over-transcript.png"));
        panelColours.clear();
        for (int y = strip.top(); y <= strip.bottom(); ++y)
            for (int xx = strip.left(); xx <= strip.right(); ++xx) panelColours.insert(openShot.pixel(xx, y));
        return panelColours.size() == 1;
    }, 8000)) << "the conversation shows through the task panel: " << panelColours.size() << " colours";
    EXPECT_GE(QColor(openShot.pixel(strip.center())).lightness(), 240);
    clickWhenShown("geometry taskPill_tasks");  // a press on its pill closes the panel
    ASSERT_TRUE(spinUntil([&] { return !rectsOf(askJson("layout")).contains("taskPanelBackground"); }, 5000));

    // The rewind button shows while the pointer is over the user's message. The prompt is at
    // the top of the transcript: the wheel brings the list to its beginning; then the pointer
    // comes onto the prompt from elsewhere, so that its row sees the pointer enter.
    ASSERT_NO_FATAL_FAILURE(scrollChatToItsBeginning());
    const QRect list = screenRect("geometry chatList");
    int tries = 0;
    ASSERT_TRUE(spinUntil([&] {
        ++tries;
        // The row may be made below the view's edge (kept for scrolling): only a prompt inside
        // the list can be pointed at.
        const QRect prompt = screenRect("findin chatList check the layout");
        if (!list.contains(prompt.center())) return false;
        moveTo(screenRect("geometry composer"));
        moveTo(prompt);
        return spinUntil([&] { return rectsOf(askJson("layout")).contains("rewindButton"); }, 3000);
    }, 40000)) << tries << " tries; " << ask("layout").toStdString();
    clickWhenShown("geometry rewindButton");
    ASSERT_TRUE(spinUntil([&] { return rectsOf(askJson("layout")).contains("rewindConfirm"); }, 8000)) << output.right(3000).toStdString();
    for (const int width : {1300, 590, 1300}) {
        ASSERT_NO_FATAL_FAILURE(resizeTo(width, 800));
        const QJsonObject layout = settledLayout();
        expectLaidOut(layout, "rewind card at " + std::to_string(width));
        const Rects rects = rectsOf(layout);
        const QRect card = rects.value("rewindCard");
        for (const char *button : {"rewindCancel", "rewindConfirm"})
            EXPECT_TRUE(card.contains(rects.value(button))) << button << " is clipped by its card at " << width;
        if (width == 590) { ASSERT_FALSE(x.screenshot("rewind-card-narrow.png").isEmpty()); }
    }
    clickWhenShown("geometry rewindCancel");
    EXPECT_TRUE(spinUntil([&] { return ask("visible rewindCard") == "NO"; }, 5000));
    // The card's place above the composer goes with it: no blank strip is left.
    EXPECT_TRUE(spinUntil([&] {
        const QStringList g = ask("geometry answerCards").split(' ');
        return g.size() == 4 && g[3].toInt() == 0;
    }, 5000))
        << ask("geometry answerCards").toStdString();
}

TEST_F(WindowLayoutOnDisplayTest, SearchListsOnlyMatchesAndTheRowMenuActsOnTheFirstClick) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1300, 800));
    for (const QString &title : {QStringLiteral("Apple pruning"), QStringLiteral("Lemon feeding")}) {
        ASSERT_EQ(ask("go /"), "OK");
        xdotool({"key", "--clearmodifiers", "ctrl+n"});
        model.enqueue(tl::test::ScriptedTurn::okText());
        send(title);
        waitForAnswer(QStringLiteral("ok"));
    }
    ASSERT_TRUE(spinUntil([&] { return QJsonDocument::fromJson(ask("conversations").toUtf8()).array().size() == 2; }, 10000));
    const QJsonArray conversations = QJsonDocument::fromJson(ask("conversations").toUtf8()).array();
    ASSERT_EQ(ask("rename " + conversations[0].toObject().value("id").toString() + " Apple pruning"), "OK");
    ASSERT_EQ(ask("rename " + conversations[1].toObject().value("id").toString() + " Lemon feeding"), "OK");
    ASSERT_EQ(ask("sidebar open"), "OK");
    ASSERT_TRUE(spinUntil([&] { return screenRect("findin conversationHistory Apple pruning").isValid() && screenRect("findin conversationHistory Lemon feeding").isValid(); }, 10000))
        << ask("conversations").toStdString() << "\n" << output.right(3000).toStdString();

    // A query that matches one conversation lists only that one; one that matches none says so
    // and lists nothing under it.
    settledLayout();  // the sidebar has slid in
    clickWhenShown("geometry chatSearchField");
    ASSERT_TRUE(spinUntil([&] { return ask("focused") == "chatSearchField"; }, 5000)) << ask("focused").toStdString();
    xdotool({"type", "--delay", "20", "Apple"});
    EXPECT_TRUE(spinUntil([&] { return ask("visible chatSearchHit") == "YES"; }, 10000));
    EXPECT_TRUE(spinUntil([&] { return !screenRect("findin conversationHistory Lemon feeding").isValid(); }, 5000)) << "a conversation that did not match is listed";
    xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
    xdotool({"type", "--delay", "20", "grape"});
    EXPECT_TRUE(spinUntil([&] { return ask("visible chatSearchEmpty") == "YES"; }, 10000));
    EXPECT_FALSE(screenRect("findin conversationHistory Apple pruning").isValid());
    EXPECT_FALSE(screenRect("findin conversationHistory Lemon feeding").isValid());
    ASSERT_FALSE(x.screenshot("sidebar-search-no-match.png").isEmpty());
    xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
    ASSERT_TRUE(spinUntil([&] { return screenRect("findin conversationHistory Lemon feeding").isValid(); }, 10000)) << "the list is back once the query is cleared";

    // One click on 重命名 in the row's menu opens the dialog.
    clickWhenShown("findin conversationHistory Lemon feeding", 3);
    clickWhenShown("find 重命名");
    EXPECT_TRUE(spinUntil([&] { return ask("visible textFieldInput") == "YES"; }, 5000)) << "the first click opens the dialog";
    ASSERT_FALSE(x.screenshot("sidebar-rename-dialog.png").isEmpty());
    // The dialog gives its field the focus once it is open; typing before that goes elsewhere.
    ASSERT_TRUE(spinUntil([&] { return ask("focused") == "textFieldInput"; }, 5000)) << ask("focused").toStdString();
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "20", "Lemon watering"});
    clickWhenShown("geometry textInputConfirm");  // the rename dialog's own button
    EXPECT_TRUE(spinUntil([&] { return ask("conversations").contains(QStringLiteral("Lemon watering")); }, 10000)) << ask("conversations").toStdString();

    // A menu-bar entry acts on one click too: 视图 → 工作区 opens the coding panel.
    clickWhenShown("find 视图");
    clickWhenShown("find 工作区");
    EXPECT_TRUE(spinUntil([&] { return x.state().value("codingPanelOpen").toBool(); }, 5000)) << output.right(3000).toStdString();
}

TEST_F(WindowLayoutOnDisplayTest, McpAddButtonSitsTopRightAndTheMarketplacePlusStays) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1300, 800, {"--mcp"}));
    ASSERT_EQ(ask("go /settings/mcp"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("visible mcpAddServerButton") == "YES"; }, 8000));
    for (const int width : {1300, 590}) {
        ASSERT_NO_FATAL_FAILURE(resizeTo(width, 800));
        const QJsonObject layout = settledLayout();
        expectLaidOut(layout, "MCP page at " + std::to_string(width));
        const Rects rects = rectsOf(layout);
        const QRect bar = rects.value("mcpActionBar"), add = rects.value("mcpAddServerButton");
        EXPECT_LE(bar.right() - add.right(), 24) << "the add button sits at the right end of its bar at " << width;
        EXPECT_GT(add.left(), bar.center().x()) << width;
    }
    EXPECT_EQ(ask("visibletext 右上角"), "YES") << "the empty card points to the top right";
    ASSERT_FALSE(x.screenshot("mcp-empty-page.png").isEmpty());

    // A marketplace added from a local folder: its chip shows and the "+" for another stays.
    const QString market = dir.filePath("markets/acme");
    QDir().mkpath(market + "/.zazova-plugin");
    tl::test::writeFile(market + "/.zazova-plugin/marketplace.json",
                        R"({"name":"acme","owner":{"name":"tests"},"plugins":[]})");
    ASSERT_NO_FATAL_FAILURE(resizeTo(1300, 800));
    ASSERT_EQ(ask("go /settings/plugins/marketplace"), "OK");
    clickWhenShown("geometry addMarketplaceButton");
    clickWhenShown("geometry addMarketplaceField");
    xdotool({"type", "--delay", "10", market});
    clickWhenShown("geometry addMarketplaceConfirm");
    ASSERT_TRUE(spinUntil([&] { return ask("visible marketplaceChip_acme") == "YES"; }, 15000)) << output.right(3000).toStdString();
    for (const int width : {1300, 590}) {
        ASSERT_NO_FATAL_FAILURE(resizeTo(width, 800));
        const QJsonObject layout = settledLayout();
        expectLaidOut(layout, "marketplace page at " + std::to_string(width));
        EXPECT_TRUE(rectsOf(layout).contains("addMarketplaceButton")) << "the + for another marketplace is gone at " << width;
    }
    EXPECT_TRUE(spinUntil([&] { return ask("visible toastCard") == "NO"; }, 15000));  // the toast has gone
    ASSERT_FALSE(x.screenshot("plugin-marketplace-narrow.png").isEmpty());
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID

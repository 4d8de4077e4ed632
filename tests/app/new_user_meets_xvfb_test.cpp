// What a new user met in the window, on a virtual display with real input through xdotool,
// against the real local backend and the scripted model: the menu bar after a menu was closed or
// used, Escape on the hooks dialogs, where the transcript's view sits when a card unfolds and
// when the coding workspace opens and closes beside it, and what the conversation pane keeps when
// the window crosses into the narrow layout and back. Every state is grabbed into a temporary
// folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QTemporaryDir>

#include <iostream>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class NewUserMeetsTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    NewUserMeetsTest() : ScriptedHarnessDisplayFixture(640) {}

    /// The harness signed in as a new user, with the scripted model as its chat model.
    void startSignedIn(int width, int height, const QStringList &more = {}) {
        ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("meets"), QStringLiteral("%1x%2").arg(width).arg(height), QString(), more));
        if (!more.isEmpty()) return;
        ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }
    QRect rectOf(const QString &query) {
        const QStringList g = ask(query).split(' ');
        return g.size() == 4 ? QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()) : QRect();
    }
    /// Where the item rests once it has stopped moving (a menu still opening moves).
    QRect settledRectOf(const QString &query) {
        const QStringList g = x.settledRect(query, 5000);
        return g.size() == 4 ? QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()) : QRect();
    }
    bool busy() { return askJson("chat").value("busy").toBool(); }
    /// Sends a prompt whose answer of 40 lines is longer than the transcript's view, and waits
    /// until its last line shows.
    void sendAPromptWithALongAnswer() {
        tl::test::ScriptedTurn longAnswer;
        QStringList lines;
        for (int i = 1; i <= 40; ++i) lines << QStringLiteral("第 %1 行：修剪、施肥、浇水的安排。").arg(i);
        longAnswer.textChunks = {lines.join("\n\n")};
        model.enqueue(longAnswer);
        ASSERT_NO_FATAL_FAILURE(send("Plan the orchard week"));
        ASSERT_TRUE(spinUntil([&] { return !busy() && ask("visibletext 第 40 行：修剪、施肥、浇水的安排。") == "YES"; }, 30000))
            << ask("chat").toStdString();
    }
    void send(const QString &text) {
        ASSERT_TRUE(x.click("composer", 1, 8000));
        x.xdotool({"type", "--delay", "10", text});
        ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == text; }, 8000));
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    /// Answers every permission question with "allow once" or "确认" until `done` holds.
    bool allowUntil(const std::function<bool()> &done, int ms = 60000) {
        return spinUntil([&] {
            if (done()) return true;
            for (const char *button : {"allowOnceButton", "confirmButton"})
                if (shown(button)) x.click(button);
            return false;
        }, ms);
    }
    /// How far the transcript's end lies below its view, and its start above it, in pixels.
    int belowView() { return askJson("layout").value("belowView").toInt(-1); }
    int aboveView() { return askJson("layout").value("aboveView").toInt(-1); }
    /// A single click on a menu title, and whether its menu (named by an entry in it) opened. A
    /// lost click never opens it; a loaded machine (the workspace's editor starting) may take
    /// seconds to, so the wait is long.
    bool menuOpensAtOneClick(const QString &title, const QString &entry) {
        const QStringList g = x.settledRect("find " + title, 8000);
        if (g.size() != 4) return false;
        x.clickAt(g);
        return spinUntil([&] { return ask(QStringLiteral("findin appMenu_%1 %2").arg(title, entry)) != "NONE"; }, 15000);
    }
    /// Opens the file menu. The window may still be taking the focus, which can lose a click:
    /// the menu is clicked until it shows.
    void openTheFileMenu() {
        bool opened = false;
        for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
            ASSERT_FALSE(x.focusMainWindow().isEmpty());
            opened = menuOpensAtOneClick(QStringLiteral("文件"), QStringLiteral("新建对话"));
            if (!opened) x.xdotool({"key", "--clearmodifiers", "Escape"});
        }
        ASSERT_TRUE(opened) << notes().toStdString();
    }
};

}  // namespace

TEST_F(NewUserMeetsTest, TheMenuBarTakesTheFirstClickAfterAMenuWasClosedOrUsedAndShowsWholeShortcuts) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1200, 800));
    ASSERT_NO_FATAL_FAILURE(openTheFileMenu());

    // Closed with Escape: the next click opens another menu at once, and no title stays lit.
    x.xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return ask(QStringLiteral("findin appMenu_文件 新建对话")) == "NONE"; }, 3000));
    EXPECT_EQ(ask("menuhighlight"), "NONE") << "a title stays highlighted after Escape";
    ASSERT_TRUE(menuOpensAtOneClick(QStringLiteral("视图"), QStringLiteral("工作区"))) << "the first click after Escape was lost";

    // The workspace's shortcut is shown whole, inside the menu. Its shortcut holds once signed
    // in: a menu opened while the sign-in was still finishing (a loaded machine) shows it as soon
    // as it holds, without being opened again.
    QRect shortcut, menu;
    ASSERT_TRUE(spinUntil([&] {
        const QString text = ask("text menuShortcut_工作区");
        return text.startsWith("TEXT ") && text.size() > 5;
    }, 30000)) << ask("text menuShortcut_工作区").toStdString();
    shortcut = settledRectOf("geometry menuShortcut_工作区");
    menu = settledRectOf("geometry appMenu_视图");
    grab("view-menu");
    ASSERT_TRUE(shortcut.isValid() && menu.isValid()) << ask("geometry menuShortcut_工作区").toStdString();
    EXPECT_LE(shortcut.right(), menu.right()) << "the shortcut is cut at the menu's edge";
    EXPECT_EQ(ask("text menuShortcut_工作区").contains(QStringLiteral("…")), false) << ask("text menuShortcut_工作区").toStdString();

    // Used: the command runs, and the next click in the page takes.
    const QStringList workspace = x.settledRect(QStringLiteral("findin appMenu_视图 工作区"), 5000);
    ASSERT_EQ(workspace.size(), 4);
    x.clickAt(workspace);
    ASSERT_TRUE(spinUntil([&] { return x.state().value("codingPanelOpen").toBool(); }, 30000)) << notes().toStdString();
    EXPECT_EQ(ask("menuhighlight"), "NONE") << "a title stays highlighted after a pick";
    ASSERT_TRUE(menuOpensAtOneClick(QStringLiteral("视图"), QStringLiteral("工作区"))) << "the first click after a pick was lost";
    x.xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return ask(QStringLiteral("findin appMenu_视图 工作区")) == "NONE"; }, 3000));
    const QStringList menuButton = x.settledRect("geometry menuButton", 5000);
    ASSERT_EQ(menuButton.size(), 4);
    x.clickAt(menuButton);
    EXPECT_TRUE(spinUntil([&] { return rectOf("geometry sidebarBox").x() >= 0; }, 3000)) << "the first click in the page was lost";
    grab("after-menus");
}

// A command that has just run changes the menus (the workspace opening checks its entry): a
// click on a title whose button went down before that change and comes up after it opens the menu.
TEST_F(NewUserMeetsTest, AClickOnAMenuTitleHoldsWhileTheMenusChangeUnderIt) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1200, 800));
    ASSERT_NO_FATAL_FAILURE(openTheFileMenu());
    x.xdotool({"key", "--clearmodifiers", "Escape"});
    ASSERT_TRUE(spinUntil([&] { return ask(QStringLiteral("findin appMenu_文件 新建对话")) == "NONE"; }, 3000));

    const QRect view = settledRectOf(QStringLiteral("find 视图"));
    ASSERT_TRUE(view.isValid());
    x.xdotool({"mousemove", "--sync", QString::number(view.center().x()), QString::number(view.center().y())});
    x.xdotool({"mousedown", "1"});
    ASSERT_EQ(ask("codingpanel open"), "OK");
    ASSERT_TRUE(spinUntil([&] { return x.state().value("codingPanelOpen").toBool(); }, 30000)) << notes().toStdString();
    spin(1500);  // the menus follow a change within a fifth of a second
    x.xdotool({"mouseup", "1"});
    EXPECT_TRUE(spinUntil([&] { return ask(QStringLiteral("findin appMenu_视图 工作区")) != "NONE"; }, 15000))
        << "the click whose button went down before the menus changed was lost";
}

TEST_F(NewUserMeetsTest, EscapeClosesTheHooksHelpAndEventDialogs) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1000, 760));
    ASSERT_EQ(ask("go /settings/hooks"), "OK");
    // Both dialogs have the same header; one is open at a time.
    for (const char *opener : {"hooksHelpButton", "hookEvent_PreToolUse"}) {
        SCOPED_TRACE(opener);
        ASSERT_NO_FATAL_FAILURE(click(opener));
        ASSERT_TRUE(spinUntil([&] { return shown("hookDialogTitle"); }, 5000));
        grab(QString::fromLatin1(opener));
        x.xdotool({"key", "--clearmodifiers", "Escape"});
        EXPECT_TRUE(spinUntil([&] { return !shown("hookDialogTitle"); }, 3000)) << "Escape left the dialog open";
        if (shown("hookDialogTitle")) { ASSERT_NO_FATAL_FAILURE(click("hookDialogClose")); }
    }
}

TEST_F(NewUserMeetsTest, TheTranscriptKeepsItsLastAnswerInViewAroundTheWorkspaceAndAnUnfoldedCardComesIntoView) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1000, 700));
    // A long first answer fills the transcript.
    ASSERT_NO_FATAL_FAILURE(sendAPromptWithALongAnswer());

    // Then a file written by the agent, and its answer last.
    const QStringList users = QDir(dir.path()).entryList({"user_*"}, QDir::Dirs);
    ASSERT_EQ(users.size(), 1);
    const QString file = dir.filePath(users.first() + "/sandbox/plan.txt");
    QStringList content;
    for (int i = 1; i <= 30; ++i) content << QStringLiteral("day %1").arg(i);
    tl::test::ScriptedTurn write;
    write.toolCalls = {{"call_plan_1", "Write",
                        {QString::fromUtf8(QJsonDocument(QJsonObject{{"file_path", file}, {"content", content.join('\n')}})
                                               .toJson(QJsonDocument::Compact))}}};
    model.enqueue(write);
    tl::test::ScriptedTurn written;
    written.textChunks = {"计划已写好"};
    model.enqueue(written);
    ASSERT_NO_FATAL_FAILURE(send("Write the plan to plan.txt"));
    const bool wrote = allowUntil([&] { return QFile::exists(file) && !busy() && ask("visibletext 计划已写好") == "YES"; });
    if (!wrote) grab("not-written");
    ASSERT_TRUE(wrote) << ask("chat").toStdString() << notes().toStdString();
    // The user brings the end into view with the wheel (what comes after the turn, a saved
    // memory or the turn's actions, may have moved it).
    const QPoint over = centre("chatList");
    x.xdotool({"mousemove", "--sync", QString::number(over.x()), QString::number(over.y())});
    for (int notch = 0; notch < 15; ++notch) x.xdotool({"click", "5"});
    ASSERT_TRUE(spinUntil([&] { return belowView() <= 4; }, 5000)) << belowView();
    grab("transcript-end");

    // The workspace opens beside the transcript and closes again: the last answer stays in view.
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
    spin(1500);
    grab("workspace-open");
    EXPECT_LE(belowView(), 4) << "opening the workspace moved the transcript away from its end";
    EXPECT_EQ(ask("visibletext 计划已写好"), "YES");
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return !x.state().value("codingPanelOpen").toBool(); }));
    spin(1500);
    grab("workspace-closed");
    EXPECT_LE(belowView(), 4) << "closing the workspace left the transcript above its end";

    // The write card unfolds from its toggle, and its diff comes into view.
    ASSERT_NO_FATAL_FAILURE(click("writeEditToggle"));
    QRect diff;
    ASSERT_TRUE(spinUntil([&] { return (diff = rectOf("geometry writeEditDiff")).isValid(); }, 5000)) << "the card did not unfold";
    spin(800);
    diff = rectOf("geometry writeEditDiff");
    const QRect list = rectOf("geometry chatList");
    grab("card-unfolded");
    EXPECT_LE(diff.bottom(), list.bottom()) << "the unfolded card's diff lies below the view";
    EXPECT_GE(diff.top(), list.top());
}

TEST_F(NewUserMeetsTest, TheConversationKeepsItsScrollUnsentTextAndOpenPanelAcrossTheNarrowWidth) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1000, 700));
    ASSERT_NO_FATAL_FAILURE(sendAPromptWithALongAnswer());

    // The user reads from the top, types a reply without sending it and opens the plus panel.
    const QPoint over = centre("chatList");
    x.xdotool({"mousemove", "--sync", QString::number(over.x()), QString::number(over.y())});
    ASSERT_TRUE(spinUntil([&] {
        x.xdotool({"click", "4"});
        return aboveView() == 0;
    }, 20000)) << aboveView();
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "and next week"});
    ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == "and next week"; }, 8000));
    ASSERT_NO_FATAL_FAILURE(click("plusButton"));
    ASSERT_TRUE(spinUntil([&] { return shown("plus-panel"); }, 5000));
    spin(1000);  // past the opening's hold at the bottom and the panel's animation
    ASSERT_EQ(aboveView(), 0);
    grab("before-the-narrow-width");

    // Narrow and wide again: each time the pane is as the user left it.
    for (const char *width : {"560", "1000"}) {
        SCOPED_TRACE(width);
        x.xdotool({"windowsize", x.focusMainWindow(), width, "700"});
        const QString layout = QString::fromLatin1(width) == "560" ? "narrow" : "desktop";
        ASSERT_TRUE(spinUntil([&] { return x.state().value("layout").toString() == layout; }, 8000));
        spin(1000);  // longer than a rebuilt transcript takes to settle at its end
        grab(QStringLiteral("after-the-switch-to-") + width);
        EXPECT_LE(aboveView(), 20) << "the transcript left the place the user was reading";
        EXPECT_GT(belowView(), 0);
        EXPECT_EQ(askJson("composer").value("text").toString(), "and next week");
        EXPECT_TRUE(shown("plus-panel")) << "the open panel closed";
    }
}

TEST_F(NewUserMeetsTest, TheFirstStartOfferOfTheWorkEnvironmentSitsInTheMiddleOverADimmedPage) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1000, 760, {"--work-environment-offer"}));
    QRect text;
    ASSERT_TRUE(spinUntil([&] { return (text = rectOf("geometry workEnvironmentPromptText")).isValid() && text.width() > 40; }, 15000))
        << notes().toStdString();
    spin(600);
    text = rectOf("geometry workEnvironmentPromptText");
    const QString file = shots.filePath("work-environment-offer.png");
    ASSERT_EQ(ask("screenshot " + file), "OK");
    const QImage shot(file);
    EXPECT_LT(std::abs(text.center().x() - 500), 60) << text.center().x();
    EXPECT_LT(std::abs(text.center().y() - 380), 160) << text.center().y();
    EXPECT_LT(shot.pixelColor(30, 700).lightness(), 160) << "the page behind the offer is not dimmed clearly";
}

#endif

}  // namespace TL_UNITY_ID

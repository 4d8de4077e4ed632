// What a new user meets in the window, on a virtual display with real input through xdotool,
// against the real local backend and the scripted model: a Bash call's card while its ask waits
// and after it was refused, the help tips of the settings pages, the window's size around the
// coding workspace, a small image in its preview tab, the menu bar, the credits banner and the
// hooks dialogs. Every state is grabbed into a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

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
#include "support/test_helpers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class FirstUseOnDisplayTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    FirstUseOnDisplayTest() : ScriptedHarnessDisplayFixture(610, false) {}

    /// The harness signed in as a new user, with the scripted model as its chat model.
    void startSignedIn(int width = 1200, int height = 800) {
        static int users = 0;
        const auto [email, password] = signUpUser(QStringLiteral("firstuse%1-").arg(++users));
        const QStringList args{"--app-data", dir.path(), "--size", QStringLiteral("%1x%2").arg(width).arg(height), "--backend-url",
                               config.url, "--backend-key", config.publishableKey, "--email", email, "--password", password};
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), args));
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
        ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000)) << notes().toStdString();
        ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
    }
    QRect rectOf(const QString &command) {
        const QStringList g = ask(command).split(' ');
        return g.size() == 4 ? QRect(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()) : QRect();
    }
    /// Grabs the window into the temporary folder and reads the grab back.
    QImage grab(const QString &name) {
        spin(300);
        const QString file = shots.filePath(name + ".png");
        EXPECT_EQ(ask("screenshot " + file), "OK") << name.toStdString();
        return QImage(file);
    }
    void send(const QString &text) {
        ASSERT_TRUE(x.click("composer", 1, 8000));
        x.xdotool({"type", "--delay", "10", text});
        ASSERT_TRUE(spinUntil([&] { return askJson("composer").value("text").toString() == text; }, 8000));
        x.xdotool({"key", "--clearmodifiers", "Return"});
    }
    /// The texts of the transcript rows.
    QStringList rowTexts() {
        QStringList out;
        for (const QJsonValue &v : askJson("chat").value("rows").toArray()) out << v.toObject().value("text").toString();
        return out;
    }
};

}  // namespace

TEST_F(FirstUseOnDisplayTest, ABashCallNeitherRanWhileItsAskWaitsNorAfterItWasRefused) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    tl::test::ScriptedTurn call;
    call.toolCalls = {{"call_first_1", "Bash", {R"({"command":"echo hello > made.txt","description":"Create made.txt"})"}}};
    model.enqueue(call);
    ASSERT_NO_FATAL_FAILURE(send("Please create made.txt"));
    ASSERT_TRUE(spinUntil([&] { return shown("allowOnceButton"); }, 30000)) << ask("chat").toStdString();
    // While the ask waits the call is in progress, on a card of its own above the ask.
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext running") == "YES"; }, 5000));
    EXPECT_EQ(ask("visibletext Running 1 bash command"), "NO") << "the call is not folded into a group's line";
    EXPECT_EQ(ask("visibletext done"), "NO");
    grab("bash-ask-waits");

    // Refused: it never ran.
    ASSERT_NO_FATAL_FAILURE(click("denyButton"));
    ASSERT_TRUE(spinUntil([&] { return !shown("allowOnceButton") && !askJson("chat").value("busy").toBool(); }, 20000));
    const QString refused = QStringLiteral("Interrupted · What should the app do instead?");
    EXPECT_TRUE(waitText("groupSummary", refused, 5000)) << ask("text groupSummary").toStdString();
    EXPECT_EQ(ask("visibletext ran 1 bash command"), "NO");
    EXPECT_EQ(ask("visibletext done"), "NO");
    grab("bash-refused");
}


TEST_F(FirstUseOnDisplayTest, TheHelpTipsOfThePermissionAndModelPagesAreDarkAndOpenUnderTheirIcon) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1400, 800));
    for (const auto &[route, icon] : {std::pair{"/settings/permissions", "permissionHelp"}, std::pair{"/settings/models", "modelsHelpButton"}}) {
        SCOPED_TRACE(route);
        ASSERT_EQ(ask(QStringLiteral("go ") + route), "OK");
        ASSERT_NO_FATAL_FAILURE(click(icon));
        QRect box;
        ASSERT_TRUE(spinUntil([&] { return (box = rectOf("geometry helpTooltipBox")).isValid() && box.width() > 40; }, 5000));
        const QRect at = rectOf(QStringLiteral("geometry ") + icon);
        EXPECT_LE(box.left(), at.center().x()) << "the tip opens under its icon, not at the window's edge";
        EXPECT_GE(box.right(), at.center().x());
        EXPECT_GE(box.top(), at.bottom());
        const QImage shot = grab(QStringLiteral("help-") + icon);
        const QColor fill = shot.pixelColor(box.left() + 3, box.center().y());
        EXPECT_LT(fill.lightness(), 80) << "white text needs a dark tip, found " << fill.name().toStdString();
        x.xdotool({"mousemove", "--sync", "200", "700"});
        x.xdotool({"click", "1"});
        ASSERT_TRUE(spinUntil([&] { return !shown("helpTooltipBox"); }, 5000));
    }
}

TEST_F(FirstUseOnDisplayTest, ANewAccountWithoutABalanceSeesNoRunOutBanner) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    // The balance is read at once after sign-in: once it has been, the banner would show.
    ASSERT_TRUE(spinUntil([&] {
        return askJson("chat").value("balanceRead").toBool();
    }, 30000)) << ask("chat").toStdString();
    grab("new-account-main");
    EXPECT_FALSE(shown("creditsBanner"));
    EXPECT_EQ(ask("visibletext 积分已用完，内置模型暂时无法使用"), "NO");
}

TEST_F(FirstUseOnDisplayTest, TheHookEventDialogScrollsInALowWindowAndKeepsItsAskButtonInside) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1000, 310));
    ASSERT_EQ(ask("go /settings/hooks"), "OK");
    ASSERT_NO_FATAL_FAILURE(click("hookEvent_PreToolUse"));
    ASSERT_TRUE(spinUntil([&] { return shown("hookEventAsk"); }, 5000));
    const QStringList settled = x.settledRect("geometry hookEventAsk");
    ASSERT_EQ(settled.size(), 4);
    const QRect askButton(settled[0].toInt(), settled[1].toInt(), settled[2].toInt(), settled[3].toInt());
    grab("hook-event-low-window");
    EXPECT_LE(askButton.bottom(), x.state().value("height").toInt()) << "the ask button is cut off";
}

TEST_F(FirstUseOnDisplayTest, ASmallImageIsShownAtItsOwnSizeAtOneHundredPercent) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(1400, 900));
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor("#3366CC"));
    const QString file = dir.filePath("small.png");
    ASSERT_TRUE(picture.save(file));
    ASSERT_EQ(ask("openfile " + file), "OK");
    ASSERT_TRUE(waitText("imageZoom", "100%", 15000)) << ask("text imageZoom").toStdString();
    QRect shownAt;
    EXPECT_TRUE(spinUntil([&] { return (shownAt = rectOf("geometry imagePicture")).size() == QSize(320, 200); }, 5000))
        << shownAt.width() << "x" << shownAt.height();
    grab("small-image");
}

TEST_F(FirstUseOnDisplayTest, TheCodingWorkspaceGivesBackTheWindowSizeTheUserHad) {
    ASSERT_NO_FATAL_FAILURE(startSignedIn(900, 700));
    auto size = [&] {
        const QJsonObject s = x.state();
        return QSize(s.value("width").toInt(), s.value("height").toInt());
    };
    ASSERT_EQ(size(), QSize(900, 700));
    // The workspace's own key (the menus have tests of their own); the first opening loads the
    // web engine, which takes seconds on a loaded machine.
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
    spin(500);
    grab("workspace-open");
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return !x.state().value("codingPanelOpen").toBool(); }));
    EXPECT_TRUE(spinUntil([&] { return size() == QSize(900, 700); }, 5000)) << size().width() << "x" << size().height();
}

#endif

}  // namespace TL_UNITY_ID

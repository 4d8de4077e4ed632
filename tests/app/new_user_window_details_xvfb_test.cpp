// The smaller things a new user sees in the window, on a virtual display with real input through
// xdotool, against the real local backend: texts that must show whole, the coding workspace
// opening inside the window it is given, the project switcher's menus, the model button where
// the models page's help says it is, and a log without binding loops. Every state is grabbed
// into a temporary folder (kept with TL_KEEP_SCREENSHOTS=1).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/harness_display_fixture.h"
#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class NewUserWindowDetailsTest : public tl::test::ScriptedHarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    NewUserWindowDetailsTest() : ScriptedHarnessDisplayFixture(670) {}

    QSize windowSize() {
        const QJsonObject s = x.state();
        return QSize(s.value("width").toInt(), s.value("height").toInt());
    }
    /// Waits until `text` is shown, then expects every shown copy of it whole: not elided and not
    /// cut by a clipping ancestor (a scrolling strip, a popup).
    void expectWhole(const QString &text) {
        SCOPED_TRACE(text.toStdString());
        QJsonArray fits;
        ASSERT_TRUE(spinUntil([&] {
            fits = QJsonDocument::fromJson(ask("textfit " + text).toUtf8()).array();
            return !fits.isEmpty();
        }, 10000)) << "not shown";
        for (const QJsonValue &v : fits) {
            const QJsonObject f = v.toObject();
            EXPECT_FALSE(f.value("truncated").toBool()) << "elided: width " << f.value("width").toDouble() << " for "
                                                         << f.value("implicitWidth").toDouble();
            EXPECT_FALSE(f.value("cut").toBool()) << "cut by a clipping ancestor";
        }
    }
    /// Whether the window's grab shows the named item's outer rows and columns in one colour: a
    /// frame drawn round a text button (the toolkit's focus frame) breaks that.
    bool edgesPlain(const QString &objectName, const QString &grabName) {
        const QStringList g = x.settledRect("geometry " + objectName);
        const QJsonObject s = x.state();
        const QImage image(shots.filePath(grabName + ".png"));
        if (g.size() != 4 || image.isNull()) return false;
        const QRect r(g[0].toInt() - s.value("x").toInt(), g[1].toInt() - s.value("y").toInt(), g[2].toInt(), g[3].toInt());
        const QRgb first = image.pixel(r.topLeft());
        for (int px = r.left(); px <= r.right(); ++px)
            if (image.pixel(px, r.top()) != first || image.pixel(px, r.bottom()) != first) return false;
        for (int py = r.top(); py <= r.bottom(); ++py)
            if (image.pixel(r.left(), py) != first || image.pixel(r.right(), py) != first) return false;
        return true;
    }
};

}  // namespace

TEST_F(NewUserWindowDetailsTest, TextsShowWholeTheWorkspaceOpensInsideTheWindowAndMenusLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(launchSignedInNewUser(QStringLiteral("details")));
    const QSize before = windowSize();
    ASSERT_EQ(before, QSize(1200, 800));

    // The models page's help sends the user to the model button left of the input.
    const QStringList button = x.settledRect("geometry modelButton");
    const QStringList input = x.settledRect("geometry composer");
    ASSERT_EQ(button.size(), 4);
    ASSERT_EQ(input.size(), 4);
    EXPECT_LT(button[0].toInt() + button[2].toInt(), input[0].toInt()) << "the model button is not left of the input";
    grab("composer");

    // The coding workspace opens inside the window: wide enough for chat, explorer and editor.
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return x.state().value("codingPanelOpen").toBool(); }, 30000));
    ASSERT_TRUE(spinUntil([&] { return shown("projectHeader"); }, 20000)) << notes().toStdString();
    spin(500);
    EXPECT_EQ(windowSize(), before) << "opening the workspace resized the window";
    grab("workspace-open");

    // The open dropdown takes the explorer's place: the explorer's toolbar (whose tooltips came
    // up over Add) is not under it.
    click("projectHeader");
    ASSERT_TRUE(spinUntil([&] { return shown("projectAddButton"); }, 8000));
    EXPECT_FALSE(shown("toolbar:refresh")) << "the explorer's toolbar lies under the open dropdown";
    const QPoint add = centre("projectAddButton");
    x.xdotool({"mousemove", "--sync", QString::number(add.x()), QString::number(add.y())});
    grab("dropdown-hover-add");

    // Add Existing Project: the folder picker opens only once the menu is gone.
    QTemporaryDir projects;
    const QString folder = projects.filePath("walk-project");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(ask("pickfolder " + folder), "OK");
    click("projectAddButton");
    ASSERT_TRUE(spinUntil([&] { return shown("addMenu:existing"); }, 8000));
    grab("add-menu");
    click("addMenu:existing");
    ASSERT_TRUE(spinUntil([&] { return x.state().value("project").toString() != "default-sandbox"; }, 15000)) << notes().toStdString();
    EXPECT_FALSE(output.contains("[harness] the folder picker opened over a shown menu")) << notes().toStdString();

    // The local-only project's menu shows its entries whole.
    const QString project = x.state().value("project").toString();
    click("projectHeader");
    ASSERT_TRUE(x.click("projectRow:" + project, 3, 8000)) << "no row for " << project.toStdString();
    ASSERT_NO_FATAL_FAILURE(expectWhole("Remove Project and Move to Trash"));
    expectWhole("Remove Project Reference");
    grab("project-menu");
    x.xdotool({"key", "Escape"});
    EXPECT_TRUE(spinUntil([&] { return !shown("projectMenu:remove_trash"); }, 5000));

    // Closing the workspace gives the window back its size.
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return !x.state().value("codingPanelOpen").toBool(); }, 15000));
    EXPECT_TRUE(spinUntil([&] { return windowSize() == before; }, 5000)) << windowSize().width() << "x" << windowSize().height();

    // Settings pages: the account page's subtitle and the marketplace's preset chips show whole.
    ASSERT_EQ(ask("go /settings/account"), "OK");
    ASSERT_NO_FATAL_FAILURE(expectWhole(QStringLiteral("永久删除账号及所有数据，不可恢复")));
    grab("account-page");
    ASSERT_EQ(ask("go /settings/plugins/marketplace"), "OK");
    for (const QString &preset : {QStringLiteral("TolvaneEngine 扩展市场"), QStringLiteral("Zazova Code 官方镜像"),
                                  QStringLiteral("Varavavav 官方技能")})
        expectWhole(preset);
    grab("marketplace");
    ASSERT_EQ(ask("custommodel " + model.baseUrl()), "OK") << notes().toStdString();
    ASSERT_EQ(ask("go /settings/models"), "OK");
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext 辅助模型") == "YES"; }, 10000));
    grab("models-page");
    // Its help opens under its icon, wrapped inside the window.
    click("modelsHelpButton");
    ASSERT_TRUE(spinUntil([&] { return shown("helpTooltipBox"); }, 8000));
    EXPECT_EQ(ask("visibletext 在聊天输入框左边的模型按钮里选"), "YES");
    grab("models-help");
    click("settingsTitle");
    EXPECT_TRUE(spinUntil([&] { return !shown("helpTooltipBox"); }, 8000)) << "a press outside leaves the help open";
    ASSERT_EQ(ask("go /settings/app_general"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext 缓存上限") == "YES"; }, 10000));
    grab("app-general");

    // A turn with a model answer, the slash panel and the shell mode, then every settings page.
    ASSERT_EQ(ask("go /"), "OK");
    tl::test::ScriptedTurn answer;
    answer.textChunks = {"# 标题\n\n", "一段**文字**。\n\n", "- 一\n- 二\n\n", "```cpp\nint x = 1;\n```\n"};
    model.enqueue(answer);
    ASSERT_TRUE(x.click("composer", 1, 8000));
    x.xdotool({"type", "--delay", "10", "hello"});
    x.xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(spinUntil([&] { return ask("visibletext int x = 1;") == "YES"; }, 20000)) << notes().toStdString();
    x.xdotool({"type", "--delay", "10", "/"});
    spin(500);
    grab("slash-panel");
    x.xdotool({"key", "--clearmodifiers", "BackSpace"});
    model.enqueue(tl::test::ScriptedTurn::okText());
    x.xdotool({"type", "--delay", "10", "!pwd"});
    x.xdotool({"key", "--clearmodifiers", "Return"});
    spin(1500);
    grab("chat");
    // The conversation in each display mode.
    for (const char *mode : {"verbose", "quiet", "normal"}) {
        ASSERT_EQ(ask("go /settings/ai_chat"), "OK");
        click(QStringLiteral("displayMode_") + QLatin1String(mode));
        ASSERT_EQ(ask("go /"), "OK");
        spin(700);
        grab(QStringLiteral("chat-") + QLatin1String(mode));
    }
    for (const char *page : {"", "/permissions", "/hooks", "/plugins", "/agents", "/mcp", "/domains", "/experts", "/displays",
                             "/ai_chat", "/remote", "/credits", "/about", "/licenses", "/whats_new"}) {
        const QString path = QStringLiteral("/settings") + QLatin1String(page);
        ASSERT_EQ(ask("go " + path), "OK") << path.toStdString();
        spin(700);
    }

    // In a narrow window the marketplace strip scrolls: a chip past its end fades out beside the
    // buttons, and the wheel brings it into view whole. The account page's texts wrap.
    ASSERT_EQ(ask("go /settings/plugins/marketplace"), "OK");
    x.xdotool({"windowsize", x.focusMainWindow(), "560", "800"});
    ASSERT_TRUE(spinUntil([&] { return windowSize().width() == 560; }, 8000)) << windowSize().width();
    ASSERT_TRUE(spinUntil([&] { return shown("marketplaceStripFadeEnd"); }, 8000)) << "the strip ends in a cut chip";
    EXPECT_TRUE(shown("addMarketplaceButton"));
    grab("marketplace-narrow");
    const QPoint strip = centre("marketplaceStrip");
    x.xdotool({"mousemove", "--sync", QString::number(strip.x()), QString::number(strip.y())});
    for (int notch = 0; notch < 12; ++notch) x.xdotool({"click", "5"});
    ASSERT_TRUE(spinUntil([&] { return !shown("marketplaceStripFadeEnd"); }, 8000)) << "the wheel does not reach the strip's end";
    expectWhole(QStringLiteral("TolvaneEngine 扩展市场"));
    grab("marketplace-narrow-scrolled");
    ASSERT_EQ(ask("go /settings/account"), "OK");
    expectWhole(QStringLiteral("永久删除账号及所有数据，不可恢复"));
    grab("account-narrow");
    // The narrow main page keeps the sidebar in its drawer.
    ASSERT_EQ(ask("go /"), "OK");
    click("menuButton");
    spin(700);
    grab("narrow-drawer");
    x.xdotool({"key", "Escape"});
    ASSERT_EQ(ask("go /settings/account"), "OK");

    // Signing out leads back to the sign-in page.
    click("signOutTile");
    click("confirmAccept");
    EXPECT_TRUE(spinUntil([&] { return path() == "/login"; }, 15000)) << path().toStdString();
    grab("signed-out");

    // Nothing on the way made the QML engine report a binding loop.
    EXPECT_FALSE(output.contains("Binding loop")) << notes().toStdString();
    QFile log(shots.filePath("harness.log"));
    if (log.open(QIODevice::WriteOnly)) log.write(output);
}

TEST_F(NewUserWindowDetailsTest, SignInPagesLinksReadAsLinksWithoutTheToolkitsFrame) {
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--app-data", dir.path(), "--size", "1200x800", "--backend", config.url,
                                                       config.publishableKey}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return path() == "/login"; }, 20000)) << notes().toStdString();
    ASSERT_FALSE(x.focusMainWindow().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return shown("switchLoginMode"); }, 10000));
    grab("login-qr");
    click("switchLoginMode");
    ASSERT_TRUE(spinUntil([&] { return shown("emailField"); }, 8000));

    // From the keyboard, as a user tabbing through the form reaches them.
    for (const QString &link : {QStringLiteral("signUpModeLink"), QStringLiteral("switchLoginMode")}) {
        SCOPED_TRACE(link.toStdString());
        ASSERT_TRUE(spinUntil([&] {
            if (ask("focused") == link) return true;
            x.xdotool({"key", "--clearmodifiers", "Tab"});
            spin(100);
            return false;
        }, 10000)) << "the keyboard never reaches it";
        grab("focused-" + link);
        EXPECT_TRUE(edgesPlain(link, "focused-" + link)) << "a frame is drawn round the link";
    }
    click("signUpModeLink");
    ASSERT_TRUE(spinUntil([&] { return shown("usernameField"); }, 8000));
    grab("sign-up");
    EXPECT_FALSE(output.contains("Binding loop")) << notes().toStdString();
}

#endif

}  // namespace TL_UNITY_ID

// A new user walks through the general, display, chat, personas, domains, sub-agents, about
// and account pages on a virtual X display with real input (xdotool): each page opens from
// 设置, the Monokai theme recolours the editor preview and is stored, the licences open, and
// the account's user name is saved.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class SettingsPagesWalkTest : public tl::test::ModelBackendFixture {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(160)) << "no free display for Xvfb";
    }
    void TearDown() override { x.stop(); }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QString path() {
        const QString state = ask("state");
        const int at = state.indexOf("\"path\":\"");
        return at < 0 ? QString() : state.mid(at + 8).section('"', 0, 0);
    }
    void click(const QString &objectName) {
        QString g;
        ASSERT_TRUE(spinUntil([&] { return (g = ask("geometry " + objectName)) != "NONE"; }, 8000)) << objectName.toStdString();
        const QStringList p = g.split(' ');
        ASSERT_EQ(p.size(), 4) << objectName.toStdString();
        x.xdotool({"mousemove", "--sync", QString::number(p[0].toInt() + p[2].toInt() / 2), QString::number(p[1].toInt() + p[3].toInt() / 2)});
        x.xdotool({"click", "1"});
        spin(200);
    }
    void back() { click("settingsLeadingButton"); }
    /// Wheel steps over the settings list (button 5 down, 4 up).
    void scroll(bool down) {
        x.xdotool({"mousemove", "--sync", "500", "500"});
        x.xdotool({"click", "--repeat", "30", "--delay", "10", down ? "5" : "4"});
        spin(400);
    }
    /// Opens a page from the settings main page and grabs it.
    void visit(const QString &navKey, const QString &route, const QString &shot) {
        ASSERT_TRUE(spinUntil([&] { return path() == "/settings"; }, 8000)) << path().toStdString();
        click("settingsNav_" + navKey);
        ASSERT_TRUE(spinUntil([&] { return path() == route; }, 8000)) << path().toStdString();
        spin(600);
        ASSERT_FALSE(x.screenshot(shot).isEmpty());
    }
    bool waitText(const QString &objectName, const QString &text, int ms = 15000) {
        return spinUntil([&] { return ask("text " + objectName) == "TEXT " + text; }, ms);
    }
};

TEST_F(SettingsPagesWalkTest, ANewUserOpensEachPageFromSettings) {
    const QString email = QStringLiteral("walk%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-walk-123");
    {
        tl::BackendClient signup(config, QString());
        tl::test::runTask(signup.signUp(email, password));
    }
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1000x860", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    // A key sent while the window still takes the focus (its user's services are starting) can
    // be lost: it is pressed until the settings show.
    ASSERT_TRUE(x.keyUntil("ctrl+comma", [&] { return path() == "/settings"; })) << output.toStdString();

    visit("app_general", "/settings/app_general", "settings-app_general.png");
    EXPECT_TRUE(ask("text cacheEstimate").contains(" 张 ≈ "));
    back();

    visit("displays", "/settings/displays", "settings-displays.png");
    // Every row's icon is one glyph of the icon font: none is a symbol character that shows as
    // the box of a missing glyph, none is drawn as the letters of its name.
    for (const char *icon : {"palette", "text_fields", "format_size", "merge_type", "tab_unselected", "chevron_right",
                             "account_tree", "insert_drive_file", "swap_horiz"}) {
        const QJsonArray fits = QJsonDocument::fromJson(ask(QStringLiteral("textfit ") + icon).toUtf8()).array();
        ASSERT_EQ(fits.size(), 1) << icon;
        EXPECT_LE(fits[0].toObject().value("implicitWidth").toDouble(), 24) << icon;
    }
    click("editorThemeSelect");
    spin(400);
    click("selectOption9");  // Monokai
    ASSERT_TRUE(spinUntil([&] { return ask("settings").contains("\"editor_theme\":\"monokai\""); }, 8000)) << ask("settings").toStdString();
    spin(1500);  // the preview takes the theme
    ASSERT_FALSE(x.screenshot("settings-displays-monokai.png").isEmpty());
    back();

    visit("ai_chat", "/settings/ai_chat", "settings-ai_chat.png");
    click("displayMode_verbose");
    EXPECT_TRUE(waitText("displayModeDescription", QStringLiteral("全部展开，每项可单独收起")));
    back();

    visit("persona", "/settings/experts", "settings-experts.png");
    back();
    visit("domain", "/settings/domains", "settings-domains.png");
    back();
    visit("agents", "/settings/agents", "settings-agents.png");
    EXPECT_TRUE(ask("text activeAgentsCount").endsWith(" 个活跃子代理"));
    back();

    ASSERT_TRUE(spinUntil([&] { return path() == "/settings"; }, 8000));
    scroll(true);  // the about row lies below the window's edge
    visit("about", "/settings/about", "settings-about.png");
    EXPECT_EQ(ask("text aboutVersion"), "TEXT Version 1.1.1024");
    click("openSourceRow");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/licenses"; }, 8000));
    spin(400);
    ASSERT_FALSE(x.screenshot("settings-licenses.png").isEmpty());
    click("license_GPL-3.0.txt");
    ASSERT_TRUE(spinUntil([&] { return ask("text licenseText").contains("GNU GENERAL PUBLIC LICENSE"); }, 8000));
    ASSERT_FALSE(x.screenshot("settings-license-gpl3.png").isEmpty());
    back();  // back to the list
    back();  // back to about
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/about"; }, 8000));
    click("whatsNewRow");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/whats_new"; }, 8000));
    spin(400);
    ASSERT_FALSE(x.screenshot("settings-whats_new.png").isEmpty());
    back();
    back();

    // The account page: a user name typed and submitted is stored.
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings"; }, 8000));
    scroll(false);
    click("accountEntryCard");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/account"; }, 8000));
    ASSERT_TRUE(spinUntil([&] { return ask("visible accountContent") == "YES"; }, 10000));
    spin(400);
    ASSERT_FALSE(x.screenshot("settings-account.png").isEmpty());
    const QString name = QStringLiteral("walker_%1").arg(QCoreApplication::applicationPid() % 100000);
    click("usernameFieldInput");
    x.xdotool({"type", "--delay", "5", name});
    x.xdotool({"key", "Return"});
    EXPECT_TRUE(spinUntil([&] {
        tl::BackendClient reader(config, QString());
        tl::test::runTask(reader.signInWithPassword(email, password));
        const tl::Json row = tl::test::runTask(reader.from("profiles").select("username").eq("id", tl::toStd(*reader.currentUserId())).single());
        return row.contains("username") && row["username"].is_string() && tl::fromStd(row["username"].get<std::string>()) == name;
    }, 15000));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID

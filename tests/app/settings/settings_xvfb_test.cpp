// A new user on a virtual X display, driven with real input through xdotool: opens settings
// from the main window, adds a custom model that points at the scripted model server, tests the
// connection (success, then a refused key), saves it, makes it the auxiliary model, and checks
// that the signed-in scope starts a new conversation on it.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/scripted_model_server.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class SettingsOnDisplayTest : public tl::test::ModelBackendFixture {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        // No secure storage on the display: keys go to the owner-only file.
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(150)) << "no free display for Xvfb";
    }
    void TearDown() override { x.stop(); }
    QProcessEnvironment env() const { return x.env(); }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QString xdotool(const QStringList &args) { return x.xdotool(args); }
    QString path() {
        const QString state = ask("state");
        const int at = state.indexOf("\"path\":\"");
        return at < 0 ? QString() : state.mid(at + 8).section('"', 0, 0);
    }
    void clickAt(const QString &geometry, const QString &what) {
        const QStringList g = geometry.split(' ');
        ASSERT_EQ(g.size(), 4) << what.toStdString() << ": " << geometry.toStdString();
        const int x = g[0].toInt() + g[2].toInt() / 2, y = g[1].toInt() + g[3].toInt() / 2;
        xdotool({"mousemove", "--sync", QString::number(x), QString::number(y)});
        xdotool({"click", "1"});
        spin(150);
    }
    void click(const QString &objectName) {
        QString g;
        spinUntil([&] { return (g = ask("geometry " + objectName)) != "NONE"; }, 8000);
        clickAt(g, objectName);
    }
    void typeInto(const QString &objectName, const QString &text) {
        click(objectName);
        xdotool({"key", "--clearmodifiers", "ctrl+a"});
        xdotool({"type", "--delay", "5", text});
        spin(100);
    }
    bool waitText(const QString &objectName, const QString &text, int ms = 20000) {
        return spinUntil([&] { return ask("text " + objectName) == "TEXT " + text; }, ms);
    }
    void screenshot(const QString &name) { ASSERT_FALSE(x.screenshot(name).isEmpty()); }
};

TEST_F(SettingsOnDisplayTest, ANewUserAddsACustomModelTestsItAndMakesItTheDefault) {
    const QString email = QStringLiteral("display%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-display-123");
    {
        tl::BackendClient signup(config, QString());
        tl::test::runTask(signup.signUp(email, password));
    }
    tl::test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    server.answerAfterTurnRequests();
    // Some spending already on the account: a low balance and 60 ledger entries.
    {
        tl::BackendClient probe(config, QString());
        const QString userId = tl::test::runTask(probe.signInWithPassword(email, password)).user.id;
        auto service = serviceClient();
        tl::Json rows = tl::Json::array();
        for (int i = 1; i <= 60; ++i)
            rows.push_back(tl::Json{{"id", 700000 + i}, {"user_id", tl::toStd(userId)}, {"type", i == 1 ? "topup" : "usage"},
                                    {"amount", i == 1 ? 1000 : -10}, {"credits_after", 1000 - 10 * (i - 1)},
                                    {"model_id", "builtin-fast"}, {"tokens_in", 900}, {"tokens_out", 100 + i},
                                    {"created_at", "2026-12-01T08:00:00Z"}});
        tl::test::runTask(service->from("billing_ledger").insert(rows).execute());
        tl::test::runTask(service->from("user_balances").insert(tl::Json{{"user_id", tl::toStd(userId)}, {"credits", 420}}).execute());
    }

    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1000x860", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();
    EXPECT_EQ(ask("defaultmodel"), "NONE");  // a new user has no model yet

    // Settings open from the main window (its keybinding).
    ASSERT_TRUE(x.keyUntil("ctrl+comma", [&] { return path() == "/settings"; })) << output.toStdString();
    ASSERT_TRUE(waitText("accountName", email, 8000));
    spin(300);
    screenshot("settings-main.png");

    click("settingsNav_models");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/models"; }, 8000));
    spin(500);
    screenshot("settings-models-empty.png");

    // The editor: everything typed by keyboard, the key masked.
    server.enqueue(tl::test::ScriptedTurn::okText());
    click("addCustomModelButton");
    ASSERT_TRUE(spinUntil([&] { return ask("geometry editorNameInput") != "NONE"; }, 8000));
    typeInto("editorNameInput", "Scripted");
    typeInto("chatBaseUrlInput", server.baseUrl() + "/v1");
    typeInto("chatKeyInput", "sk-display-good");
    typeInto("chatModelInput", "scripted-model");
    click("editorTestButton");
    ASSERT_TRUE(waitText("editorTestMessage", QStringLiteral("连接成功"))) << ask("text editorTestMessage").toStdString();
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().back().header("authorization"), QByteArray("Bearer sk-display-good"));
    EXPECT_EQ(ask("text chatKeyInput"), "TEXT sk-display-good");  // held as typed, drawn masked
    screenshot("settings-custom-model-test-ok.png");

    // A refused key shows the validator's message.
    tl::test::ScriptedTurn denied;
    denied.httpStatus = 401;
    denied.errorBody = R"({"error":{"message":"invalid api key"}})";
    server.enqueue(denied);
    typeInto("chatKeyInput", "sk-display-wrong");
    click("editorTestButton");
    ASSERT_TRUE(waitText("editorTestMessage", QStringLiteral("Authentication failed. Please check your API credentials.")));
    screenshot("settings-custom-model-test-401.png");

    typeInto("chatKeyInput", "sk-display-good");
    click("editorSaveButton");
    ASSERT_TRUE(spinUntil([&] { return ask("geometry customModelEditor") == "NONE" || ask("geometry editorNameInput") == "NONE"; }, 15000));
    // Saved: the catalogue now holds it, and the auxiliary box, which shows the only model, has
    // stored it too, so that titles and memory use it without a pick by hand.
    ASSERT_TRUE(spinUntil([&] { return ask("defaultmodel").startsWith("custom:"); }, 15000));
    EXPECT_TRUE(spinUntil([&] {
        ask("defaultmodel");
        return output.contains("[harness] new conversation default custom:");
    }, 10000)) << output.toStdString();
    spin(500);

    // Picking it by hand confirms the choice.
    click("auxiliaryCombo");
    spin(400);  // the popup's opening transition
    click("auxiliaryOption_0");
    spin(300);
    screenshot("settings-models-default.png");  // with the toast "辅助模型已切换"
    QString picked;
    ASSERT_TRUE(spinUntil([&] {
        picked = ask("defaultmodel");
        return picked.startsWith("custom:") && output.contains("[harness] new conversation default custom:");
    }, 10000)) << picked.toStdString();
    EXPECT_TRUE(picked.endsWith(" Scripted")) << picked.toStdString();
    // The choice is stored in the user's settings document, which is what the pick came from.
    tl::BackendClient reader(config, QString());
    tl::test::runTask(reader.signInWithPassword(email, password));
    const tl::Json row = tl::test::runTask(
        reader.from("profiles").select("user_settings").eq("id", tl::toStd(*reader.currentUserId())).single());
    EXPECT_EQ(tl::fromStd(row["user_settings"]["ai"].value("small_fast_model_id", std::string())), picked.section(' ', 0, 0));
    // A new conversation starts on the chosen model, not merely on the first enabled one.
    EXPECT_TRUE(output.contains("[harness] new conversation default " + picked.section(' ', 0, 0).toUtf8())) << output.toStdString();

    // The balance card opens the ledger: 50 rows, then the remaining 10.
    ASSERT_TRUE(waitText("creditsAmount", QStringLiteral("420 积分"), 20000)) << ask("text creditsAmount").toStdString();
    click("creditsBalancePart");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/credits"; }, 8000));
    ASSERT_TRUE(spinUntil([&] { return ask("visible loadMoreTextButton") == "YES"; }, 10000));
    spin(400);
    screenshot("settings-credits.png");
    // Scroll down to the end of the first page with the wheel.
    xdotool({"mousemove", "--sync", "500", "500"});
    xdotool({"click", "--repeat", "80", "--delay", "10", "5"});
    // Under load the list may still be moving under the first click: click again while the
    // button still shows (it hides while the next page loads, so a page is never asked twice).
    EXPECT_TRUE(spinUntil([&] {
        if (ask("visible loadMoreButton") == "NO") return true;
        if (ask("visible loadMoreTextButton") == "YES") x.click("loadMoreTextButton");
        return spinUntil([&] { return ask("visible loadMoreButton") == "NO"; }, 3000);
    }, 20000));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID

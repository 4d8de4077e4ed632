// A new user on a virtual X display, driven with real input through xdotool, with a managed
// settings file that denies Bash: adds Bash(ls:*) as a global allow rule and sees it marked as
// shadowed by the remote policy, edits it to ask, saves Read(*) as Read; then, with hooks at
// Stop and PreToolUse, browses the hooks page and hands a request to the chat composer, equal to
// the clipboard, with the HTTP header value masked; and turns all hooks off.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/peer_required.h"
#include "support/test_helpers.h"
#include "support/xvfb_session.h"
#include "utils/hooks/hook_header_masking.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Runs the application harness on its own X display and works it from two sides: xdotool sends
// pointer and key input, while ask() queries the running harness and gets a text reply. Since
// input is handled asynchronously, the tests poll replies with spinUntil() where there is a state
// to wait for, and use a fixed spin() where there is none.
class PermissionsHooksOnDisplayTest : public tl::test::ModelBackendFixture {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QTemporaryDir managed;
    // Bound to a member of x, so x has to stay declared before it.
    QByteArray &output = x.output;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        if (QStandardPaths::findExecutable("xclip").isEmpty()) TL_PEER_MISSING() << "xclip is not installed";
        // Added before start(), and so before launch() too, to have the entry in place for both.
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(x.start(450)) << "no free display for Xvfb";
    }
    void TearDown() override {
        x.stop();
        // The variable belongs to the test process, not to the display. TearDown runs even after a
        // failed ASSERT in the body, so the deny rule of one test can't leak into the next.
        qunsetenv("TL_MANAGED_SETTINGS_PATH");
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QString xdotool(const QStringList &args) { return x.xdotool(args); }
    // Cuts the path out of the state reply by text search: 8 is the length of "path":" with its
    // quotes and colon, and the section ends at the next quote. Without a match the result is a
    // null QString, which equals no route, so a polling caller simply keeps waiting.
    QString path() {
        const QString state = ask("state");
        const int at = state.indexOf("\"path\":\"");
        return at < 0 ? QString() : state.mid(at + 8).section('"', 0, 0);
    }
    // Polls for up to 8 seconds until the object has a geometry, which is why the tests also call
    // it alone to wait for an editor field. After a timeout it returns "NONE", which splits into
    // one part and fails the callers' check for four.
    QString geometry(const QString &objectName) {
        QString g;
        spinUntil([&] { return (g = ask("geometry " + objectName)) != "NONE"; }, 8000);
        return g;
    }
    void moveTo(const QString &objectName) {
        const QStringList g = geometry(objectName).split(' ');
        ASSERT_EQ(g.size(), 4) << objectName.toStdString();
        // The reply is x, y, width, height, and the target is the centre: "100 200 80 40" moves
        // the pointer to 140, 220.
        xdotool({"mousemove", "--sync", QString::number(g[0].toInt() + g[2].toInt() / 2), QString::number(g[1].toInt() + g[3].toInt() / 2)});
        spin(200);
    }
    void click(const QString &objectName) {
        moveTo(objectName);
        xdotool({"click", "1"});
        spin(250);
    }
    // The keys go to whatever has the focus, so the field has to be open before this is called.
    void type(const QString &text) {
        xdotool({"type", "--delay", "5", text});
        spin(100);
    }
    // Asks anew on each call, so a lambda that polls it sees later changes. A "NONE" reply becomes
    // a null document.
    tl::Json settings() {
        const QString doc = ask("settings");
        return doc == "NONE" ? tl::Json() : tl::Json::parse(doc.toStdString());
    }
    void screenshot(const QString &name) { ASSERT_FALSE(x.screenshot(name).isEmpty()); }
};

// One session runs through the whole test and the steps build on each other: the rule added first
// is the one edited later, and the hooks page shows what was stored in the profile before the
// launch.
TEST_F(PermissionsHooksOnDisplayTest, ShadowedRuleEditedRuleAndHooksHandedToTheAssistant) {
    tl::test::writeFile(managed.filePath("managed-settings.json"), R"({"permissions":{"deny":["Bash"]}})");
    // Has to be set before launch() starts the harness.
    qputenv("TL_MANAGED_SETTINGS_PATH", managed.path().toUtf8());

    // The process id keeps parallel runs from signing up the same address; the other test uses its
    // own prefix because it can run in the same process.
    const QString email = QStringLiteral("perms%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-perms-123");
    {
        tl::BackendClient user(config, QString());
        const QString userId = tl::test::runTask(user.signUp(email, password)).user.id;
        // Two hooks at Stop and one under each of two PreToolUse matchers make the total of 4 that
        // the hooks page must show.
        const tl::Json hooks = tl::Json::parse(R"({
          "Stop": [{"hooks": [{"type": "command", "command": "./notify.sh"},
                              {"type": "http", "url": "https://hooks.example/stop", "headers": {"Authorization": "Bearer tok-123"}}]}],
          "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "./guard.sh"}]},
                         {"matcher": "Edit", "hooks": [{"type": "prompt", "prompt": "检查改动"}]}]
        })");
        tl::test::runTask(user.from("profiles").update(tl::Json{{"user_settings", {{"hooks", hooks}}}}).eq("id", tl::toStd(userId)).execute());
    }

    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x860", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password}));
    ASSERT_TRUE(x.waitReady(30000)) << output.toStdString();
    ASSERT_TRUE(x.keyUntil("ctrl+comma", [&] { return path() == "/settings"; })) << output.toStdString();
    click("settingsNav_permissions");
    ASSERT_TRUE(spinUntil([&] { return path() == "/settings/permissions"; }, 8000));

    // 全局 → 添加: Bash(ls:*) as 允许; the policy's deny of Bash shadows it.
    click(QStringLiteral("sectionAdd_全局规则"));
    geometry("ruleEditorField");
    type("Bash(ls:*)");
    click("ruleEditorSubmit");
    ASSERT_TRUE(spinUntil([&] { return ask("visible ruleWarning") == "YES"; }, 10000)) << output.toStdString();
    EXPECT_TRUE(ask("text ruleWarning").contains(QStringLiteral("远程策略"))) << ask("text ruleWarning").toStdString();
    // Shadowing only warns: the rule is still stored in the allow list, exactly as typed.
    EXPECT_EQ(settings()["permissions"]["allow"], tl::Json({"Bash(ls:*)"}));
    spin(400);
    screenshot("permissions-shadowed.png");

    // Editing it to 询问 leaves it only in the stored ask list.
    moveTo("ruleRow_user_Bash(ls:*)");
    click("ruleEdit");
    geometry("ruleEditorField");
    // Only the bucket changes and the text is left alone, so the same Bash(ls:*) must turn up
    // under ask.
    click("ruleEditorBucket_ask");
    click("ruleEditorSubmit");
    ASSERT_TRUE(spinUntil([&] { return settings()["permissions"]["ask"] == tl::Json({"Bash(ls:*)"}); }, 10000));
    // The wait above ended on the ask list, so the move is already stored. An empty array is
    // expected here; a missing key would not compare equal.
    EXPECT_EQ(settings()["permissions"]["allow"], tl::Json::array());

    click(QStringLiteral("sectionAdd_全局规则"));
    geometry("ruleEditorField");
    type("Read(*)");
    // Submits with the keyboard this time, where the first rule used the button.
    xdotool({"key", "Return"});
    // The bare (*) is dropped on saving, while the narrower (ls:*) above was kept.
    ASSERT_TRUE(spinUntil([&] { return settings()["permissions"]["allow"] == tl::Json({"Read"}); }, 10000));

    // The hooks page: configured events first with their counts (once the rule's toast is gone).
    spin(4600);
    ASSERT_EQ(ask("go /settings/hooks"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("text hooksTotal") == QStringLiteral("TEXT 4 条已配置"); }, 10000))
        << ask("text hooksTotal").toStdString();
    spin(400);
    screenshot("hooks-page.png");

    // Stop's dialog, a hook's details with the header masked, then "让 AI 修改".
    click("hookEvent_Stop");
    // Indexes count from zero: group 0, hook 1 is the HTTP hook with the Authorization header.
    click("hookRow_0_1");
    ASSERT_TRUE(spinUntil([&] { return ask("visibletext Authorization: " + tl::maskedHookHeaderValue()) == "YES"; }, 8000));
    // Checked after the masked value has appeared, so "NO" can't just mean that the details
    // weren't drawn yet.
    EXPECT_EQ(ask("visibletext Bearer tok-123"), "NO");
    click("hookDialogClose");
    spin(300);
    click("hookEventAsk");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000)) << path().toStdString();
    QString composer;
    // The assignment inside the condition keeps the last reply, both for the failure message and
    // for the parsing below.
    ASSERT_TRUE(spinUntil([&] { return (composer = ask("composer")).contains(QStringLiteral("我要的效果")); }, 10000))
        << composer.toStdString();
    const QString text = QString::fromStdString(tl::Json::parse(composer.toStdString())["text"].get<std::string>());
    QProcess xclip;
    // Points xclip at the test's display; with the inherited environment it would look at the
    // clipboard of the session the test was started from.
    xclip.setProcessEnvironment(x.env());
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    ASSERT_TRUE(xclip.waitForFinished(5000));
    EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()), text);
    EXPECT_TRUE(text.startsWith(QStringLiteral("帮我修改一个 hook")));
    EXPECT_TRUE(text.contains("\"Authorization\": \"" + tl::maskedHookHeaderValue() + "\""));
    // As the clipboard was found equal to this text, the two header checks hold for the clipboard
    // as well.
    EXPECT_FALSE(text.contains("tok-123"));
    spin(400);
    screenshot("hooks-ask-ai.png");

    // The kill switch stores disable_all_hooks.
    ASSERT_EQ(ask("go /settings/hooks"), "OK");
    click("hooksKillSwitch");
    // The default of false lets the poll go on while the key is not stored yet.
    ASSERT_TRUE(spinUntil([&] { return settings().value("disable_all_hooks", false) == true; }, 10000));
    EXPECT_EQ(ask("text hooksKillState"), QStringLiteral("TEXT 个人 Hook 已停用"));
}

// An 80-line command in a window 560 high has to shrink the scrolling part of the dialog, not push
// its button out of view, and must still reach the composer whole.
TEST_F(PermissionsHooksOnDisplayTest, ALongHooksDetailsScrollAndKeepTheirAskButtonInALowWindow) {
    const QString email = QStringLiteral("longhook%1@example.test").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("pw-longhook-123");
    QStringList lines;
    for (int i = 1; i <= 80; ++i) lines << QStringLiteral("echo step-%1").arg(i);
    {
        tl::BackendClient user(config, QString());
        const QString userId = tl::test::runTask(user.signUp(email, password)).user.id;
        // The brace depth decides the JSON type: a list of pairs that begin with a string becomes
        // an object, and one more level around it an array. This gives Stop an array of one group,
        // whose hooks are an array of one command.
        const tl::Json hooks = {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", tl::toStd(lines.join('\n'))}}}}}}}};
        tl::test::runTask(user.from("profiles").update(tl::Json{{"user_settings", {{"hooks", hooks}}}}).eq("id", tl::toStd(userId)).execute());
    }
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "900x560", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password}));
    ASSERT_TRUE(x.waitReady(30000)) << output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000));
    ASSERT_EQ(ask("go /settings/hooks"), "OK");
    ASSERT_TRUE(spinUntil([&] { return ask("text hooksTotal") == QStringLiteral("TEXT 1 条已配置"); }, 10000))
        << ask("text hooksTotal").toStdString();
    click("hookEvent_Stop");
    // The row is as tall as its command: a tap on its first line.
    const QStringList row = geometry("hookRow_0_0").split(' ');
    ASSERT_EQ(row.size(), 4);
    // click() would aim at the row's centre. At 15 pixels a line, 80 lines are 1200 high, which
    // puts the centre at 600, below the window's edge; 10 below the top stays on the first line.
    xdotool({"mousemove", "--sync", QString::number(row[0].toInt() + 60), QString::number(row[1].toInt() + 10)});
    spin(200);
    xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] { return ask("visible hookDetailAsk") == "YES"; }, 8000)) << x.screenshot("hook-detail-debug.png").toStdString();

    // The dialog keeps 24 from the window's bottom edge with its button in view; the command scrolls.
    const QStringList window = geometry("routerView").split(' ');
    const QStringList button = geometry("hookDetailAsk").split(' ');
    const QStringList fields = geometry("hookDetailScroll").split(' ');
    ASSERT_EQ(window.size(), 4);
    ASSERT_EQ(button.size(), 4);
    ASSERT_EQ(fields.size(), 4);
    // With a window at y 0 and 560 high, the button's lower edge may be at 536 at most.
    EXPECT_LE(button[1].toInt() + button[3].toInt(), window[1].toInt() + window[3].toInt() - 24) << "the button is cut off";
    EXPECT_LT(fields[3].toInt(), 560) << "the fields keep to the room the window leaves";
    screenshot("hook-detail-long.png");
    moveTo("hookDetailScroll");
    // Button 5 is the wheel turned down in X, and it acts on what lies under the pointer, hence
    // the move onto the scrolling area first.
    for (int i = 0; i < 30; ++i) xdotool({"click", "5"});
    spin(400);
    screenshot("hook-detail-long-scrolled.png");

    click("hookDetailAsk");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 8000)) << path().toStdString();
    QString composer;
    // The last line of the command proves that the full text was handed over, not just the part in
    // view.
    EXPECT_TRUE(spinUntil([&] { return (composer = ask("composer")).contains(QStringLiteral("echo step-80")); }, 10000))
        << composer.toStdString();
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID

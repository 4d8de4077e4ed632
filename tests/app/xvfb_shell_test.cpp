// The shell on a virtual X display, driven with real input through xdotool: the layout switch
// at 600 pixels, the first coding-panel opening, keybindings, closing to the tray and quitting.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

namespace {

QString harnessExe() { return tl::test::shellHarnessExe(); }

/// A private X display for one test; skips the test when Xvfb or xdotool is missing.
struct XvfbFixture : ::testing::Test {
    tl::test::XvfbSession x;
    // This reference and the ones to app and output are bound to members of x, so x must stay
    // declared before them.
    QString &display = x.display;
    QTemporaryDir dir;
    // The session owns the application process. A test that assigns a new process here replaces
    // the one x holds, and the old QProcess is destroyed in that assignment.
    std::unique_ptr<QProcess> &app = x.app;
    QByteArray &output = x.output;
    // Helper processes that run beside the application, such as a tray. TearDown kills them, so a
    // test only has to move them in here.
    std::vector<std::unique_ptr<QProcess>> extras;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        // A fatal failure here keeps the test body from running, but GoogleTest still calls
        // TearDown, which therefore also runs when no application was launched.
        ASSERT_TRUE(x.start(90)) << "no free display for Xvfb";
    }
    void TearDown() override {
        // The X clients end before their server: first the application, then the helpers, and the
        // display last.
        x.stopApp();
        for (auto &p : extras) {
            p->kill();
            p->waitForFinished(-1);
        }
        x.stop();
    }
    QProcessEnvironment env() const { return x.env(); }
    // A failed assertion returns from this helper only. The test is marked as failed, but the
    // caller carries on with its next statement.
    void launch(const QString &exe, QStringList args) { ASSERT_TRUE(x.launch(exe, args)); }
    // Takes its arguments by value to append the data directory, a temporary one for each test, so
    // no stored layout carries over from another test. Returns once the harness has reported
    // ready, which the questions asked through ask and state rely on.
    void startHarness(QStringList args) {
        args << "--app-data" << dir.path();
        launch(harnessExe(), args);
        ASSERT_TRUE(x.waitReady()) << output.toStdString();
    }
    QString ask(const QString &command) { return x.ask(command); }
    QJsonObject state() { return x.state(); }
    QString xdotool(const QStringList &args) { return x.xdotool(args); }
    QString windowId() { return x.mainWindow(); }
    void focusAndKey(const QString &keys) {
        // The key goes to whichever window has the focus, so the main window is focused first and
        // the focus gets 100 ms to settle.
        x.focusMainWindow();
        spin(100);
        xdotool({"key", "--clearmodifiers", keys});
    }
    // Clicks the middle of a named object with the real pointer. The harness answers with left,
    // top, width and height: "100 200 80 30" gives 100 + 80 / 2 = 140 and 200 + 30 / 2 = 215. An
    // answer without exactly four parts fails here instead of clicking somewhere arbitrary. Inside
    // this method x is the coordinate and hides the session of the same name.
    void click(const QString &objectName) {
        const QStringList g = ask("geometry " + objectName).split(' ');
        ASSERT_EQ(g.size(), 4) << objectName.toStdString();
        const int x = g[0].toInt() + g[2].toInt() / 2, y = g[1].toInt() + g[3].toInt() / 2;
        xdotool({"mousemove", "--sync", QString::number(x), QString::number(y)});
        xdotool({"click", "1"});
    }
    void screenshot(const QString &name) { ASSERT_FALSE(x.screenshot(name).isEmpty()); }
};

}  // namespace

TEST_F(XvfbFixture, LayoutSwitchesAtSixHundredPixels) {
    startHarness({"--signed-in", "u1", "--size", "900x700"});
    const QString id = windowId();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(ask("sidebar open"), "OK");  // docked at 900, in the drawer (closed) below 600
    spin(400);
    screenshot("shell-main-900.png");
    // 599 is the widest narrow window and 600 the narrowest desktop one, so the two resizes check
    // both sides of the limit.
    xdotool({"windowsize", id, "599", "700"});
    // The resize arrives asynchronously, hence the polling. Width and layout are awaited
    // separately, so a failure tells a window that was not resized from a layout that did not
    // follow.
    EXPECT_TRUE(spinUntil([&] { return state().value("width").toInt() == 599; }, 10000));
    EXPECT_TRUE(spinUntil([&] { return state().value("layout").toString() == "narrow"; }, 10000));
    spin(400);  // the new layout settles before the grab
    screenshot("shell-narrow-599.png");
    xdotool({"windowsize", id, "600", "700"});
    EXPECT_TRUE(spinUntil([&] { return state().value("width").toInt() == 600; }, 10000));
    EXPECT_TRUE(spinUntil([&] { return state().value("layout").toString() == "desktop"; }, 10000));
    spin(400);  // the new layout settles before the grab
    screenshot("shell-desktop-600.png");
}

TEST_F(XvfbFixture, KeybindingsRunCommandsAndTheFirstPanelOpeningWritesTheLayout) {
    startHarness({"--signed-in", "u1", "--size", "900x700"});
    focusAndKey("ctrl+comma");
    EXPECT_TRUE(spinUntil([&] { return state().value("path").toString() == "/settings"; }, 5000)) << output.toStdString();
    focusAndKey("ctrl+n");
    // The step to /settings before this matters: only from another route does arriving at "/" show
    // that the key did something.
    EXPECT_TRUE(spinUntil([&] { return state().value("path").toString() == "/"; }, 5000));
    EXPECT_TRUE(output.contains("[menu] run app.newChat"));

    // The window's moves and resizes are remembered as the closed-panel frame; the panel's
    // opening then widens that frame to the panel's minimum and stores the open frame.
    const QString uiState = dir.path() + "/user_u1/ui_state.json";
    focusAndKey("ctrl+super+b");
    EXPECT_TRUE(spinUntil([&] { return state().value("codingPanelOpen").toBool(); }, 5000)) << output.toStdString();
    // The file is written some time after the panel opens. While it is missing or does not parse,
    // the JSON object is empty and panelOpen reads as false, so the polling simply goes on.
    ASSERT_TRUE(spinUntil([&] {
        QFile f(uiState);
        return f.open(QIODevice::ReadOnly) && QJsonDocument::fromJson(f.readAll()).object().value("panelOpen").toBool();
    }, 5000));
    QFile f(uiState);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(f.readAll()).object();
    EXPECT_TRUE(stored.value("hasStored").toBool());
    const QJsonObject open = stored.value("openFrame").toObject();
    EXPECT_GE(open.value("w").toDouble(), 800);
    EXPECT_LE(open.value("w").toDouble(), 1280);
    EXPECT_LE(open.value("h").toDouble(), 1024);
    // One snapshot serves both checks below, so that x and width belong to the same moment.
    const QJsonObject s = state();
    EXPECT_GE(s.value("width").toInt(), 800);
    // The right edge counts, not just the width: a window 900 wide may start at 380 at most.
    EXPECT_LE(s.value("x").toInt() + s.value("width").toInt(), 1280);
    spin(300);
    screenshot("shell-coding-panel.png");

    // Leaving the panel gives the window back the size it had, not a narrow strip.
    focusAndKey("ctrl+super+b");
    EXPECT_TRUE(spinUntil([&] { return !state().value("codingPanelOpen").toBool(); }, 5000)) << output.toStdString();
    // 900 is the width given to --size at the start, before the panel opened.
    EXPECT_TRUE(spinUntil([&] { return state().value("width").toInt() == 900; }, 5000)) << state().value("width").toInt();
    spin(300);
    screenshot("shell-coding-panel-closed.png");
}

TEST_F(XvfbFixture, CloseAsksOnceAndMinimisesToTheTrayRemembering) {
    const QString trayer = QStandardPaths::findExecutable("trayer");
    // The tray program is optional. Without it the test still runs and leaves out only the
    // trayVisible check.
    if (!trayer.isEmpty()) {
        auto tray = std::make_unique<QProcess>();
        tray->setProcessEnvironment(env());
        tray->start(trayer, {"--edge", "bottom", "--height", "24"});
        tray->waitForStarted();
        // Handed over before the first assertion of the body, so TearDown ends the tray even when
        // the test returns early.
        extras.push_back(std::move(tray));
        spin(500);
    }
    startHarness({"--signed-in", "u1", "--size", "900x700"});
    ASSERT_EQ(ask("close"), "OK");
    ASSERT_EQ(ask("close"), "OK");  // a second close while the first is handled
    EXPECT_TRUE(spinUntil([&] { return state().value("dialogOpen").toBool(); }, 5000));
    // The pause also gives a second dialog time to appear, which the count below would then show.
    spin(300);
    screenshot("shell-close-dialog.png");
    EXPECT_EQ(state().value("dialogShown").toInt(), 1);
    // The box is ticked before the choice, because the choice is what hides the window.
    click("rememberChoice");
    spin(200);
    click("closeMinimize");
    EXPECT_TRUE(spinUntil([&] { return !state().value("visible").toBool(); }, 5000)) << output.toStdString();
    EXPECT_EQ(state().value("closeBehavior").toString(), "minimizeToTray");
    if (!trayer.isEmpty()) {
        EXPECT_TRUE(state().value("trayVisible").toBool());
    }
    // Asks the X server itself, so the hidden window does not rest on the harness's own report
    // alone.
    EXPECT_TRUE(xdotool({"search", "--onlyvisible", "--name", "TolvaneEngine"}).isEmpty());
    QFile prefs(QDir::homePath() + "/.config/TolvaneHarness/preferences.json");
    const QString configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    bool stored = false;
    for (const QString &path : {configDir + "/TolvaneHarness/preferences.json", configDir + "/preferences.json"}) {
        QFile file(path);
        // The quotes are part of the search, so only the complete JSON string matches. A path that
        // does not exist fails to open and is passed over.
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("\"minimizeToTray\"")) stored = true;
    }
    QProcess find;
    find.start("grep", {"-rl", "minimizeToTray", QDir::homePath()});
    find.waitForFinished();
    EXPECT_TRUE(stored || !find.readAllStandardOutput().isEmpty());

    ASSERT_EQ(ask("show"), "OK");
    EXPECT_TRUE(spinUntil([&] { return state().value("visible").toBool(); }, 5000));
    ASSERT_EQ(ask("close"), "OK");  // remembered: hidden without a dialog
    EXPECT_TRUE(spinUntil([&] { return !state().value("visible").toBool(); }, 5000));
    // The count runs on from the first close, so a value still at 1 means that this close opened
    // no dialog.
    EXPECT_EQ(state().value("dialogShown").toInt(), 1);
}

TEST_F(XvfbFixture, QuitEndsWithinItsLimitWithAHangingSessionEndHook) {
    startHarness({"--signed-in", "u1", "--hanging-session-end"});
    QElapsedTimer clock;
    focusAndKey("ctrl+q");
    // Started after the key is sent, so neither the launch nor the focus pause counts towards the
    // limit.
    clock.start();
    // The wait is longer than the limit checked below: a quit after 5 seconds passes here and then
    // fails with its measured time, while one that never ends stops at 8.
    ASSERT_TRUE(spinUntil([&] { return app->state() == QProcess::NotRunning; }, 8000)) << output.toStdString();
    EXPECT_LT(clock.elapsed(), 4000);
    // Shows that the hooks did start, so the quick exit was not reached by leaving them out.
    EXPECT_TRUE(output.contains("[harness] session end hooks started"));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);  // a clean exit, not the watchdog's kill
    EXPECT_EQ(app->exitCode(), 0);
}

TEST_F(XvfbFixture, SignedOutStartLandsOnTheLoginRoute) {
    startHarness({});
    EXPECT_EQ(state().value("path").toString(), "/login");
    screenshot("shell-login.png");
    app->kill();
    app->waitForFinished(-1);
    // The wait below searches this buffer for the login route. Lines left from the harness could
    // satisfy it before the application had written anything.
    output.clear();

    // The application itself on its embedded defaults: nobody is signed in. A private home, so
    // that it neither meets nor touches an application of the machine's user.
    const QString exe = tl::test::binaryDir() + "/src/tolvane";
    if (!QFile::exists(exe)) TL_PEER_MISSING() << "the application is not built";
    QProcessEnvironment privateHome = env();
    privateHome.insert("HOME", dir.filePath("home"));
    // These variables take precedence over HOME, so leaving them set would lead the application
    // back to the directories they name.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) privateHome.remove(name);
    app = std::make_unique<QProcess>();
    app->setProcessEnvironment(privateHome);
    app->setProcessChannelMode(QProcess::MergedChannels);
    // Both output channels are merged, so this one handler collects everything the application
    // prints, which the route check reads.
    QObject::connect(app.get(), &QProcess::readyRead, [this] { output += app->readAll(); });
    app->start(exe, {});
    ASSERT_TRUE(app->waitForStarted());
    EXPECT_TRUE(spinUntil([&] { return output.contains("[router] location /login"); }, 60000)) << output.toStdString();
    EXPECT_FALSE(windowId().isEmpty());
}

}  // namespace TL_UNITY_ID

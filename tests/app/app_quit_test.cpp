/*
 * Drives DesktopShell through closing and quitting with the outside world replaced: a scripted
 * dialog answers the question, and counters stand in for exiting and killing the process. A close
 * event goes through the remembered CloseBehavior, or the dialog when that is ask, and ends in the
 * window put away, kept, or the quit callback called. Quitting is tested on its own through
 * quitApp, which runs a clean-up hook for a limited time, exits, and has a watchdog behind it. The
 * close choice, preferences and hook registries are process-wide, so tests reset the ones they
 * touch.
 */
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QSystemTrayIcon>
#include <QWindow>

#include <atomic>

#include <qcoro/qcorotimer.h>

#include "app/app_quit.h"
#include "app/guarded_launcher.h"
#include "bootstrap/startup_state.h"
#include "support/coro_test.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

// Answers like a user who takes a moment. An empty answer stands for cancelling.
struct ScriptedDialog : CloseDialogPresenter {
    int shown = 0;
    std::optional<CloseWindowChoice> answer;
    QCoro::Task<std::optional<CloseWindowChoice>> show() override {
        ++shown;
        // Keeps the dialog open across turns of the event loop, so that a second close request can
        // arrive while the first is still being handled.
        co_await QCoro::sleepFor(50ms);
        co_return answer;
    }
};

// Lends the shell plain pointers to the window and the dialog. TearDown therefore detaches the
// shell while both still exist.
struct CloseFixture : ::testing::Test {
    QWindow window;
    DesktopShell shell;
    ScriptedDialog dialog;
    int quits = 0;
    bool rootContext = true;
    // Shared with the killSelf callback, which may outlive the fixture when a 60 s watchdog is
    // still pending; its own reference keeps the counter valid. Atomic, so that a call from
    // another thread is counted correctly.
    std::shared_ptr<std::atomic<int>> kills = std::make_shared<std::atomic<int>>(0);
    int exits = 0;

    void SetUp() override {
        CloseBehaviorStore::resetForTesting();
        shell.installDesktopCloseBehavior(&window, [this] { ++quits; }, &dialog, [this] { return rootContext; });
        QuitPlatform platform;
        platform.exitApplication = [this] { ++exits; };
        // Counts instead of killing, so the test process survives the watchdog.
        platform.killSelf = [k = kills] { ++*k; };
        platform.watchdog = 60s;  // the tests end long before
        shell.setQuitPlatform(platform);
        window.show();
    }
    void TearDown() override {
        shell.disposeDesktopCloseBehavior();
        CloseBehaviorStore::resetForTesting();
    }
    void pressClose() {
        QCloseEvent event;
        // sendEvent delivers directly: the shell has seen the request when this returns, though
        // the dialog's answer comes later.
        QCoreApplication::sendEvent(&window, &event);
    }
    /// Hidden to the tray; without a notification area (as here) minimised, so that it can
    /// always be brought back.
    bool putAway() const {
        // Qt still reports a minimised window as visible, so the state flag is needed to tell it
        // from an open one.
        return QSystemTrayIcon::isSystemTrayAvailable() ? !window.isVisible()
                                                        : window.isVisible() && (window.windowStates() & Qt::WindowMinimized);
    }
};

}  // namespace

TEST_F(CloseFixture, AskShowsOneDialogAndRemembersTheChoice) {
    dialog.answer = CloseWindowChoice{CloseBehavior::minimizeToTray, true};
    pressClose();
    pressClose();  // while the first request is handled
    ASSERT_TRUE(spinUntil([&] { return !shell.handlingClose(); }));
    EXPECT_EQ(dialog.shown, 1);
    EXPECT_TRUE(putAway());
    EXPECT_EQ(CloseBehaviorStore::value(), CloseBehavior::minimizeToTray);
    // Reads the stored preferences again, so the next check covers what was saved and not just the
    // value in memory.
    Preferences::instance().reload();
    EXPECT_EQ(Preferences::instance().getString("windows_close_behavior"), "minimizeToTray");

    window.showNormal();
    pressClose();  // remembered: no dialog
    ASSERT_TRUE(spinUntil([&] { return putAway(); }));
    EXPECT_EQ(dialog.shown, 1);
    EXPECT_EQ(quits, 0);
}

TEST_F(CloseFixture, CancelKeepsTheWindowAndNoPageHidesIt) {
    dialog.answer.reset();
    pressClose();
    // Waiting for the end of handling alone could succeed before it has begun, so the dialog's
    // count is required as well.
    ASSERT_TRUE(spinUntil([&] { return dialog.shown == 1 && !shell.handlingClose(); }));
    EXPECT_TRUE(window.isVisible());
    // Cancelling stores nothing; the next close asks again.
    EXPECT_EQ(CloseBehaviorStore::value(), CloseBehavior::ask);

    rootContext = false;  // no page shown yet: the window is put away without a question
    pressClose();
    ASSERT_TRUE(spinUntil([&] { return putAway(); }));
    EXPECT_EQ(dialog.shown, 1);

    window.showNormal();
    shell.hideMainWindow();  // the menu's "关闭窗口" (Ctrl+W) puts it away the same way
    EXPECT_TRUE(putAway());

    window.showNormal();
    // With quit remembered, closing calls the quit callback given at installation, here a counter,
    // without asking.
    runTask(CloseBehaviorStore::update(CloseBehavior::quit));
    pressClose();
    ASSERT_TRUE(spinUntil([&] { return quits == 1; }));
    CloseBehaviorStore::resetForTesting();
}

TEST_F(CloseFixture, QuittingEndsWithinTheCleanupLimitAndOnlyOnce) {
    // The exit clean-up never finishes.
    shell.setExitCleanupHook([]() -> QCoro::Task<void> { co_await QCoro::sleepFor(60s); });
    QElapsedTimer clock;
    clock.start();
    // Started without waiting, because the checks below look at the state while the clean-up is
    // still running.
    launchGuarded(nullptr, shell.quitApp());
    launchGuarded(nullptr, shell.quitApp());  // a second request during the exit does nothing
    pressClose();                        // nor does the close button
    // The window and the tray icon go at once, before the clean-up has ended.
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(shell.trayVisible());
    ASSERT_TRUE(spinUntil([&] { return exits > 0; }, 4000));
    // The lower bound shows that the exit does wait for the clean-up, the upper one that it gives
    // up after about two seconds instead of the hook's 60.
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(dialog.shown, 0);
    // An exit within the limit must not set off the watchdog as well.
    EXPECT_EQ(*kills, 0);
}

TEST_F(CloseFixture, AHangingSessionEndHookDoesNotHoldTheExit) {
    QTemporaryDir dir;
    startup::setProjectRoot(dir.path());
    globalHookRegistry().resetForTesting();
    resetHooksConfigSnapshotsForTesting();
    resetOutsideLoopStateForTesting();
    const HookDispatcherPtr hooks = buildHookDispatcher([](const QString &) { return std::nullopt; });
    // Ties the dispatcher and the configuration below to the session "s1", the id the clean-up
    // ends.
    bindSessionHookDispatcher("s1", hooks);
    captureHooksConfigSnapshot("s1", hooksSettingsFromJson(Json::parse(
                                         R"({"SessionEnd":[{"hooks":[{"type":"command","command":"sleep 30"}]}]})")));
    // The clean-up ends the session without a limit of its own.
    shell.setExitCleanupHook([]() -> QCoro::Task<void> {
        auto input = std::make_shared<SessionEndInput>();
        input->sessionId = QStringLiteral("s1");
        input->reason = QStringLiteral("other");
        co_await dispatchOutsideLoop(input, QStringLiteral("other"));
    });
    QElapsedTimer clock;
    clock.start();
    launchGuarded(nullptr, shell.quitApp());
    ASSERT_TRUE(spinUntil([&] { return exits > 0; }, 4000));
    // The hook sleeps for 30 s, so an exit in under three shows that the limit on the clean-up
    // also cuts off a running hook command.
    EXPECT_LT(clock.elapsed(), 3000);
    globalHookRegistry().resetForTesting();
    resetHooksConfigSnapshotsForTesting();
    resetOutsideLoopStateForTesting();
    // The project root is process-wide and points into the temporary folder, which disappears with
    // this test.
    startup::setProjectRoot(std::nullopt);
}

TEST_F(CloseFixture, TheWatchdogEndsAProcessThatDoesNotExit) {
    QuitPlatform platform;
    platform.exitApplication = [] {};  // the platform exit does nothing
    platform.killSelf = [k = kills] { ++*k; };
    platform.watchdog = 300ms;
    // Replaces the platform from SetUp, whose 60 s watchdog would be far too slow to observe.
    shell.setQuitPlatform(platform);
    runTask(shell.quitApp());
    // quitApp itself completes although the exit did nothing; the kill follows later, and exactly
    // once.
    EXPECT_TRUE(spinUntil([&] { return *kills == 1; }, 2000));
}

}  // namespace TL_UNITY_ID

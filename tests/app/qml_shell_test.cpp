// The shell's window under the offscreen platform: routing, the settings gate, the layout
// switch, toasts, the network banner and the keybindings, through the real QML.
#include <gtest/gtest.h>

#include <algorithm>

#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QDir>
#include <QFile>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QVideoSink>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/main_page.h"
#include "app/menu/app_commands.h"
#include "app/network/network_status.h"
#include "app/router.h"
#include "app/shell_services.h"
#include "app/toast.h"
#include "qr_frames.h"
#include "support/coro_test.h"
#include "support/quick_item_search.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spinUntil;

namespace {

struct QmlFakeAuth : AuthSource {
    bool in = false;
    bool signedIn() const override { return in; }
    std::optional<QString> userId() const override { return in ? std::optional<QString>(QStringLiteral("u1")) : std::nullopt; }
    void set(bool v) {
        in = v;
        Q_EMIT authStateChanged();
    }
};

struct ShellFixture : ::testing::Test {
    QTemporaryDir root;
    QmlFakeAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<AppShell> shell;

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
    }
    void TearDown() override {
        shell.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    void start() {
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        ASSERT_TRUE(shell->load());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->window()));
    }
    QQuickItem *find(const char *name) const { return test::itemNamed(shell->window(), QString::fromLatin1(name)); }
    bool visible(const char *name) const {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
};

}  // namespace

TEST_F(ShellFixture, SignedOutStartLandsOnTheLoginPage) {
    start();
    EXPECT_EQ(shell->window()->title(), "TolvaneEngine");
    EXPECT_EQ(shell->router()->currentPath(), "/login");
    EXPECT_TRUE(spinUntil([&] { return visible("loginPage"); }));
    auth.set(true);
    EXPECT_TRUE(spinUntil([&] { return visible("mainPage"); }));
    EXPECT_FALSE(find("loginPage"));
}

// The same controls on every system: the platform's own style (Fusion here) is never picked.
TEST_F(ShellFixture, TheWindowsControlsAreTheBasicStyles) {
    start();
    EXPECT_EQ(QQuickStyle::name(), QStringLiteral("Basic"));
}

// Every font the window uses is in the font database before its first text is made: a font
// added later (the coding workspace's icon fonts, reached while the main page is made) makes
// every text of the window lay itself out again and every font load a second time.
TEST_F(ShellFixture, NoFontJoinsTheDatabaseOnceTheWindowExists) {
    auth.in = true;
    int addedUnderAWindow = 0;
    const QMetaObject::Connection watch = QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, [&] {
        const QWindowList windows = QGuiApplication::topLevelWindows();
        if (std::any_of(windows.begin(), windows.end(), [](QWindow *w) { return qobject_cast<QQuickWindow *>(w); })) ++addedUnderAWindow;
    });
    start();
    ASSERT_TRUE(spinUntil([&] { return visible("composer"); }));
    QObject::disconnect(watch);
    EXPECT_EQ(addedUnderAWindow, 0);
}

TEST_F(ShellFixture, TheGateHoldsTheMainPageUntilSettingsLoad) {
    auth.in = true;
    settings.setLoadState(UserSettingsSource::LoadState::loading);
    start();
    EXPECT_TRUE(spinUntil([&] { return visible("settingsLoading"); }));
    EXPECT_FALSE(visible("mainPage"));
    settings.setLoadState(UserSettingsSource::LoadState::error);
    EXPECT_TRUE(spinUntil([&] { return visible("settingsError"); }));
    QQuickItem *retry = find("settingsRetry");
    ASSERT_TRUE(retry);
    QMetaObject::invokeMethod(retry, "clicked");
    EXPECT_EQ(settings.loadRequests(), 1);
    EXPECT_TRUE(spinUntil([&] { return visible("mainPage"); }));
}

TEST_F(ShellFixture, LayoutSwitchesAtSixHundredAndTheScrimClosesTheSidebar) {
    auth.in = true;
    start();
    QQuickWindow *w = shell->window();
    ASSERT_TRUE(spinUntil([&] { return visible("mainPage"); }));
    w->resize(599, 700);
    EXPECT_TRUE(spinUntil([&] { return visible("narrowLayout") && !visible("desktopLayout"); }));
    w->resize(600, 700);
    EXPECT_TRUE(spinUntil([&] { return visible("desktopLayout") && !visible("narrowLayout"); }));

    w->resize(780, 700);
    shell->mainState()->setSidebarOpen(true);
    QQuickItem *scrim = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        scrim = find("scrim");
        return scrim && scrim->opacity() == 1.0;
    }, 2000));
    const QPointF point = scrim->mapToScene(QPointF(scrim->width() - 20, scrim->height() / 2));
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, point.toPoint());
    EXPECT_TRUE(spinUntil([&] { return !shell->mainState()->sidebarOpen(); }));
}

TEST_F(ShellFixture, KeybindingsRunTheirCommands) {
    auth.in = true;
    start();
    QQuickWindow *w = shell->window();
    ASSERT_TRUE(spinUntil([&] { return visible("mainPage"); }));
    EXPECT_GE(shell->context()->shortcuts().size(), 10);
    w->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(w));
    shell->mainState()->setChatSidebarTab(QStringLiteral("features"));
    QTest::keyClick(w, Qt::Key_N, Qt::ControlModifier);
    EXPECT_TRUE(spinUntil([&] { return shell->mainState()->currentConversation() == QString(); }));
    EXPECT_EQ(shell->mainState()->chatSidebarTab(), "ai");

    QTest::keyClick(w, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(spinUntil([&] { return shell->router()->currentPath() == "/settings"; }));
    shell->router()->go("/");

    QTest::keyClick(w, Qt::Key_B, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_TRUE(spinUntil([&] { return shell->layout()->codingPanelOpen(); }));
    EXPECT_TRUE(QFile::exists(FileToolsSandbox::uiStatePath("u1")));

    auth.set(false);  // signed out: the new-chat shortcut is inactive
    shell->mainState()->setCurrentConversation(QStringLiteral("c1"));
    QTest::keyClick(w, Qt::Key_N, Qt::ControlModifier);
    tl::test::spin(50);
    EXPECT_EQ(shell->mainState()->currentConversation(), "c1");
}

// A menu opened before the sign-in finished shows the shortcuts and enabled entries of the
// signed-in user as soon as they hold, while it stays open (the menus themselves are only
// replaced once every menu is closed).
TEST_F(ShellFixture, AnOpenMenuFollowsTheShortcutsOfASignInThatFinishesUnderIt) {
    start();
    QQuickItem *bar = find("appMenuBar");
    ASSERT_TRUE(bar);
    QObject *view = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (QObject *child : bar->findChildren<QObject *>())
            if (child->inherits("QQuickMenu") && child->property("title").toString() == QStringLiteral("视图")) view = child;
        return view != nullptr;
    }));
    ASSERT_TRUE(QMetaObject::invokeMethod(view, "open"));
    QQuickItem *shortcut = nullptr;
    // The menu's entries lie in its own content (a popup window of its own where the platform has them).
    auto entryLabel = [&] { return test::itemNamed(view->property("contentItem").value<QQuickItem *>(), QStringLiteral("menuShortcut_工作区")); };
    ASSERT_TRUE(spinUntil([&] { return view->property("opened").toBool() && (shortcut = entryLabel()); }));
    QQuickItem *entry = shortcut->parentItem()->parentItem();  // the menu item around its content
    EXPECT_EQ(shortcut->property("text").toString(), QString());  // signed out: none, and disabled
    EXPECT_FALSE(entry->isEnabled());

    auth.set(true);
    EXPECT_TRUE(spinUntil([&] { return !shortcut->property("text").toString().isEmpty(); }))
        << "the open menu kept the shortcut of the signed-out user";
    EXPECT_EQ(shortcut->property("text").toString(),
              QKeySequence(Qt::MetaModifier | Qt::ControlModifier | Qt::Key_B).toString(QKeySequence::PortableText));
    EXPECT_TRUE(entry->isEnabled());
    EXPECT_TRUE(view->property("opened").toBool());
    EXPECT_EQ(entryLabel(), shortcut);  // the same entry, not a menu made again
    QMetaObject::invokeMethod(view, "close");
}

TEST_F(ShellFixture, ToastsAndTheNetworkBannerAreDrawn) {
    auth.in = true;
    start();
    AppToast::success(QStringLiteral("已是最新版本"));
    QQuickItem *card = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        card = find("toastCard");
        return card != nullptr;
    }));
    auto *message = card->findChild<QQuickItem *>("toastMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->property("text").toString(), "已是最新版本");
    // Once slid in, the card lies below the top bar, whose title and buttons stay uncovered.
    QQuickItem *topBar = find("chatTopBar");
    ASSERT_TRUE(topBar);
    ASSERT_TRUE(spinUntil([&] { return card->property("shown").toReal() == 1.0; }, 2000));
    EXPECT_GE(card->mapToScene(QPointF(0, 0)).y(), topBar->mapToScene(QPointF(0, topBar->height())).y());
    // A card of its own width, centred, holding its message.
    const QRectF cardRect = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    const QRectF messageRect = message->mapRectToScene(QRectF(0, 0, message->width(), message->height()));
    EXPECT_GT(card->width(), 200);
    EXPECT_NEAR(cardRect.center().x(), card->window()->width() / 2.0, 1);
    EXPECT_TRUE(cardRect.contains(messageRect)) << "the message runs out of its card";
    AppToast::dismiss();
    EXPECT_TRUE(spinUntil([&] { return find("toastCard") == nullptr; }, 2000));

    EXPECT_FALSE(visible("networkBanner"));
    reportNetworkFailure();
    EXPECT_TRUE(spinUntil([&] { return visible("networkBanner"); }));
    EXPECT_EQ(find("networkBannerText")->property("text").toString(), "⚠  网络不稳，正在重连…");
    // It hangs below the top bar: the title and the bar's buttons stay uncovered.
    EXPECT_GE(find("networkBanner")->mapToScene(QPointF(0, 0)).y(), topBar->mapToScene(QPointF(0, topBar->height())).y());
    reportNetworkSuccess();
    EXPECT_TRUE(spinUntil([&] { return !visible("networkBanner"); }, 2000));
}

TEST_F(ShellFixture, EveryRouteShowsAPage) {
    auth.in = true;
    start();
    for (const char *loc : {"/settings/about", "/orchard/tasks", "/friends/chat/f1", "/nowhere", "/c/abc"}) {
        shell->router()->go(QString::fromLatin1(loc));
        const char *expected = QByteArray(loc) == "/nowhere" ? "errorPage"
                               : QByteArray(loc) == "/orchard/tasks" ? "dailyTasksPage"
                               : QByteArray(loc) == "/c/abc"         ? "mainPage"
                               : QByteArray(loc) == "/friends/chat/f1" ? "friendChatPage"
                                                                     : "aboutSettingsPage";
        EXPECT_TRUE(spinUntil([&] { return visible(expected); })) << loc;
    }
}

// What no page holds any more goes once a page change has settled: the script engine collects
// an object only scripts owned, without waiting for its own next collection.
TEST_F(ShellFixture, APageChangeCollectsWhatNoPageHoldsOnceItSettles) {
    auth.in = true;
    start();
    QPointer<QObject> unreferenced = new QObject;
    shell->engine().newQObject(unreferenced.data());  // owned by the scripts, and referenced by none
    shell->router()->go(QStringLiteral("/settings/about"));
    ASSERT_TRUE(spinUntil([&] { return visible("aboutSettingsPage"); }));
    EXPECT_TRUE(spinUntil([&] { return unreferenced.isNull(); }, 10000)) << "the settled page change left the object alive";
}

TEST_F(ShellFixture, TheScanPageSaysWhenThereIsNoCameraAndReadsItsPreviewsFrames) {
    if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
    auth.in = true;
    start();
    shell->router()->go(QStringLiteral("/qr-scan"));
    ASSERT_TRUE(spinUntil([&] { return visible("qrScanLoginPage"); }));
    ASSERT_TRUE(spinUntil([&] { return visible("cameraUnavailable"); }));
    EXPECT_EQ(find("cameraUnavailable")->property("text").toString(), "相机不可用，请检查相机权限后重试。");
    EXPECT_FALSE(visible("qrScanPreview"));
    // A frame with a code that reaches the preview is read: this shell has no backend to ask about
    // it, so the code is not recognised as a sign-in code.
    QQuickItem *preview = find("qrScanPreview");
    ASSERT_TRUE(preview);
    auto *sink = preview->property("videoSink").value<QVideoSink *>();
    ASSERT_TRUE(sink);
    QStringList toasts;
    QPointer<ToastOverlay> overlay = AppToast::captureOverlay();
    ASSERT_TRUE(overlay);
    QObject::connect(overlay, &ToastOverlay::toastShown, [&](int, const QString &message) { toasts << message; });
    const QVideoFrame frame = test::videoFrame(test::cameraScene(test::qrPicture(QStringLiteral("challenge-1")), 4, 1.0));
    ASSERT_TRUE(spinUntil([&] {
        sink->setVideoFrame(frame);
        return !toasts.isEmpty();
    }));
    EXPECT_EQ(toasts, QStringList{"未识别到有效的登录二维码。"});
}

TEST_F(ShellFixture, ASignedInStartRestoresTheStoredWindowFrame) {
    QDir().mkpath(root.path() + "/user_u1");
    QFile file(FileToolsSandbox::uiStatePath("u1"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"hasStored":true,"panelOpen":false,"closeFrame":{"x":10,"y":20,"w":640,"h":480}})");
    file.close();
    auth.in = true;
    start();
    EXPECT_TRUE(spinUntil([&] { return shell->window()->size() == QSize(640, 480); })) << shell->window()->width();
    EXPECT_EQ(shell->window()->minimumSize(), QSize(400, 300));
}

}  // namespace TL_UNITY_ID

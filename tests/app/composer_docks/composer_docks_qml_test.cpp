// The composer's docks in the real QML: the full-screen composer hands back the edited text on
// every way out, the model panel marks the current model or says there is none, an emoji pick
// goes into the input at the caret; and, on a virtual X display, screenshots of the docks.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_shell.h"
#include "app/engine_contexts.h"
#include "app/composer_docks/composer_docks_context.h"
#include "app/composer_docks/composer_docks_model.h"
#include "app/shell_services.h"
#include "support/coro_test.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "utils/file_tools_sandbox.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

// Registers the QML module's types. The declaration has to stay at global scope: inside the
// namespace below it would name a different function and fail to link.
extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

namespace {


// Hosts the real command bar in a window, backed by a full application shell on temporary data.
// Tests reach the QML side through object names, properties and invokable methods, so renaming any
// of these in QML breaks them at run time, not at compile time.
struct ComposerDocksUi : ::testing::Test {
    QTemporaryDir root;
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QObject> scene;

    void SetUp() override {
        // Comes before the shell is built, so whatever the shell stores goes to the temporary
        // folder and not to the user's own data.
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        // SetUp runs for each test but the type registration belongs to the whole process, hence
        // the static flag.
        static bool registered = false;
        if (!registered) {
            qml_register_types_Tolvane();
            registered = true;
        }
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The context must be on the engine before a component is created from it.
        provideEngineContext(engine.get(), shell->context());  // the theme
        // Every test starts with an empty model list; the check for the "no models" notice relies
        // on it.
        engineContextOrOwn<ComposerDocksContext>(engine.get())->showModels({}, {});
    }
    void TearDown() override {
        // Teardown goes from user to provider: the scene sits in the window, both use the engine,
        // and the engine holds the shell's context. The data folder override goes last, once
        // nothing can write any more.
        scene.reset();
        window.reset();
        engine.reset();
        shell.reset();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    /// A composer at the bottom of a window of the given size.
    QObject *composer(bool friendMode, int width = 720, int height = 760) {
        QQmlComponent component(engine.get());
        component.setData(QByteArray("import QtQuick\nimport Tolvane\nItem { anchors.fill: parent\n"
                                     "CommandBar { objectName: \"bar\"; x: 20; width: parent.width - 40; anchors.bottom: parent.bottom; "
                                     "anchors.bottomMargin: 16; friendMode: ") +
                              (friendMode ? "true" : "false") + " } }",
                          QUrl(QStringLiteral("qrc:/test/Scene.qml")));
        // A second call in the same test destroys the earlier scene, and the window after it, so
        // pointers taken from the first one must not be used again.
        scene.reset(component.create());
        // EXPECT is used because ASSERT needs a function returning void, and this one returns the
        // bar.
        EXPECT_TRUE(scene) << component.errorString().toStdString();
        window = std::make_unique<QQuickWindow>();
        window->resize(width, height);
        window->setColor(QColor(0xF8, 0xFA, 0xFC));
        // This sets only the visual parent, which gives the scene its size through anchors.fill.
        // Ownership stays with the scene pointer.
        qobject_cast<QQuickItem *>(scene.get())->setParentItem(window->contentItem());
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return find("bar");
    }
    /// By object name, through objects and the visual tree (list delegates have no object
    /// parent; popups live in the window's overlay).
    QObject *find(const char *name) const {
        const QString wanted = QString::fromUtf8(name);
        // The object tree is tried first; the walk through the visual tree runs only when that
        // finds nothing.
        if (QObject *o = window->contentItem()->findChild<QObject *>(wanted)) return o;
        std::function<QObject *(QQuickItem *)> walk = [&](QQuickItem *item) -> QObject * {
            if (item->objectName() == wanted) return item;
            // Each visual item is also searched through its own object children, which need not be
            // visual items. The result is null when the name is nowhere, and several tests poll
            // for that to change.
            if (QObject *o = item->findChild<QObject *>(wanted)) return o;
            for (QQuickItem *child : item->childItems())
                if (QObject *o = walk(child)) return o;
            return nullptr;
        };
        return walk(window->contentItem());
    }
    // Found by type as a child of the bar. It is handed out as a plain QObject because the tests
    // use it by property and method name.
    QObject *docks(QObject *bar) const { return bar->findChild<ComposerDocksModel *>(); }
    QObject *input() const { return find("composer"); }
    void setInput(const QString &text, int caret) {
        // The text goes first: the caret position is only valid within the text already there, and
        // replacing the text would move it.
        input()->setProperty("text", text);
        input()->setProperty("cursorPosition", caret);
    }
    bool saveShot(const QString &name) {
        const QString dir = qEnvironmentVariable("TL_COMPOSER_DOCKS_SCREENSHOTS");
        // Without a target folder this counts as success, so the same tests pass in an ordinary
        // run that takes no pictures.
        if (dir.isEmpty()) return true;
        // Gives the interface time to settle before the window is grabbed.
        spin(400);
        return window->grabWindow().save(dir + "/" + name);
    }
};

}  // namespace

TEST_F(ComposerDocksUi, FullScreenComposerHandsBackTheEditedTextOnEveryWayOut) {
    QObject *bar = composer(false);
    EXPECT_EQ(find("fullScreenComposer"), nullptr) << "the full-screen composer was made before it first opened";
    EXPECT_FALSE(find("expandButton")->property("visible").toBool());
    setInput(QStringLiteral("第一行\n第二行\n第三行"), 2);
    EXPECT_TRUE(spinUntil([&] { return find("expandButton")->property("visible").toBool(); }, 5000));
    // A panel is opened on purpose, so that the check below can show that going full screen closes
    // it.
    QMetaObject::invokeMethod(docks(bar), "toggleModelPanel");
    QMetaObject::invokeMethod(bar, "openFullScreenComposer");
    QObject *page = nullptr;
    // The page does not exist until it is first opened, so each round looks it up again and then
    // waits for it to report itself open.
    ASSERT_TRUE(spinUntil([&] { return (page = find("fullScreenComposer")) && page->property("opened").toBool(); }, 5000));
    EXPECT_FALSE(docks(bar)->property("modelPanelOpen").toBool());
    QObject *editor = find("fullScreenEditor");
    EXPECT_EQ(editor->property("text").toString(), QStringLiteral("第一行\n第二行\n第三行"));
    ASSERT_TRUE(saveShot("composer-full-screen.png"));
    editor->setProperty("text", QStringLiteral("改过的文字"));
    // The first way out is the Escape key, sent to the window as a user would; the second, further
    // down, calls the page's own leave method.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !page->property("opened").toBool(); }, 5000));
    EXPECT_EQ(input()->property("text").toString(), QStringLiteral("改过的文字"));
    // The edited text has five characters, so 5 means the caret is at its end.
    EXPECT_EQ(input()->property("cursorPosition").toInt(), 5);

    // Cleared in the page: an empty composer.
    QMetaObject::invokeMethod(bar, "openFullScreenComposer");
    // The page is kept after closing, which is why the pointers to it and its editor still serve
    // for the second opening.
    ASSERT_TRUE(spinUntil([&] { return page->property("opened").toBool(); }, 5000));
    editor->setProperty("text", QString());
    QMetaObject::invokeMethod(page, "leave");
    EXPECT_TRUE(spinUntil([&] { return !page->property("opened").toBool(); }, 5000));
    EXPECT_EQ(input()->property("text").toString(), QString());

    // Voice mode keeps it shut.
    QObject *friendBar = composer(true);
    QMetaObject::invokeMethod(docks(friendBar), "toggleVoiceMode");
    QMetaObject::invokeMethod(friendBar, "openFullScreenComposer");
    // Nothing is supposed to happen, so a fixed pause stands in for a condition.
    spin(200);
    const QObject *shut = find("fullScreenComposer");
    // Both outcomes are fine: the page was never made, or it was made and stayed closed.
    EXPECT_TRUE(!shut || !shut->property("opened").toBool());
}

TEST_F(ComposerDocksUi, ModelPanelMarksTheCurrentModelOrSaysThereIsNone) {
    QObject *bar = composer(false);
    ASSERT_TRUE(docks(bar));
    QMetaObject::invokeMethod(docks(bar), "toggleModelPanel");
    EXPECT_TRUE(spinUntil([&] { return docks(bar)->property("modelPanelOpen").toBool(); }, 5000));
    EXPECT_EQ(bar->property("dockPanel").toString(), "model-panel");
    EXPECT_TRUE(find("modelPanelEmpty")->property("visible").toBool());
    // The models arrive while the panel is already open, so this also checks that the panel
    // follows changes and does not only read the list on opening.
    engineContextOrOwn<ComposerDocksContext>(engine.get())->showModels(
        {QVariantMap{{"id", "builtin:a"}, {"name", "通用模型"}, {"builtIn", true}, {"ratio", "1.00x"}},
         QVariantMap{{"id", "custom:b"}, {"name", "我的模型 · 长上下文"}, {"builtIn", false}, {"ratio", "2.00x"}},
         QVariantMap{{"id", "custom:c"}, {"name", "本地小模型"}, {"builtIn", false}, {"ratio", "0.40x"}}},
        "custom:b");
    EXPECT_TRUE(spinUntil([&] { return !find("modelPanelEmpty")->property("visible").toBool(); }, 5000));
    QObject *row1 = nullptr;
    // Rows are numbered from 0 in list order, so "custom:b", the second entry, is modelRow_1. The
    // delegates appear some time after the list changes, hence the polling.
    ASSERT_TRUE(spinUntil([&] { return (row1 = find("modelRow_1")) != nullptr; }, 5000));
    EXPECT_TRUE(row1->property("current").toBool());
    EXPECT_FALSE(find("modelRow_0")->property("current").toBool());
    ASSERT_TRUE(saveShot("composer-model-dock.png"));
}

TEST_F(ComposerDocksUi, TheModelPanelFitsItsRowsAndEscapeClosesItBackToTheInput) {
    QObject *bar = composer(false);
    engineContextOrOwn<ComposerDocksContext>(engine.get())->showModels(
        {QVariantMap{{"id", "custom:b"}, {"name", "我的模型"}, {"builtIn", false}, {"ratio", "1.00x"}}}, "custom:b");
    QMetaObject::invokeMethod(docks(bar), "toggleModelPanel");
    ASSERT_TRUE(spinUntil([&] { return find("modelRow_0") != nullptr; }, 5000));
    auto *dock = qobject_cast<QQuickItem *>(find("commandBarDock"));
    ASSERT_TRUE(dock);
    // One row of 40 under the divider, not the whole dock height of at least 220.
    EXPECT_TRUE(spinUntil([&] { return dock->height() > 40 && dock->height() < 100; }, 5000)) << dock->height();

    // The panel has taken the focus from the input: the key reaches the window, which must be
    // the active one (on a display it is not until asked).
    window->requestActivate();
    // A hard stop, because a key sent to an inactive window would make the checks after it fail
    // for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !docks(bar)->property("modelPanelOpen").toBool(); }, 5000));
    EXPECT_EQ(bar->property("dockPanel").toString(), "no-panel");
    // Closing the panel is not enough: the user must be able to go on typing without a click.
    EXPECT_TRUE(spinUntil([&] { return input()->property("activeFocus").toBool(); }, 5000)) << "the input did not get its focus back";
}

TEST_F(ComposerDocksUi, EmojiGoesInAtTheCaretAndThePanelsShow) {
    QObject *bar = composer(true);
    QObject *d = docks(bar);
    // Caret 2 lies between the two words, so an emoji added at the end or the start would be
    // noticed.
    setInput(QStringLiteral("你好世界"), 2);
    QMetaObject::invokeMethod(d, "toggleEmojiPanel");
    EXPECT_TRUE(spinUntil([&] { return bar->property("dockPanel").toString() == "emoji-panel"; }, 5000));
    QMetaObject::invokeMethod(d, "pickEmoji", Q_ARG(QString, QStringLiteral("😎")));
    EXPECT_TRUE(spinUntil([&] { return input()->property("text").toString() == QStringLiteral("你好😎世界"); }, 5000))
        << input()->property("text").toString().toStdString();
    // A pick also goes to the front of the recent row.
    EXPECT_EQ(d->property("recentTopSeven").toStringList().first(), QStringLiteral("😎"));
    ASSERT_TRUE(saveShot("composer-emoji-dock.png"));
    QMetaObject::invokeMethod(d, "setEmojiTab", Q_ARG(int, 1));
    EXPECT_TRUE(spinUntil([&] { return find("stickerAddTile") && find("stickerAddTile")->property("visible").toBool(); }, 5000));
    ASSERT_TRUE(saveShot("composer-sticker-favourites.png"));
    QMetaObject::invokeMethod(d, "toggleVoiceMode");
    spin(200);
    ASSERT_TRUE(saveShot("composer-voice-mode.png"));

    // This replaces the scene, so the bar and docks pointers from the friend chat part are no
    // longer valid from here on.
    QObject *agentBar = composer(false);
    QMetaObject::invokeMethod(docks(agentBar), "togglePlusPanel");
    EXPECT_TRUE(spinUntil([&] { return agentBar->property("dockPanel").toString() == "plus-panel"; }, 5000));
    EXPECT_TRUE(spinUntil([&] { return find("plusAction_0") != nullptr; }, 5000));
    ASSERT_TRUE(saveShot("composer-plus-dock.png"));
}

// Runs this same test program again as a child process on the virtual display, limited to the
// fixture's tests, and then looks for the pictures they saved. The filter "ComposerDocksUi.*" does
// not match this test's own suite, so the child does not start another child.
TEST(ComposerDocksXvfb, Screenshots) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) TL_PEER_MISSING() << "Xvfb is not installed";
    tl::test::XvfbSession x;
    ASSERT_TRUE(x.start(540)) << "no free display for Xvfb";
    // Screenshots go to the build folder; with TL_UPDATE_SCREENSHOTS=1 also to docs/screenshots.
    const QString dir = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QStringList names{"composer-full-screen.png", "composer-model-dock.png", "composer-emoji-dock.png",
                            "composer-sticker-favourites.png", "composer-voice-mode.png", "composer-plus-dock.png"};
    // Old pictures are removed first, so a file found afterwards must come from this run.
    for (const QString &n : names) QFile::remove(dir + "/" + n);
    QProcess self;
    QProcessEnvironment env = x.env();
    env.insert("TL_COMPOSER_DOCKS_SCREENSHOTS", dir);
    self.setProcessEnvironment(env);
    // Both output streams end up in one log, which is printed if the child fails.
    self.setProcessChannelMode(QProcess::MergedChannels);
    self.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ComposerDocksUi.*"});
    ASSERT_TRUE(self.waitForStarted());
    // Allows the child up to 90 seconds.
    spinUntil([&] { return self.state() == QProcess::NotRunning; }, 90000);
    const QByteArray log = self.readAll();
    x.stop();
    EXPECT_EQ(self.exitCode(), 0) << log.toStdString();
    for (const QString &n : names) {
        ASSERT_TRUE(QFile::exists(dir + "/" + n)) << n.toStdString();
        // The variable only has to be set; its value is not looked at.
        if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
            const QString docs = tl::test::sourceDir() + QStringLiteral("/docs/screenshots/") + n;
            // QFile::copy does not overwrite an existing file, so the old picture has to go first
            // or it would silently stay.
            QFile::remove(docs);
            QFile::copy(dir + "/" + n, docs);
        }
    }
}

}  // namespace TL_UNITY_ID

// The coding panel in the real window (offscreen): its frame, the open-in-editor hand-off while
// it is closed and open, and the chat and settings places that open files in it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/coding/coding_workspace.h"
#include "app/chat/chat_views.h"
#include "app/chat/tool_card_views.h"
#include "app/menu/app_commands.h"
#include "app/menu/app_menu_host.h"
#include "app/shell_services.h"
#include "services/coding_workspace/editor_open_notifier.h"
#include "services/coding_workspace/open_tabs.h"
#include "support/coro_test.h"
#include "support/quick_item_search.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "support/signed_in_auth.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

namespace {


struct CodingPanelFixture : ::testing::Test {
    QTemporaryDir root;
    QTemporaryDir project;
    test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    ChatViews chatViews{nullptr};
    CodingWorkspace workspace{nullptr};
    std::unique_ptr<AppShell> shell;
    UserSettingsPtr document = std::make_shared<const UserSettings>();

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
        workspace.pendingReveal().clear();
        for (const char *name : {"main.ts", "logo.png", "notes.md"}) {
            QFile f(project.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("line 1\nline 2\n");
        }
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        wireCodingWorkspace(&workspace, *shell, nullptr, &chatViews);
        shell->providePageContexts({&chatViews, &workspace});
        workspace.setSettingsReader([this] { return document; });
        ASSERT_TRUE(shell->load());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->window()));
        shell->window()->resize(1400, 800);
        ASSERT_TRUE(spinUntil([&] { return visible("mainPage"); }));
    }
    void TearDown() override {
        shell.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    QQuickItem *find(const char *name) const { return tl::test::itemNamed(shell->window(), QString::fromLatin1(name)); }
    bool visible(const char *name) const {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
    QString file(const char *name) const { return project.filePath(name); }
    QStringList tabPaths() const {
        QStringList out;
        for (const TabItem &t : workspace.openTabs().state().tabs) out << (t.isFileBearing() ? t.filePath : t.url);
        return out;
    }
    OpenInEditorEvent fileEvent(const QString &path) const {
        OpenInEditorEvent e;
        e.filePath = path;
        return e;
    }
};

}  // namespace

TEST_F(CodingPanelFixture, AnEventPostedWhileClosedIsDeliveredOnceWhenThePanelOpens) {
    EXPECT_FALSE(find("codingPanelBody"));
    workspace.editorOpen().notify(fileEvent(file("main.ts")));
    workspace.editorOpen().notify(fileEvent(file("notes.md")));
    spin(100);
    EXPECT_TRUE(tabPaths().isEmpty());
    AppLayoutManager::openCodingPanel(*shell->layout());
    ASSERT_TRUE(spinUntil([&] { return visible("codingPanelBody"); }));
    ASSERT_TRUE(spinUntil([&] { return !tabPaths().isEmpty(); }));
    spin(200);
    EXPECT_EQ(tabPaths(), QStringList({file("notes.md")})) << "only the latest pending event, once";
    // Closing disposes the body: a later event waits for the next panel.
    AppLayoutManager::closeCodingPanel(*shell->layout());
    ASSERT_TRUE(spinUntil([&] { return !find("codingPanelBody"); }));
    workspace.editorOpen().notify(fileEvent(file("main.ts")));
    spin(100);
    EXPECT_EQ(tabPaths().size(), 1);
    AppLayoutManager::openCodingPanel(*shell->layout());
    // It replaces the preview tab of the first event.
    EXPECT_TRUE(spinUntil([&] { return tabPaths() == QStringList({file("main.ts")}); }));
}

TEST_F(CodingPanelFixture, TheFrameShowsTheEmptyStateUntilATabOpens) {
    workspace.openFileInEditor(file("missing.ts"));  // opens the panel, opens nothing
    ASSERT_TRUE(spinUntil([&] { return visible("codingPanelBody"); }));
    spin(100);
    EXPECT_TRUE(tabPaths().isEmpty());
    EXPECT_TRUE(visible("editorEmptyState"));
    QQuickItem *host = find("fileEditorHostSlot");
    ASSERT_TRUE(host) << "the file editor host is there, hidden";
    EXPECT_FALSE(host->isVisible());
    EXPECT_FALSE(find("nonFileTabs")->property("active").toBool());

    workspace.openFileInEditor(file("main.ts"), 2, 3);
    ASSERT_TRUE(spinUntil([&] { return !visible("editorEmptyState"); }));
    EXPECT_TRUE(host->isVisible());
    EXPECT_FALSE(find("nonFileTabs")->property("active").toBool()) << "only file tabs: no stack";
    ASSERT_TRUE(workspace.pendingReveal().state());
    EXPECT_EQ(workspace.pendingReveal().state()->line, 2);
    EXPECT_EQ(workspace.pendingReveal().state()->column, 3);

    // A line on an image opens the image without a reveal; the file host hides behind it.
    workspace.pendingReveal().clear();
    workspace.openFileInEditor(file("logo.png"), 4);
    EXPECT_FALSE(workspace.pendingReveal().state());
    EXPECT_EQ(workspace.openTabs().state().activeTab()->kind, TabKind::image);
    EXPECT_TRUE(spinUntil([&] { return !host->isVisible(); }));
    EXPECT_TRUE(find("nonFileTabs")->property("active").toBool());

    // Line 0 reveals nothing.
    workspace.openFileInEditor(file("notes.md"), 0);
    EXPECT_FALSE(workspace.pendingReveal().state());

    // Hiding the explorer makes its box 0 wide and keeps its slot alive.
    QQuickItem *explorer = find("explorerColumn");
    ASSERT_TRUE(explorer);
    EXPECT_GT(explorer->width(), 0);
    AppLayoutManager::setExplorerHidden(*shell->layout(), true);
    EXPECT_TRUE(spinUntil([&] { return explorer->width() == 0; }));
    EXPECT_TRUE(find("explorerSlot"));
}

TEST_F(CodingPanelFixture, EventsFollowTheUsersEditorSettings) {
    document = std::make_shared<const UserSettings>(UserSettings::fromJson(Json::parse(
        R"({"ui": {"editor_enable_preview": false}, "editor_associations": {"*.md": "workbench.editor.markdownPreview"}})")));
    workspace.settingsUpdated();
    workspace.openFileInEditor(file("notes.md"));
    workspace.openFileInEditor(file("main.ts"));
    ASSERT_TRUE(spinUntil([&] { return tabPaths().size() == 2; }));
    const OpenTabsState &s = workspace.openTabs().state();
    EXPECT_EQ(s.tabs[0].kind, TabKind::markdown);
    EXPECT_FALSE(s.previewTabId) << "previews off: every open is pinned";
}

TEST_F(CodingPanelFixture, TheMcpConfigurationFileOpensAndIsMadeWhenMissing) {
    AppLayoutManager::openCodingPanel(*shell->layout());  // the settings page opens the panel first
    ASSERT_TRUE(spinUntil([&] { return visible("codingPanelBody"); }));
    const QString config = project.filePath("user_u1/mcp.json");
    workspace.openMcpConfigInEditor(config);
    ASSERT_TRUE(spinUntil([&] { return tabPaths() == QStringList({config}); }));
    QFile made(config);
    ASSERT_TRUE(made.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(made.readAll().toStdString()), Json::parse(R"({"mcpServers": {}})"));
    // An existing file is opened as it is.
    made.close();
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.write(R"({"mcpServers": {"a": {"command": "x"}}})");
    made.close();
    workspace.openMcpConfigInEditor(config);
    ASSERT_TRUE(made.open(QIODevice::ReadOnly));
    EXPECT_TRUE(made.readAll().contains("\"a\""));
}

TEST_F(CodingPanelFixture, ChatCardsLinksAndPagesOpenInTheWorkspace) {
    // A tool card's file chip opens a preview; the permission card's file opens pinned.
    ToolCardViews cards{&workspace};
    cards.openFile(file("main.ts"));
    ASSERT_TRUE(spinUntil([&] { return tabPaths().size() == 1; }));
    EXPECT_TRUE(workspace.openTabs().state().previewTabId);
    cards.openFile(file("main.ts"), true);
    EXPECT_FALSE(workspace.openTabs().state().previewTabId);
    // A file link in assistant text carries its position.
    workspace.pendingReveal().clear();
    chatViews.openFileRequested(file("notes.md"), 7, -1);
    ASSERT_TRUE(workspace.pendingReveal().state());
    EXPECT_EQ(workspace.pendingReveal().state()->line, 7);
    EXPECT_FALSE(workspace.pendingReveal().state()->column);
    // A web page twice is one pinned web tab.
    chatViews.openUrlRequested("https://example.org/a");
    cards.openUrlInEditor("https://example.org/a");
    EXPECT_EQ(tabPaths(), QStringList({file("main.ts"), file("notes.md"), "https://example.org/a"}));
    EXPECT_EQ(workspace.openTabs().state().activeTab()->kind, TabKind::web);
}

TEST_F(CodingPanelFixture, TabStripPinsMarksAndAsksBeforeDroppingUnsavedText) {
    workspace.openFileInEditor(file("main.ts"), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(spinUntil([&] { return tabPaths().size() == 1; }));
    workspace.openFileInEditor(file("notes.md"));  // the preview tab
    ASSERT_TRUE(spinUntil([&] { return tabPaths().size() == 2; }));
    const QString mainId = workspace.openTabs().state().tabs[0].id;
    const QString notesId = workspace.openTabs().state().tabs[1].id;
    // Every change of the tabs rebuilds the tab items: look them up afresh each time.
    const auto tabPart = [&](const QString &id, const char *part) -> QQuickItem * {
        spin(30);
        QQuickItem *tab = find(("tab:" + id).toUtf8());
        return tab ? tl::test::itemNamed(tab, QString::fromLatin1(part)) : nullptr;
    };
    const auto italic = [&] {
        QQuickItem *label = tabPart(notesId, "tabLabel");
        return label && label->property("font").value<QFont>().italic();
    };
    ASSERT_TRUE(spinUntil([&] { return tabPart(notesId, "tabLabel") != nullptr; }));
    EXPECT_TRUE(italic());
    const auto click = [&](QQuickItem *item, QPointF at) {
        ASSERT_TRUE(item);
        QTest::mouseClick(shell->window(), Qt::LeftButton, {}, item->mapToScene(at).toPoint());
    };

    // Clicks 300 ms or more apart only select; two within 300 ms pin the preview tab upright.
    click(tabPart(notesId, "tabLabel"), {5, 5});
    spin(400);
    click(tabPart(notesId, "tabLabel"), {5, 5});
    EXPECT_TRUE(workspace.openTabs().state().previewTabId);
    spin(400);
    QQuickItem *label = tabPart(notesId, "tabLabel");
    click(label, {5, 5});
    click(label, {5, 5});
    EXPECT_TRUE(spinUntil([&] { return !workspace.openTabs().state().previewTabId; }));
    EXPECT_TRUE(spinUntil([&] { return !italic(); }));

    // The dirty dot, and closing that tab asks first.
    workspace.openTabs().markDirty(mainId, true);
    EXPECT_TRUE(spinUntil([&] {
        QQuickItem *dot = tabPart(mainId, "tabDirtyDot");
        return dot && dot->isVisible();
    }));
    QObject *dialog = find("ccTabBar")->findChild<QObject *>("discardTabsDialog");
    ASSERT_TRUE(dialog);
    const auto answer = [&](bool discard) {
        click(tabPart(mainId, "tabClose"), {8, 8});
        ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_EQ(tabPaths().size(), 2) << "nothing closes before the answer";
        QMetaObject::invokeMethod(dialog, "answer", Q_ARG(QVariant, discard));
        ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
    };
    answer(false);
    spin(50);
    EXPECT_EQ(tabPaths(), (QStringList{file("main.ts"), file("notes.md")})) << "Cancel keeps the tab";
    answer(true);
    EXPECT_TRUE(spinUntil([&] { return tabPaths() == QStringList{file("notes.md")}; }));

    // A clean tab closes at once.
    click(tabPart(notesId, "tabClose"), {8, 8});
    EXPECT_TRUE(spinUntil([&] { return tabPaths().isEmpty(); }));
}

// A path longer than the strip: each file opened shows its own name at the strip's end, also
// when the editor-type switch appears beside the strip with it and narrows it.
TEST_F(CodingPanelFixture, ALongPathsStripShowsTheFilesNameWhateverTheSwitchBesideItTakes) {
    const QString deep = project.filePath(QString(90, 'a') + "/" + QString(60, 'b'));
    ASSERT_TRUE(QDir().mkpath(deep));
    for (const char *name : {"plain.txt", "notes.md"}) {
        QFile f(deep + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("text\n");
    }
    const auto nameShown = [&](const char *segmentName) {
        QQuickItem *area = find("breadcrumbSegments");
        QQuickItem *segment = find(segmentName);
        if (!area || !segment || !segment->isVisible()) return false;
        const QRectF box = segment->mapRectToItem(area, QRectF(0, 0, segment->width(), segment->height()));
        // Whole, or, where the strip is narrower than the name, its end at the strip's end.
        return box.right() <= area->width() + 0.5 && (box.left() >= 0 || box.right() >= area->width() - 0.5);
    };
    for (const char *name : {"plain.txt", "notes.md", "plain.txt"}) {
        SCOPED_TRACE(name);
        workspace.openFileInEditor(deep + "/" + name, std::nullopt, std::nullopt, true);
        const QByteArray segmentName = QByteArray("segment:") + name;
        EXPECT_TRUE(spinUntil([&] { return nameShown(segmentName.constData()); }));
        spin(100);  // and it stays shown once the switch has settled
        EXPECT_TRUE(nameShown(segmentName.constData()));
    }
}

TEST_F(CodingPanelFixture, BreadcrumbsShowThePathTheSwitchAndOpenThePickerOnRequest) {
    workspace.openFileInEditor(file("notes.md"), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(spinUntil([&] { return visible("ccBreadcrumbsControl"); }));
    // Outside every project root: all directories below the file-system root, then the file.
    EXPECT_TRUE(visible("segment:notes.md"));
    EXPECT_TRUE(visible("switch:Preview"));
    EXPECT_TRUE(visible("switch:Markdown"));

    // The menu command's request reaches the bar: the last segment's picker opens.
    shell->menuHost()->runCommand("app.focusAndSelectBreadcrumbs", {});
    QQuickItem *picker = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (picker = find("breadcrumbPicker")) != nullptr; }));
    EXPECT_TRUE(spinUntil([&] { return find("pickerRow:main.ts") && find("pickerRow:logo.png"); }));
    // The picker has the keys: the file is highlighted among its siblings; Up then Enter opens
    // the one before it.
    QTest::keyClick(shell->window(), Qt::Key_Up);
    QTest::keyClick(shell->window(), Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return !find("breadcrumbPicker"); }));
    EXPECT_TRUE(spinUntil([&] { return workspace.openTabs().state().activeTab()->filePath == file("main.ts"); }));

    // The switch reopens the Markdown file as its preview.
    workspace.openFileInEditor(file("notes.md"), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(spinUntil([&] { return workspace.openTabs().state().activeTab()->filePath == file("notes.md"); }));
    spin(100);  // items of the switch's earlier lists are gone
    QQuickItem *preview = find("switch:Preview");
    ASSERT_TRUE(preview);
    QTest::mouseClick(shell->window(), Qt::LeftButton, {}, preview->mapToScene(QPointF(5, 5)).toPoint());
    EXPECT_TRUE(spinUntil([&] { return workspace.openTabs().state().activeTab()->kind == TabKind::markdown; }));
}

}  // namespace TL_UNITY_ID

// The explorer tree model on real temporary projects: what it lists, what it remembers, how it
// follows outside changes and the explorer's own operations, and the dividers' clamps.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include "app/app_layout_manager.h"
#include "app/coding/coding_dividers.h"
#include "app/coding/coding_shortcuts.h"
#include "app/coding/coding_workspace.h"
#include "app/coding/explorer_tree_model.h"
#include "app/engine_contexts.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/explorer_file_ops.h"
#include "services/coding_workspace/file_watcher_service.h"
#include "services/coding_workspace/open_tabs.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

extern void qml_register_types_Tolvane();

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

struct ExplorerTreeFixture : ::testing::Test {
    QTemporaryDir appData, project;
    QStringList toasts;
    QList<QVariantMap> questions;
    std::function<QVariant(const QVariantMap &)> answerWith = [](const QVariantMap &) { return QVariant(); };
    bool confirmDrags = true;
    QStringList addedDirs;
    // The coding workspace's watch, as the panel's explorer has it.
    FileWatcherService watcher;
    FileWatcherChangesNotifier fileChanges{watcher};
    // The workspace's open tabs, which follow what the explorer opens, moves and deletes.
    OpenTabsNotifier tabs;
    // The workspace's history of the explorer's operations.
    ExplorerUndoManager undo;
    // The workspace's hooks to the rest of the application.
    std::shared_ptr<const ExplorerHooks> explorerHooks;

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        ExplorerHooks hooks;
        hooks.toast = [this](QString m) { toasts << m; };
        hooks.settings = [this] {
            UserSettings s;
            s.confirmDragAndDrop = confirmDrags;
            return std::make_shared<const UserSettings>(s);
        };
        hooks.turnOffDragConfirmation = [this] { confirmDrags = false; };
        hooks.addWorkingDirectory = [this](QString, QString dir) -> QCoro::Task<void> {
            addedDirs << dir;
            co_return;
        };
        explorerHooks = std::make_shared<const ExplorerHooks>(std::move(hooks));
    }
    void TearDown() override {
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    QString path(const QString &rel = {}) const { return rel.isEmpty() ? project.path() : project.filePath(rel); }
    void add(const QStringList &rels) {
        for (const QString &rel : rels) {
            if (rel.endsWith('/'))
                QDir().mkpath(path(rel));
            else
                test::writeFile(path(rel), "x");
        }
    }
    std::unique_ptr<ExplorerTreeModel> open(const QStringList &additional = {}) {
        auto m = std::make_unique<ExplorerTreeModel>();
        m->setFileChanges(&fileChanges);
        m->setOpenTabs(&tabs);
        m->setUndoManager(&undo);
        m->setHooks(explorerHooks);
        QObject::connect(m.get(), &ExplorerTreeModel::questionAsked, m.get(), [this, m = m.get()](const QVariantMap &q) {
            questions << q;
            m->answer(answerWith(q));
        });
        m->setUserId("u1");
        m->setProjectId("p1");
        m->setAdditionalRoots(additional);
        m->setRootPath(path());
        EXPECT_TRUE(settle(*m));
        return m;
    }
    static bool settle(ExplorerTreeModel &m) {
        return spinUntil([&] { return !m.loading() && m.busyCount() == 0; });
    }
    /// Visible rows as indented names; "~" for the spinner line, "(empty)" for an empty folder.
    static QStringList rows(const ExplorerTreeModel &m) {
        QStringList out;
        for (int i = 0; i < m.rowCount(); ++i) {
            const QModelIndex ix = m.index(i);
            const QString kind = m.data(ix, ExplorerTreeModel::RowKindRole).toString();
            const int depth = m.data(ix, ExplorerTreeModel::DepthRole).toInt() + (kind == "entry" ? 0 : 1);
            const QString label = kind == "entry" ? m.data(ix, ExplorerTreeModel::NameRole).toString()
                                  : kind == "empty" ? QStringLiteral("(empty)") : QStringLiteral("~");
            out << QString(depth * 2, ' ') + label;
        }
        return out;
    }
    static QString changeOf(const ExplorerTreeModel &m, const QString &name) {
        for (int i = 0; i < m.rowCount(); ++i)
            if (m.data(m.index(i), ExplorerTreeModel::NameRole).toString() == name)
                return m.data(m.index(i), ExplorerTreeModel::ChangeRole).toString();
        return "<no row>";
    }
    void expand(ExplorerTreeModel &m, const QString &rel) {
        m.toggleExpand(path(rel));
        ASSERT_TRUE(settle(m));
    }
};

}  // namespace

TEST_F(ExplorerTreeFixture, ListsFoldersFirstWithoutHiddenEntries) {
    add({"b/", "A/", "a.txt", "B.txt", ".git/", "node_modules/", ".env", "README.md", "A/inner.txt", "b/.hidden"});
    QTemporaryDir extra;
    test::writeFile(extra.filePath("x.txt"), "x");
    auto m = open({extra.path(), project.path() + "/deleted-dir"});
    QAbstractItemModelTester tester(m.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QString root = QFileInfo(path()).fileName(), extraName = QFileInfo(extra.path()).fileName();
    // Roots start closed; a working directory that is gone is left out.
    EXPECT_EQ(rows(*m), QStringList({root, extraName}));
    expand(*m, "");
    expand(*m, "A");
    expand(*m, "b");
    EXPECT_EQ(rows(*m), QStringList({root, "  A", "    inner.txt", "  b", "    (empty)", "  B.txt", "  README.md", "  a.txt", extraName}));
    EXPECT_TRUE(m->data(m->index(0), ExplorerTreeModel::ProjectRootRole).toBool());
    EXPECT_TRUE(m->data(m->index(8), ExplorerTreeModel::WorkingDirRootRole).toBool());
    // Collapse All closes everything, also after the next start.
    m->collapseAll();
    EXPECT_EQ(rows(*m), QStringList({root, extraName}));
}

TEST_F(ExplorerTreeFixture, OpenFoldersAreRememberedPerProjectRoot) {
    add({"lib/src/main.c", "docs/"});
    const QString root = QFileInfo(path()).fileName();
    {
        auto m = open();
        expand(*m, "");
        expand(*m, "lib");
        expand(*m, "lib/src");
    }
    auto again = open();
    EXPECT_EQ(rows(*again), QStringList({root, "  docs", "  lib", "    src", "      main.c"}));
    again->collapseAll();
    ASSERT_TRUE(settle(*again));
    again.reset();
    EXPECT_EQ(rows(*open()), QStringList({root}));
}

TEST_F(ExplorerTreeFixture, OutsideChangesShowDotsAndReloadOpenFolders) {
    add({"open/a.txt", "closed/b.txt"});
    auto m = open();
    expand(*m, "");
    expand(*m, "open");
    const QString root = QFileInfo(path()).fileName();
    QDir().mkpath(path("open/new"));
    test::writeFile(path("open/a.txt"), "changed");
    test::writeFile(path("closed/c.txt"), "c");
    ASSERT_TRUE(spinUntil([&] { return rows(*m).contains("    new"); }, 8000));
    EXPECT_EQ(changeOf(*m, "new"), "added");
    EXPECT_EQ(changeOf(*m, "a.txt"), "modified");
    // the closed folder is not rescanned
    EXPECT_EQ(rows(*m), QStringList({root, "  closed", "  open", "    new", "    a.txt"}));
}

// The panel's explorer is made by QML: it watches the folder through the coding workspace its
// engine was handed, and gives the watch up when it goes.
TEST_F(ExplorerTreeFixture, AnExplorerMadeByQmlWatchesThroughItsWindowsWorkspace) {
    static bool registered = false;
    if (!registered) {
        qml_register_types_Tolvane();
        registered = true;
    }
    add({"a.txt"});
    CodingWorkspace workspace{nullptr};
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    provideEngineContext(&engine, &workspace);
    QQmlComponent component(&engine);
    component.setData("import Tolvane\nExplorerTreeModel { userId: \"u1\"; projectId: \"p1\" }",
                      QUrl(QStringLiteral("qrc:/test/ExplorerOfTheWorkspace.qml")));
    std::unique_ptr<QObject> object(component.create());
    auto *m = qobject_cast<ExplorerTreeModel *>(object.get());
    ASSERT_TRUE(m) << component.errorString().toStdString();
    m->setRootPath(path());
    ASSERT_TRUE(settle(*m));
    const FileWatcherService &watch = workspace.fileChanges().service();
    EXPECT_EQ(watch.watchedRoot(), path());
    EXPECT_FALSE(watcher.watchedRoot()) << "another explorer's watch is left alone";

    expand(*m, "");
    QDir().mkpath(path("new"));
    EXPECT_TRUE(spinUntil([&] { return changeOf(*m, "new") == "added"; }, 8000)) << rows(*m).join("|").toStdString();
    object.reset();
    EXPECT_FALSE(watch.watchedRoot());
}

TEST_F(ExplorerTreeFixture, DeleteGoesToTheTrashAndUndoBringsItBack) {
    add({"one/a.txt", "two/a.txt"});
    auto m = open();
    tabs.openTab(EditorResolver::resolveFile(path("two/a.txt"), {}), true);
    m->deleteItem(path("one/a.txt"));
    ASSERT_TRUE(settle(*m));
    m->deleteItem(path("two/a.txt"));
    ASSERT_TRUE(settle(*m));
    EXPECT_TRUE(QFile::exists(path(".tl_trash/a.txt")));
    EXPECT_TRUE(QFile::exists(path(".tl_trash/a copy.txt")));
    EXPECT_TRUE(tabs.state().tabs.isEmpty());
    EXPECT_TRUE(questions.isEmpty());  // entries inside the project are deleted without a question
    runTask(undo.undo());
    EXPECT_TRUE(QFile::exists(path("two/a.txt")));
    EXPECT_FALSE(QFile::exists(path("one/a.txt")));
    ASSERT_TRUE(settle(*m));
}

TEST_F(ExplorerTreeFixture, RenameCarriesTheTabAndUndoRenamesItBack) {
    add({"notes.txt", "taken.txt"});
    auto m = open();
    const TabItem tab = EditorResolver::resolveFile(path("notes.txt"), {});
    tabs.openTab(tab, true);
    m->renameEntry(path("notes.txt"), "ideas.txt");
    ASSERT_TRUE(settle(*m));
    EXPECT_EQ(tabs.state().tabs.at(0).filePath, path("ideas.txt"));
    // A name another entry has fails and replaces nothing.
    m->renameEntry(path("ideas.txt"), "taken.txt");
    ASSERT_TRUE(settle(*m));
    EXPECT_EQ(toasts, QStringList({"Rename failed: Destination already exists: " + path("taken.txt")}));
    runTask(undo.undo());
    ASSERT_TRUE(settle(*m));
    EXPECT_TRUE(QFile::exists(path("notes.txt")));
    EXPECT_EQ(tabs.state().tabs.at(0).filePath, path("notes.txt"));
}

TEST_F(ExplorerTreeFixture, NewItemsOnAnExistingNameRecordNothing) {
    add({"keep.txt"});
    auto m = open();
    m->createEntry("a/b", true);
    ASSERT_TRUE(settle(*m));
    EXPECT_TRUE(QFileInfo(path("a/b")).isDir());
    runTask(undo.undo());
    EXPECT_FALSE(QFileInfo::exists(path("a/b")));
    EXPECT_TRUE(QFileInfo(path("a")).isDir());
    // Had New File recorded an entry, the redo of the folder would be gone and an undo would
    // delete the file that was there.
    ASSERT_TRUE(undo.canRedo());
    m->createEntry("keep.txt", false);
    EXPECT_TRUE(undo.canRedo());
    EXPECT_TRUE(QFile::exists(path("keep.txt")));
    ASSERT_TRUE(settle(*m));
}

TEST_F(ExplorerTreeFixture, InTreeDropRulesMovesAndCopies) {
    add({"src/sub/", "src/notes.txt", "dest/", "dest/report.txt", "dest/report copy.txt", "report.txt", "x/A.TXT", "a.txt"});
    auto m = open();
    // refused: onto itself, into its own subfolder, a move into its own folder
    EXPECT_FALSE(m->canDropOn(path("src"), path("src"), true));
    EXPECT_FALSE(m->canDropOn(path("src"), path("src/sub"), true));
    EXPECT_FALSE(m->canDropOn(path("src/notes.txt"), path("src"), false));
    EXPECT_TRUE(m->canDropOn(path("src/notes.txt"), path("src"), true));
    // a copy takes the next free copy name and asks nothing
    m->treeDrop(path("report.txt"), path("dest"), true);
    ASSERT_TRUE(settle(*m));
    EXPECT_TRUE(QFile::exists(path("dest/report copy 2.txt")));
    EXPECT_TRUE(questions.isEmpty());
    // a move asks; "Do not ask me again" turns the question off
    answerWith = [](const QVariantMap &) { return QVariantMap{{"confirmed", true}, {"checked", true}}; };
    m->treeDrop(path("src/notes.txt"), path("dest"), false);
    ASSERT_TRUE(settle(*m));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0]["message"], QString("Are you sure you want to move \"notes.txt\" into \"dest\"?"));
    EXPECT_FALSE(confirmDrags);
    EXPECT_TRUE(QFile::exists(path("dest/notes.txt")));
    m->treeDrop(path("dest/notes.txt"), path("src"), false);
    ASSERT_TRUE(settle(*m));
    EXPECT_EQ(questions.size(), 1);
    // a conflict (letters in any case) asks to replace; undo brings the moved file back only
    m->treeDrop(path("a.txt"), path("x"), false);
    ASSERT_TRUE(settle(*m));
    EXPECT_EQ(questions.last()["confirmLabel"], QString("Replace"));
    EXPECT_EQ(QDir(path("x")).entryList(QDir::Files), QStringList({"a.txt"}));
    runTask(undo.undo());
    EXPECT_TRUE(QFile::exists(path("a.txt")));
    EXPECT_EQ(QDir(path("x")).entryList(QDir::Files), QStringList());
    ASSERT_TRUE(settle(*m));
}

TEST_F(ExplorerTreeFixture, DesktopDropImportsWithTheConflictDialog) {
    QTemporaryDir desktop;
    QStringList dropped;
    for (int i = 1; i <= 9; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i);
        dropped << test::writeFile(desktop.filePath(name), "new");
        if (i <= 7) add({"in/" + name});
    }
    QFile::link(desktop.filePath("gone"), desktop.filePath("broken"));
    dropped << desktop.filePath("broken");
    add({"in/"});
    auto m = open();
    answerWith = [](const QVariantMap &) { return QVariant("skip"); };
    m->externalDrop(path("in/f1.txt"), dropped);  // a file row: its folder
    ASSERT_TRUE(settle(*m));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions[0]["text"], QString("7 item(s) already exist:\nf1.txt, f2.txt, f3.txt, f4.txt, f5.txt\n(+2 more)\n\n"
                                            "Replace the existing files?"));
    EXPECT_EQ(toasts, QStringList({"Skipped: f1.txt, f2.txt, f3.txt, f4.txt, f5.txt, f6.txt, f7.txt", "Could not access: broken"}));
    EXPECT_EQ(QDir(path("in")).entryList(QDir::Files).size(), 9);
    // Undo deletes the copies of this import.
    runTask(undo.undo());
    EXPECT_EQ(QDir(path("in")).entryList(QDir::Files).size(), 7);
    ASSERT_TRUE(settle(*m));

    // Folders alone become working directories; covered ones are reported.
    toasts.clear();
    QDir().mkpath(desktop.filePath("X/inner"));
    m->externalDrop({}, {path(), desktop.filePath("X"), desktop.filePath("X/inner")});
    ASSERT_TRUE(settle(*m));
    EXPECT_EQ(addedDirs, QStringList({desktop.filePath("X")}));
    EXPECT_EQ(toasts, QStringList({"Already in project: " + QFileInfo(path()).fileName() + ", inner"}));

    // A folder dropped with a file into a folder inside itself is refused, the file copied.
    toasts.clear();
    add({"pkg/lib/", "readme.md"});
    QTemporaryDir other;
    const QString file = test::writeFile(other.filePath("z.txt"), "z");
    m->externalDrop(path("pkg/lib"), {file, path("pkg")});
    ASSERT_TRUE(settle(*m));
    EXPECT_TRUE(QFile::exists(path("pkg/lib/z.txt")));
    EXPECT_FALSE(QFileInfo::exists(path("pkg/lib/pkg")));
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_TRUE(toasts[0].startsWith("Skipped: pkg (Cannot copy a folder into itself")) << toasts[0].toStdString();
}

TEST(ExplorerPaths, CoveredTest) {
    const QStringList set = {"/p/root", "/work/extra/"};
    EXPECT_TRUE(ExplorerTreeModel::isPathCovered("/p/root/", set));
    EXPECT_TRUE(ExplorerTreeModel::isPathCovered("/p/root/src", set));
    EXPECT_TRUE(ExplorerTreeModel::isPathCovered("/p", set));
    EXPECT_TRUE(ExplorerTreeModel::isPathCovered("\\work\\extra", set));
    EXPECT_FALSE(ExplorerTreeModel::isPathCovered("/p/rootx", set));
    EXPECT_FALSE(ExplorerTreeModel::isPathCovered("/P/root", set));
}

TEST(CodingDividers, ClampsAndCrossedBounds) {
    // panel divider: window 1300, explorer 300 shown (E = 304)
    const struct { double dx; double width; bool hidden; std::optional<double> editor; } panel[] = {
        {-2000, 1300, false, 246},      // far left: the editor keeps its minimum
        {2000, 1300, false, 1300 - 304 - 304},  // far right: the chat keeps 300 and the divider 4
        {100, 1300, false, 600},
        {100, 1300, true, 600},          // with the explorer hidden the panel is the editor
        {0, 700, false, std::nullopt},   // too narrow for the minimums: the widths stay
        {0, 0, false, std::nullopt},
    };
    for (const auto &c : panel) {
        SCOPED_TRACE(c.dx);
        EXPECT_EQ(CodingDividers::panelDragEditorWidth(c.hidden ? 500 : 804, 400, 400 + c.dx, c.width, c.hidden, 300), c.editor);
    }
    using Widths = std::optional<std::pair<double, double>>;
    EXPECT_EQ(CodingDividers::explorerDragWidths(300, 500, 50, 100), Widths({350, 450}));
    EXPECT_EQ(CodingDividers::explorerDragWidths(300, 500, 50, -1000), Widths({246, 554}));
    EXPECT_EQ(CodingDividers::explorerDragWidths(300, 500, 50, 5000), Widths({554, 246}));
    EXPECT_EQ(CodingDividers::explorerDragWidths(200, 200, 0, 10), std::nullopt);
}

TEST(CodingShortcuts, SuperZOutsideTextFields) {
    LayoutState layout;
    ExplorerUndoManager undo;
    CodingShortcuts shortcuts(&layout, &undo);
    QTemporaryDir dir;
    test::writeFile(dir.filePath("a.txt"), "x");
    const QString moved = moveEntry(dir.filePath("a.txt"), dir.path(), "b.txt");
    undo.push(ExplorerOps::rename(dir.filePath("a.txt"), moved));
    // the panel closed: not taken
    EXPECT_FALSE(shortcuts.handleKey(nullptr, Qt::Key_Z, Qt::MetaModifier, false));
    layout.setCodingPanelOpen(true);
    EXPECT_FALSE(shortcuts.handleKey(nullptr, Qt::Key_Z, Qt::ControlModifier, false));
    EXPECT_FALSE(shortcuts.handleKey(nullptr, Qt::Key_Z, Qt::MetaModifier, true));  // key repeat
    EXPECT_TRUE(shortcuts.handleKey(nullptr, Qt::Key_Z, Qt::MetaModifier, false));
    // The undo runs on a worker: a loaded machine takes longer than the default wait.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(dir.filePath("a.txt")); }, 20000));
    EXPECT_TRUE(shortcuts.handleKey(nullptr, Qt::Key_Z, Qt::MetaModifier | Qt::ShiftModifier, false));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(dir.filePath("b.txt")); }, 20000));
    // nothing left to redo: still taken, nothing shown
    EXPECT_TRUE(shortcuts.handleKey(nullptr, Qt::Key_Z, Qt::MetaModifier | Qt::ShiftModifier, false));
}

}  // namespace TL_UNITY_ID

// The explorer on a virtual X display with real mouse and keys: the tree of the sandbox
// project, a change dot after an outside write, delete into .tl_trash and Super+Z back, the
// explorer divider's clamp, files dragged in from another desktop program, and projects
// created, linked and removed from the switcher.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

namespace {

struct ExplorerXvfb : ::testing::Test {
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QTemporaryDir desktop;  // outside the app-data folder, as a user's own folders are
    QString sandbox;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        ASSERT_TRUE(x.start(141)) << "no free display for Xvfb";
        sandbox = dir.filePath("sandbox");
        for (const char *rel : {"src/main.c", "README.md", "notes.txt", ".git/config", "node_modules/x.js"}) {
            const QString path = sandbox + "/" + rel;
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("text\n");
        }
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                             {"--signed-in", "u1", "--size", "1300x850", "--app-data", dir.path()}));
        ASSERT_TRUE(x.waitReady()) << x.output.toStdString();
    }
    void TearDown() override {
        x.stopApp();
        x.stop();
    }
    QString window() {
        QString id;
        spinUntil([&] {
            id = x.xdotool({"search", "--name", "TolvaneEngine"}).section('\n', 0, 0);
            return !id.isEmpty();
        }, 10000);
        return id;
    }
    void key(const QString &chord) {
        x.xdotool({"windowfocus", "--sync", window()});
        spin(100);
        x.xdotool({"key", "--clearmodifiers", chord});
    }
    /// The centre of a shown item, or (-1, -1).
    QPoint centre(const QString &name) {
        const QStringList g = x.ask("geometry " + name).split(' ');
        if (g.size() != 4) return {-1, -1};
        return {g[0].toInt() + g[2].toInt() / 2, g[1].toInt() + g[3].toInt() / 2};
    }
    int width(const QString &name) { return x.ask("geometry " + name).section(' ', 2, 2).toInt(); }
    void click(const QString &name, int button = 1) {
        const QPoint p = centre(name);
        x.xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())});
        spin(80);
        x.xdotool({"click", QString::number(button)});
    }
    bool shown(const QString &name) { return x.ask("visible " + name) == "YES"; }
    static void write(const QString &path, const QByteArray &text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    static QByteArray read(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    /// Drags from the point `from` to the centre of the named item with the real pointer.
    void dragTo(QPoint from, const QString &target) { x.drag(from, centre(target)); }
};

}  // namespace

TEST_F(ExplorerXvfb, TreeChangesDeleteUndoAndDivider) {
    const QString rootRow = "explorerRow:" + sandbox;
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return shown(rootRow); }, 30000)) << x.output.toStdString();
    click(rootRow);
    ASSERT_TRUE(spinUntil([&] { return shown(rootRow + "/README.md"); }, 20000)) << x.output.right(3000).toStdString();
    EXPECT_FALSE(shown(rootRow + "/node_modules"));
    EXPECT_FALSE(shown(rootRow + "/.git"));

    // an outside write shows up with its dot
    QFile added(sandbox + "/added.txt");
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    added.close();
    ASSERT_TRUE(spinUntil([&] { return shown(rootRow + "/added.txt"); }, 5000));
    spin(300);
    EXPECT_FALSE(x.screenshot("explorer.png").isEmpty());

    // delete from the context menu into the trash, then Super+Z brings it back
    click(rootRow + "/notes.txt", 3);
    ASSERT_TRUE(spinUntil([&] { return shown("menu:delete"); }, 3000));
    click("menu:delete");
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(sandbox + "/.tl_trash/notes.txt"); }, 5000));
    EXPECT_FALSE(QFile::exists(sandbox + "/notes.txt"));
    click("explorerToolbar");  // focus on the tree, not on a text field
    key("super+z");
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(sandbox + "/notes.txt"); }, 5000));
    EXPECT_FALSE(QFile::exists(sandbox + "/.tl_trash/notes.txt"));


    // the explorer divider stops at the explorer's minimum
    const QPoint d = centre("explorerDivider");
    x.xdotool({"mousemove", "--sync", QString::number(d.x()), QString::number(d.y())});
    x.xdotool({"mousedown", "1"});
    for (int step = 1; step <= 5; ++step) {
        x.xdotool({"mousemove", "--sync", QString::number(d.x() - step * 100), QString::number(d.y())});
        spin(50);
    }
    x.xdotool({"mouseup", "1"});
    ASSERT_TRUE(spinUntil([&] { return width("explorerSlot") == 246; }, 3000)) << width("explorerSlot");
}

TEST_F(ExplorerXvfb, DesktopDropImportsWithTheConflictDialog) {
    // Nine files from the desktop, seven of which the project root already holds.
    QStringList dropped;
    for (int i = 1; i <= 9; ++i) {
        const QString name = QStringLiteral("file%1.txt").arg(i);
        write(desktop.filePath("desk/" + name), "new\n");
        dropped << desktop.filePath("desk/" + name);
        if (i <= 7) write(sandbox + "/" + name, "old\n");
    }
    const QString rootRow = "explorerRow:" + sandbox;
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return shown(rootRow); })) << x.output.toStdString();

    QProcess source;
    source.setProcessEnvironment(x.env());
    source.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray said;
    QObject::connect(&source, &QProcess::readyRead, [&] { said += source.readAll(); });
    source.start(tl::test::dragSourceExe(), QStringList{"--at", "1420,100"} + dropped);
    ASSERT_TRUE(spinUntil([&] { return said.contains(">> SHOWN"); }, 10000)) << said.toStdString();
    dragTo({1480, 160}, rootRow);

    ASSERT_TRUE(spinUntil([&] { return shown("importSkip"); }, 8000)) << said.toStdString() << x.output.right(3000).toStdString();
    EXPECT_TRUE(spinUntil([&] { return said.contains(">> DROPPED"); }, 5000));
    const QString text = x.ask("text importConflictText");
    EXPECT_TRUE(text.startsWith("TEXT 7 item(s) already exist:")) << text.toStdString();
    EXPECT_TRUE(text.contains("(+2 more)")) << text.toStdString();
    spin(300);
    EXPECT_FALSE(x.screenshot("import-conflict.png").isEmpty());

    // "Skip" copies only the two new files and leaves the seven as they were.
    click("importSkip");
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(sandbox + "/file9.txt"); }, 5000));
    EXPECT_EQ(read(sandbox + "/file8.txt"), "new\n");
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(read(sandbox + QStringLiteral("/file%1.txt").arg(i)), "old\n") << i;
    source.waitForFinished(3000);

    // On the editor area the files open as pinned tabs in drop order; the folder opens nothing.
    QProcess second;
    second.setProcessEnvironment(x.env());
    second.setProcessChannelMode(QProcess::MergedChannels);
    said.clear();
    QObject::connect(&second, &QProcess::readyRead, [&] { said += second.readAll(); });
    second.start(tl::test::dragSourceExe(),
                 QStringList{"--at", "1420,100", desktop.filePath("desk/file2.txt"), desktop.filePath("desk"), desktop.filePath("desk/file1.txt")});
    ASSERT_TRUE(spinUntil([&] { return said.contains(">> SHOWN"); }, 10000)) << said.toStdString();
    dragTo({1480, 160}, "editorEmptyState");
    ASSERT_TRUE(spinUntil([&] { return x.ask("tabs").count("\"path\"") == 2; }, 5000)) << x.ask("tabs").toStdString();
    const QString tabs = x.ask("tabs");
    EXPECT_LT(tabs.indexOf("desk/file2.txt"), tabs.indexOf("desk/file1.txt")) << tabs.toStdString();
    EXPECT_FALSE(tabs.contains("\"preview\":true")) << tabs.toStdString();
    second.waitForFinished(3000);
}

TEST_F(ExplorerXvfb, ProjectsAreCreatedLinkedAndRemovedToTheTrash) {
    ASSERT_TRUE(x.keyUntil("ctrl+super+b", [&] { return shown("projectHeader"); })) << x.output.toStdString();
    const auto openAddMenu = [&](const QString &entry) {
        click("projectHeader");
        EXPECT_TRUE(spinUntil([&] { return shown("projectAddButton"); }, 3000));
        click("projectAddButton");
        EXPECT_TRUE(spinUntil([&] { return shown(entry); }, 3000));
        click(entry);
    };

    // Create: a name and a picked folder make a project there and switch to it.
    const QString alpha = desktop.filePath("alpha");
    QDir().mkpath(alpha);
    EXPECT_EQ(x.ask("pickfolder " + alpha), "OK");
    openAddMenu("addMenu:create");
    ASSERT_TRUE(spinUntil([&] { return shown("createProjectName"); }, 3000));
    spin(300);
    x.xdotool({"type", "--delay", "40", "Alpha"});
    click("createProjectPick");
    click("createProjectConfirm");
    ASSERT_TRUE(spinUntil([&] { return x.ask("text projectName") == "TEXT Alpha"; }, 5000)) << x.ask("text projectName").toStdString();
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(alpha + "/.tl_project_id"); }, 3000));
    const QString alphaId = QString::fromUtf8(read(alpha + "/.tl_project_id")).section('"', 3, 3);
    EXPECT_TRUE(alphaId.startsWith("alpha-")) << alphaId.toStdString();
    EXPECT_TRUE(spinUntil([&] { return shown("explorerRow:" + alpha); }, 5000));

    // Link: a folder whose marker names a project becomes that project, named after the folder.
    const QString linked = desktop.filePath("beta");
    write(linked + "/.tl_project_id", R"({"project_id": "beta-1"})");
    EXPECT_EQ(x.ask("pickfolder " + linked), "OK");
    openAddMenu("addMenu:existing");
    ASSERT_TRUE(spinUntil([&] { return x.ask("text projectName") == "TEXT beta"; }, 5000)) << x.ask("text projectName").toStdString();
    EXPECT_TRUE(spinUntil([&] { return shown("explorerRow:" + linked); }, 5000));

    // Both are listed in the dropdown, the linked one active.
    click("projectHeader");
    ASSERT_TRUE(spinUntil([&] { return shown("projectRow:" + alphaId) && shown("projectRow:beta-1"); }, 3000));

    // Remove into the trash: the folder goes to the user's trash and the list drops the row.
    click("projectRow:" + alphaId, 3);
    ASSERT_TRUE(spinUntil([&] { return shown("projectMenu:remove_trash"); }, 3000));
    click("projectMenu:remove_trash");
    ASSERT_TRUE(spinUntil([&] { return !QFile::exists(alpha); }, 5000));
    EXPECT_TRUE(QFile::exists(QDir::homePath() + "/.local/share/Trash/files/alpha/.tl_project_id"));
    EXPECT_TRUE(spinUntil([&] { return !shown("projectRow:" + alphaId); }, 3000));
    EXPECT_TRUE(QFile::exists(linked + "/.tl_project_id"));  // the other project stays
}

}  // namespace TL_UNITY_ID

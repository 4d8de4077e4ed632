// The explorer on a virtual X display with real mouse and keys: the tree of the sandbox
// project, a change dot after an outside write, delete into .tl_trash and Super+Z back, and
// the explorer divider's clamp.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"

using tl::test::spin;
using tl::test::spinUntil;

namespace {

struct ExplorerXvfb : ::testing::Test {
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QString sandbox;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString() << "; the display tests are skipped";
        ASSERT_TRUE(x.start(141)) << "no free display for Xvfb";
        sandbox = dir.filePath("sandbox");
        for (const char *rel : {"src/main.c", "README.md", "notes.txt", ".git/config", "node_modules/x.js"}) {
            const QString path = sandbox + "/" + rel;
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("text\n");
        }
        ASSERT_TRUE(x.launch(QStringLiteral(TL_SHELL_HARNESS_EXE),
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
};

}  // namespace

TEST_F(ExplorerXvfb, TreeChangesDeleteUndoAndDivider) {
    key("ctrl+super+b");
    const QString rootRow = "explorerRow:" + sandbox;
    ASSERT_TRUE(spinUntil([&] { return shown(rootRow); }, 8000)) << x.output.toStdString();
    click(rootRow);
    ASSERT_TRUE(spinUntil([&] { return shown(rootRow + "/README.md"); }, 5000)) << x.output.right(3000).toStdString();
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

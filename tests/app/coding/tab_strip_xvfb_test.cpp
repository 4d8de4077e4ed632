// The tab strip and the breadcrumbs on a virtual X display, driven with xdotool: the italic
// preview tab pinned by a double click, and the breadcrumb picker by mouse and keyboard.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

namespace {

struct TabStripXvfb : ::testing::Test {
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QTemporaryDir project;
    QString windowId;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        ASSERT_TRUE(x.start(170)) << "no free display for Xvfb";
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--signed-in", "u1", "--size", "1200x800", "--app-data", dir.path()}));
        ASSERT_TRUE(x.waitReady()) << x.output.toStdString();
        ASSERT_TRUE(spinUntil([&] {
            windowId = x.xdotool({"search", "--name", "TolvaneEngine"}).section('\n', 0, 0);
            return !windowId.isEmpty();
        }, 10000));
        for (const char *name : {"alpha.txt", "beta.txt", "notes.md"}) {
            QFile f(project.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("text\n");
        }
    }
    void TearDown() override {
        x.stopApp();
        x.stop();
    }

    QJsonObject tabs() { return QJsonDocument::fromJson(x.ask("tabs").toUtf8()).object(); }
    /// Moves the pointer into the item with that object name; false when it is not shown.
    bool pointAt(const QString &name, int dx = -1) {
        const QStringList g = x.ask("geometry " + name).split(' ');
        if (g.size() != 4) return false;
        x.xdotool({"windowfocus", "--sync", windowId});
        x.xdotool({"mousemove", QString::number(g[0].toInt() + (dx < 0 ? g[2].toInt() / 2 : dx)),
                   QString::number(g[1].toInt() + g[3].toInt() / 2)});
        spin(100);
        return true;
    }
    void key(const QString &keys) {
        x.xdotool({"key", "--clearmodifiers", keys});
        spin(200);
    }
};

}  // namespace

TEST_F(TabStripXvfb, PreviewPinnedByDoubleClickAndThePickerByMouseAndKeys) {
    const QString alpha = project.filePath("alpha.txt");
    const QString notes = project.filePath("notes.md");
    x.ask("openfile " + alpha);
    ASSERT_TRUE(spinUntil([&] { return tabs().value("tabs").toArray().size() == 1; }, 20000)) << x.output.toStdString();
    ASSERT_TRUE(tabs().value("tabs").toArray()[0].toObject().value("preview").toBool());
    spin(500);
    EXPECT_FALSE(x.screenshot("tab-strip.png").isEmpty());

    // A double click on the italic preview tab pins it.
    ASSERT_TRUE(pointAt("tab:workbench.editor.text:" + alpha, 30));
    x.xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(spinUntil([&] { return !tabs().value("tabs").toArray()[0].toObject().value("preview").toBool(); }, 5000));

    x.ask("openfile " + notes);
    ASSERT_TRUE(spinUntil([&] { return tabs().value("tabs").toArray().size() == 2; }, 10000));

    // The picker by mouse: a click on the file's segment lists its folder with the file highlighted.
    ASSERT_TRUE(spinUntil([&] { return pointAt("segment:notes.md"); }, 10000));
    x.xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] { return x.ask("geometry breadcrumbPicker") != "NONE"; }, 5000));
    spin(400);
    EXPECT_FALSE(x.screenshot("breadcrumb-picker.png").isEmpty());
    // Up to beta.txt, Enter opens it and closes the picker.
    key("Up");
    key("Return");
    EXPECT_TRUE(spinUntil([&] { return x.ask("geometry breadcrumbPicker") == "NONE"; }, 5000));
    EXPECT_TRUE(spinUntil([&] {
        const QJsonObject t = tabs();
        const int active = t.value("active").toInt();
        return t.value("tabs").toArray()[active].toObject().value("path").toString() == project.filePath("beta.txt");
    }, 5000)) << x.ask("tabs").toStdString();

    // Escape closes a picker opened from the keyboard; a press outside closes one too.
    ASSERT_TRUE(spinUntil([&] { return pointAt("segment:beta.txt"); }, 10000));
    x.xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] { return x.ask("geometry breadcrumbPicker") != "NONE"; }, 5000));
    key("Escape");
    EXPECT_TRUE(spinUntil([&] { return x.ask("geometry breadcrumbPicker") == "NONE"; }, 5000));
    ASSERT_TRUE(pointAt("segment:beta.txt"));
    x.xdotool({"click", "1"});
    ASSERT_TRUE(spinUntil([&] { return x.ask("geometry breadcrumbPicker") != "NONE"; }, 5000));
    x.xdotool({"mousemove", "600", "700"});
    x.xdotool({"click", "1"});
    EXPECT_TRUE(spinUntil([&] { return x.ask("geometry breadcrumbPicker") == "NONE"; }, 5000));
}

}  // namespace TL_UNITY_ID

// The coding panel on a virtual X display, opened with the real keybinding: the empty editor
// and the open-in-editor events held while it is closed.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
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

// Runs the application as its own process on a virtual X display, sends it real key presses and
// reads its state back through text queries. Each test starts with fresh app data and project
// directories, so no tabs carry over from an earlier run. The display has to be up before the
// application launches, and the application has to be ready before the first query.
struct CodingPanelXvfb : ::testing::Test {
    tl::test::XvfbSession x;
    QTemporaryDir dir;
    QTemporaryDir project;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        ASSERT_TRUE(x.start(140)) << "no free display for Xvfb";
        for (const char *name : {"first.ts", "second.md"}) {
            QFile f(project.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("text\n");
        }
        ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                             {"--signed-in", "u1", "--size", "1200x800", "--app-data", dir.path()}));
        ASSERT_TRUE(x.waitReady()) << x.output.toStdString();
    }
    void TearDown() override {
        // The application goes first, while the display it draws on still exists.
        x.stopApp();
        x.stop();
    }
    // An answer that isn't valid JSON also gives an empty list, so empty alone doesn't prove that
    // the application replied.
    QStringList tabs() {
        QStringList out;
        for (const auto &t : QJsonDocument::fromJson(x.ask("tabs").toUtf8()).object().value("tabs").toArray())
            out << t.toObject().value("path").toString();
        return out;
    }
    // One chord both opens and closes the panel, so callers wait for the new state before pressing
    // again. The keys go to whichever window has focus, hence the focus step first.
    void togglePanel() {
        ASSERT_FALSE(x.focusMainWindow().isEmpty());
        spin(100);
        x.xdotool({"key", "--clearmodifiers", "ctrl+super+b"});
    }
    bool panelOpen() { return x.state().value("codingPanelOpen").toBool(); }
};

}  // namespace

TEST_F(CodingPanelXvfb, EventsWaitForThePanelAndOnlyTheLatestIsDelivered) {
    // The panel opened with no tab shows the empty editor.
    togglePanel();
    ASSERT_TRUE(spinUntil([&] { return panelOpen(); }, 5000)) << x.output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return x.ask("visible editorEmptyState") == "YES"; }, 5000));
    spin(400);
    EXPECT_FALSE(x.screenshot("coding-panel-empty.png").isEmpty());

    togglePanel();
    // Posting before the panel is gone could hand the event to the open panel instead of holding
    // it.
    ASSERT_TRUE(spinUntil([&] { return !panelOpen(); }, 5000));
    ASSERT_EQ(x.ask("post " + project.filePath("first.ts")), "OK");
    ASSERT_EQ(x.ask("post " + project.filePath("second.md")), "OK");
    spin(300);
    EXPECT_TRUE(tabs().isEmpty()) << "held while no panel exists";
    togglePanel();
    ASSERT_TRUE(spinUntil([&] { return !tabs().isEmpty(); }, 5000));
    // The wait above ends at the first tab; this pause gives a wrongly delivered first.ts time to
    // show up too.
    spin(300);
    EXPECT_EQ(tabs(), QStringList({project.filePath("second.md")}));
    EXPECT_EQ(x.ask("visible editorEmptyState"), "NO");
}

}  // namespace TL_UNITY_ID

/*
 * Checks how the layout manager sizes and places the application window as the coding workspace
 * opens, closes and resizes, and what it keeps on disk per user. The first two tests feed pure
 * geometry and JSON parsing. The rest drive the manager's static functions against a fake window
 * and a temporary data folder, then compare the window frame, the layout state and the stored
 * file. The manager outlives each test, so the fixture resets it on both sides, and tests call
 * restoreLayout before opening the workspace.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/app_layout_manager.h"
#include "utils/file_tools_sandbox.h"
#include "utils/atomic_file.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Applies every request exactly as given and never enforces the recorded minimum or the screen
// bounds. A frame that ends up inside the screen was therefore clamped by the manager.
struct FakeWindow : LayoutWindow {
    QRectF screen{0, 0, 1920, 1080};
    QRectF frame{100, 100, 800, 600};
    QSizeF minimum;
    // moveTopLeft keeps the size and setSize keeps the top left corner, so the order of the two
    // calls does not change the final frame.
    void setPosition(double l, double t) override { frame.moveTopLeft({l, t}); }
    void setSize(double w, double h) override { frame.setSize({w, h}); }
    void setMinimumSize(double w, double h) override { minimum = {w, h}; }
    QSizeF size() const override { return frame.size(); }
    QPointF position() const override { return frame.topLeft(); }
    QRectF screenBounds() const override { return screen; }
};

struct LayoutFixture : ::testing::Test {
    QTemporaryDir root;
    FakeWindow window;
    LayoutState state;
    // Read through the source installed in SetUp each time it is called, so a test signs the user
    // out by resetting this.
    std::optional<QString> user = QStringLiteral("u1");

    void SetUp() override {
        // Comes first so that layout files resolve inside the temporary folder, not in real user
        // data.
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::setWindow(&window);
        AppLayoutManager::resetForTesting();
        AppLayoutManager::setCurrentUserIdSource([this] { return user; });
    }
    void TearDown() override {
        // The manager holds a plain pointer to a member of this fixture, so it is cleared before
        // the fixture is destroyed.
        AppLayoutManager::setWindow(nullptr);
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    // Names u1 outright, so the file can still be read after a test has signed the user out.
    QString path() const { return FileToolsSandbox::uiStatePath(QStringLiteral("u1")); }
    // Requires a file that exists and parses: both results are dereferenced unchecked.
    Json stored() const { return *parseJson(*readFileBytes(path())); }
    void store(const char *json) { ASSERT_TRUE(writeFileAtomic(path(), QByteArray(json))); }
};

}  // namespace

TEST(LayoutGeometry, FitsCodingWidthsAndValidatesFrames) {
    // With both parts shown, 308 of the 1200 go to the chat's 300 and two 4 wide gaps, leaving
    // 892. The editor gives way first, 700 to 592; in the next case it stops at 246 and the other
    // part drops to 646.
    EXPECT_EQ(AppLayoutManager::fitCodingWidthsFor(true, true, 700, 300, 1200), (CodingWidths{592, 300}));
    EXPECT_EQ(AppLayoutManager::fitCodingWidthsFor(true, true, 300, 700, 1200), (CodingWidths{246, 646}));
    // Widths below 246 are raised to it, but spare room is not handed out.
    EXPECT_EQ(AppLayoutManager::fitCodingWidthsFor(false, false, 100, 100, 2000), (CodingWidths{246, 246}));
    // 300 + 4 + 246 + 4 + 246 = 800; each hidden part takes its own width and one gap away.
    EXPECT_EQ(AppLayoutManager::codingMinWindowWidth(true, true), 800);
    EXPECT_EQ(AppLayoutManager::codingMinWindowWidth(false, true), 496);
    EXPECT_EQ(AppLayoutManager::codingMinWindowWidth(true, false), 550);
    EXPECT_EQ(AppLayoutManager::codingMinWindowWidth(false, false), 246);

    const QRectF full(0, 0, 1920, 1080);
    // The size is cut to the screen before the position: 2500 becomes 1920, which leaves 0 as the
    // only x that fits.
    EXPECT_EQ(AppLayoutManager::validateFrame({3000, 50, 2500, 900}, full), QRectF(0, 50, 1920, 900));
    EXPECT_EQ(AppLayoutManager::validateFrame({100, 1000, 400, 300}, full), QRectF(100, 780, 400, 300));
    EXPECT_FALSE(AppLayoutManager::validateFrame({0, 0, 0, 100}, full));
    EXPECT_FALSE(AppLayoutManager::validateFrame({0, 0, 100, -1}, full));
    EXPECT_FALSE(AppLayoutManager::validateFrame({qInf(), 0, 100, 100}, full));
    // A smaller screen with a panel at the top: frames stay inside its work area.
    const QRectF work(0, 32, 1280, 768);
    EXPECT_EQ(AppLayoutManager::validateFrame({0, 0, 1920, 1080}, work), QRectF(0, 32, 1280, 768));
    // The right edge is 1280, so a 600 wide frame can start no further than 680.
    EXPECT_EQ(AppLayoutManager::validateFrame({1200, 40, 600, 400}, work), QRectF(680, 40, 600, 400));
}

TEST(LayoutRecordFile, ReadsStrictlyTyped) {
    auto read = [](const char *text) { return LayoutRecord::fromJson(Json::parse(text)); };
    // One value of the wrong type rejects the whole record, while null, missing and unknown keys
    // are tolerated and leave defaults such as the editor's 500.
    EXPECT_FALSE(read(R"({"explorerWidth":"wide"})"));
    EXPECT_FALSE(read(R"({"openFrame":{"x":"1","y":0,"w":1,"h":1}})"));
    EXPECT_FALSE(read(R"([1,2])"));
    const auto ok = read(R"({"explorerWidth":280,"panelOpen":null,"openFrame":{"x":1,"y":2,"w":3},"other":1})");
    ASSERT_TRUE(ok);
    EXPECT_DOUBLE_EQ(ok->explorerWidth, 280.0);
    EXPECT_DOUBLE_EQ(ok->editorWidth, 500.0);
    EXPECT_FALSE(ok->panelOpen);
    EXPECT_FALSE(ok->openFrame);  // a frame lacking a key reads as absent
    LayoutRecord r;
    r.openFrame = QRectF(1, 2, 3, 4);
    EXPECT_EQ(LayoutRecord::fromJson(r.toJson()), r);
}

TEST_F(LayoutFixture, FirstOpeningKeepsTheWindowAndWritesTheFile) {
    window.frame = QRectF(100, 100, 1200, 800);
    EXPECT_FALSE(QFile::exists(path()));
    AppLayoutManager::restoreLayout(state);  // nothing stored: nothing applied
    EXPECT_EQ(window.frame, QRectF(100, 100, 1200, 800));

    AppLayoutManager::openCodingPanel(state);
    EXPECT_EQ(window.frame, QRectF(100, 100, 1200, 800)) << "the workspace opens inside the window as it is";
    EXPECT_EQ(window.minimum, QSizeF(800, 400));
    EXPECT_EQ(state.explorerWidth(), 300);
    EXPECT_EQ(state.editorWidth(), 1200 - 304 - 4 - 300);
    EXPECT_EQ(state.lastWindowWidth(), 1200);
    EXPECT_TRUE(state.codingPanelOpen());
    const Json j = stored();
    // Opening records both frames at once, so a later close has a size to return to.
    EXPECT_EQ(j["hasStored"], true);
    EXPECT_EQ(j["openFrame"], Json::parse(R"({"x":100.0,"y":100.0,"w":1200.0,"h":800.0})"));
    EXPECT_EQ(j["closeFrame"], Json::parse(R"({"x":100.0,"y":100.0,"w":1200.0,"h":800.0})"));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Compares the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"explorerWidth", "editorWidth", "panelOpen", "hasStored", "explorerHidden",
                                              "chatHidden", "openFrame", "closeFrame"}));
}

TEST_F(LayoutFixture, FirstOpeningGrowsANarrowWindowOnlyToThePanelsMinimumWithinTheScreen) {
    const struct { const char *what; QRectF screen, before, open; } cases[] = {
        {"narrow window", {0, 0, 1920, 1080}, {100, 100, 600, 500}, {100, 100, 800, 500}},
        {"near the right edge", {0, 0, 1280, 800}, {1000, 50, 600, 500}, {480, 50, 800, 500}},
        {"screen narrower than the minimum", {0, 27, 700, 773}, {0, 27, 500, 700}, {0, 27, 700, 700}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must count as a first opening, so the cached state and the file of the
        // previous case both go.
        AppLayoutManager::resetForTesting();
        AppLayoutManager::setCurrentUserIdSource([this] { return user; });
        QFile::remove(path());
        window.screen = c.screen;
        window.frame = c.before;
        AppLayoutManager::restoreLayout(state);
        AppLayoutManager::openCodingPanel(state);
        EXPECT_EQ(window.frame, c.open);
        AppLayoutManager::closeCodingPanel(state);
        EXPECT_EQ(window.frame, c.before) << "closing gives the window its size back";
    }
}

TEST_F(LayoutFixture, RestoreValidatesAndDropsBrokenFrames) {
    // The oversized open frame is repaired and applied; the close frame has no width, so it is
    // dropped. Both results are written back to the file.
    store(R"({"hasStored":true,"panelOpen":true,"openFrame":{"x":3000,"y":50,"w":2500,"h":900},
              "closeFrame":{"x":0,"y":0,"w":0,"h":100}})");
    AppLayoutManager::restoreLayout(state);
    EXPECT_EQ(window.frame, QRectF(0, 50, 1920, 900));
    EXPECT_TRUE(state.codingPanelOpen());
    EXPECT_EQ(state.lastWindowWidth(), 1920);
    const Json j = stored();
    EXPECT_TRUE(j["closeFrame"].is_null());
    EXPECT_EQ(j["openFrame"]["x"], 0.0);

    // A malformed file counts as nothing stored.
    AppLayoutManager::resetForTesting();
    AppLayoutManager::setCurrentUserIdSource([this] { return user; });
    // The close frame here is valid, yet the mistyped width discards it too.
    store(R"({"hasStored":true,"explorerWidth":"wide","closeFrame":{"x":5,"y":5,"w":500,"h":500}})");
    window.frame = QRectF(1, 1, 10, 10);
    AppLayoutManager::restoreLayout(state);
    EXPECT_EQ(window.frame, QRectF(1, 1, 10, 10));
}

TEST_F(LayoutFixture, ResizeAndPartVisibilityRedistributeWidths) {
    AppLayoutManager::restoreLayout(state);
    AppLayoutManager::openCodingPanel(state);
    state.setEditorWidth(300);
    state.setExplorerWidth(300);
    state.setLastWindowWidth(1500);
    // The window lost 100: the editor gives 54 to reach its floor of 246, and the explorer gives
    // the other 46.
    AppLayoutManager::applyResize(state, 1400);
    EXPECT_EQ(state.editorWidth(), 246);
    EXPECT_EQ(state.explorerWidth(), 254);
    // Growth is measured from the 1400 just applied, and all 200 go to the editor.
    AppLayoutManager::applyResize(state, 1600);
    EXPECT_EQ(state.editorWidth(), 446);

    state.setExplorerWidth(300);
    state.setEditorWidth(500);
    state.setLastWindowWidth(0);
    AppLayoutManager::setExplorerHidden(state, true);
    // The editor takes over the explorer's 300 and its 4 wide gap; showing the explorer again
    // takes back the same 304.
    EXPECT_EQ(state.editorWidth(), 804);
    EXPECT_EQ(window.minimum, QSizeF(550, 400));
    AppLayoutManager::setExplorerHidden(state, false);
    EXPECT_EQ(state.editorWidth(), 500);
    EXPECT_EQ(stored()["explorerHidden"], false);

    AppLayoutManager::closeCodingPanel(state);
    EXPECT_EQ(window.frame, QRectF(100, 100, 800, 600)) << "back to the size it had before the first opening";
    AppLayoutManager::setChatHidden(state, true);  // panel closed: nothing happens
    EXPECT_FALSE(state.chatHidden());
}

TEST_F(LayoutFixture, SavedClosedFrameSeedsTheFallbackOpenFrame) {
    AppLayoutManager::restoreLayout(state);  // caches the user; nothing stored yet
    AppLayoutManager::saveMainAreaWidth(700);
    AppLayoutManager::saveMainAreaPosition(40, 60);
    AppLayoutManager::openCodingPanel(state);
    // Not a first opening any more: the closed frame widened to the panel's minimum.
    EXPECT_EQ(window.frame, QRectF(40, 60, 800, 800));
    EXPECT_EQ(stored()["openFrame"]["w"], 800.0);
    user.reset();  // signed out: nothing is written any more
    // The user is cached, so signing out takes effect only once the layout is restored again.
    AppLayoutManager::restoreLayout(state);
    const QByteArray before = *readFileBytes(path());
    AppLayoutManager::saveWindowSize(1000, 700);
    EXPECT_EQ(*readFileBytes(path()), before);
}

}  // namespace TL_UNITY_ID

// File chips of the transcript draw the file's type icon: a glyph of the "seti" font, in its colour.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include "../components/shared_controls_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;

namespace {

struct FileIconChipFixture : tl::test::SharedControlsFixture {};

/// Pixels close to `color` (anti-aliased glyph edges are lighter).
int pixelsNear(const QImage &image, const QColor &color) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (std::abs(p.red() - color.red()) + std::abs(p.green() - color.green()) + std::abs(p.blue() - color.blue()) < 30) ++n;
        }
    return n;
}

}  // namespace

TEST_F(FileIconChipFixture, MessageAndDeliveryChipsDrawTheirFilesIcon) {
    QQuickItem *chips = make(R"(
        Column {
            width: 480
            spacing: 12
            MessageBubble {
                width: 480
                bubble: ({ renderable: true, hasText: true, segments: [
                    { kind: "text", text: "Please look at " },
                    { kind: "file", text: "", path: "/p/main.go", fileName: "main.go", lineRangeSuffix: ":12-20", startLine: 12 },
                    { kind: "text", text: " and " },
                    { kind: "file", text: "", path: "/p/Cargo.rs", fileName: "lib.rs", lineRangeSuffix: "", startLine: 0 } ] })
            }
            FileRefChip { objectName: "deliveryChip"; ref: ({ path: "/p/App.java", fileName: "App.java", lineRangeSuffix: "" }) }
        })");
    ASSERT_TRUE(chips);
    spin(300);
    const QImage shot = view->grabWindow();
    QDir().mkpath(tl::test::binaryDir() + "/screenshots");
    shot.save(tl::test::binaryDir() + "/screenshots/transcript-file-icon.png");
    if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS"))
        shot.save(tl::test::sourceDir() + "/docs/screenshots/transcript-file-icon.png");
    // Go's blue, Rust's grey and Java's red glyphs are drawn: the font is there and coloured.
    EXPECT_GT(pixelsNear(shot, QColor("#519ABA")), 8);
    EXPECT_GT(pixelsNear(shot, QColor("#6D8086")), 8);
    EXPECT_GT(pixelsNear(shot, QColor("#CC3E44")), 8);
    auto *icon = chips->findChild<QQuickItem *>("deliveryChip")->findChild<QQuickItem *>("refChipIcon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->property("text").toString(), QString(QChar(0xE050)));
    // The glyphs come from the built "seti" font, not from a fallback's missing-glyph boxes.
    ASSERT_TRUE(QFontDatabase::families().contains("seti"));
    const QFontMetrics seti{QFont("seti")};
    for (char16_t glyph : {0xE001, 0xE023, 0xE03A, 0xE050, 0xE082, 0xE0A9}) EXPECT_TRUE(seti.inFontUcs4(glyph)) << int(glyph);
    ASSERT_TRUE(QFontDatabase::families().contains("codicon"));
    EXPECT_TRUE(QFontMetrics(QFont("codicon")).inFontUcs4(0xEAC4)) << "the code icon of the empty editor";
}

}  // namespace TL_UNITY_ID

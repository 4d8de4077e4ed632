// The scanning page's decoder, given pictures and camera frames of codes drawn by the sign-in page's encoder.
#include <gtest/gtest.h>

#include "app/qr_frame_decoder.h"
#include "qr_frames.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

TEST(QrFrameDecoder, ReadsCodesAsACameraSeesThem) {
    // A challenge id as the backend hands it out, and a text with non-ASCII characters and spaces.
    const QString id = QStringLiteral("3f2b7c1e-9d4a-4e8b-a6c5-0d1e2f3a4b5c");
    const QString wide = QStringLiteral("  登录 ✓ code ");
    const struct { const char *name; QString text; qreal degrees; qreal scale; } cases[] = {
        {"plain", id, 0, 1.0},
        {"smaller", id, 0, 0.55},
        {"turned a little", id, 8, 0.8},
        {"turned the other way, larger", id, -12, 1.3},
        {"upside down", id, 180, 0.9},
        {"unicode, untrimmed", wide, 5, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage scene = cameraScene(qrPicture(c.text), c.degrees, c.scale);
        EXPECT_EQ(QrFrameDecoder::decode(scene), c.text);
        EXPECT_EQ(QrFrameDecoder::decode(videoFrame(scene)), c.text);
    }
    // A full-size camera frame, read at a smaller size.
    const QImage large = cameraScene(qrPicture(id), 3, 2.5, {2560, 1440});
    EXPECT_EQ(QrFrameDecoder::decode(videoFrame(large)), id);
    // The bare picture, without a scene around it.
    EXPECT_EQ(QrFrameDecoder::decode(qrPicture(id, 3)), id);
}

TEST(QrFrameDecoder, FindsNothingWhereThereIsNoCode) {
    QImage noise(320, 240, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, ((x / 7 + y / 5 + x * y / 97) % 3) ? 0xff202020 : 0xfff0f0f0);
    QImage grey(320, 240, QImage::Format_RGB32);
    grey.fill(QColor(128, 128, 128));
    // Half a code: its finder patterns are there, its data is not.
    const QImage whole = qrPicture(QStringLiteral("half of a code"));
    const QImage half = whole.copy(0, 0, whole.width(), whole.height() / 2);
    for (const QImage &image : {noise, grey, half}) {
        EXPECT_EQ(QrFrameDecoder::decode(image), QString());
        EXPECT_EQ(QrFrameDecoder::decode(videoFrame(image)), QString());
    }
    EXPECT_EQ(QrFrameDecoder::decode(QImage()), QString());
    EXPECT_EQ(QrFrameDecoder::decode(QVideoFrame()), QString());
}

}  // namespace TL_UNITY_ID

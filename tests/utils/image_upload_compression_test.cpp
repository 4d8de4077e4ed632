// Pictures a user hands in are compressed on a worker thread and refused past the size limit
// before they are decoded.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "utils/image_upload_compression.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

TEST(ImageUploadCompressionTest, OffThreadCompressionShrinksPicturesAndRefusesOversizedOrUnreadableOnes) {
    QTemporaryDir dir;
    QImage picture(3000, 1500, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const QString png = dir.filePath("p.png");
    ASSERT_TRUE(picture.save(png));
    const QImage fromFile = QImage::fromData(runTask(compressFileToJpegOffThread(png)));
    EXPECT_EQ(fromFile.size(), QSize(kUploadMaxSide, kUploadMaxSide / 2));

    QByteArray bytes;
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
    EXPECT_EQ(QImage::fromData(runTask(compressToJpegOffThread(bytes))).width(), kUploadMaxSide);

    // Past the limit nothing is decoded: the bytes (here not even a picture) are refused as they are.
    const QByteArray oversized(kUploadMaxSourceBytes + 1, 'x');
    EXPECT_THROW(runTask(compressToJpegOffThread(oversized)), ImageFormatError);
    const QString big = dir.filePath("big.jpg");
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kUploadMaxSourceBytes + 1));
    }
    EXPECT_THROW(runTask(compressFileToJpegOffThread(big)), ImageFormatError);
    EXPECT_THROW(runTask(compressFileToJpegOffThread(dir.filePath("missing.png"))), ImageFormatError);
}

}  // namespace TL_UNITY_ID

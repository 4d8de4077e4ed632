/*
 * Saves, shrinks, thumbnails and ages out chat images on a real disk and checks what is left
 * there. Every fixture test redirects the app data root to its own temporary directory before
 * anything is stored. Pictures are painted in memory, encoded, and run through the coroutines to
 * completion; the returned file URL then leads back to the written file, which ImageMagick decodes
 * independently. The last test needs no disk and covers only the JSON form of an image reference.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "services/chat_images/cc_chat_image_store.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "support/peer_required.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/image_upload_compression.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Saving, cleaning up and the expected paths must all use the same user, because the image root is
// derived from it.
const QString kUser = QStringLiteral("u1");

/// A picture with some structure (a gradient and a disc), so encoders behave as with a photo.
QImage sampleImage(int w, int h, bool alpha = false) {
    // Both formats hold 32 bits per pixel, which is what makes the cast of a scan line to QRgb
    // below valid.
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // Multiplying before dividing keeps the integer gradient: at w = 300 the last column gives
        // 299 * 255 / 300 = 254, while x / w alone would be 0 everywhere.
        for (int x = 0; x < w; ++x) line[x] = qRgba(x * 255 / w, y * 255 / h, 128, alpha ? 128 : 255);
    }
    QPainter painter(&image);
    painter.setBrush(Qt::red);
    painter.drawEllipse(QRect(w / 4, h / 4, w / 2, h / 2));
    return image;
}

// A quality of -1 leaves the choice to Qt's encoder. The check is EXPECT because ASSERT cannot be
// used in a function that returns a value; a format Qt cannot write is reported by name.
QByteArray encoded(const QImage &image, const char *format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality)) << format;
    return bytes;
}

/// A 1 × 1 GIF (Qt reads GIF but does not write it).
QByteArray tinyGif() {
    static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
                                          0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                                          0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

struct Identified {
    QString format;
    int width = 0;
    int height = 0;
};

/// What ImageMagick makes of a file: an independent decoder checks what we wrote.
std::optional<Identified> identify(const QString &path) {
    QProcess process;
    process.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%m %w %h\\n"), path});
    // A program that cannot start, runs past 20 seconds or exits with an error gives nullopt, so
    // callers must test the result before reading it.
    if (!process.waitForFinished(20000) || process.exitCode() != 0) return std::nullopt;
    // The format string prints one line per frame, such as "PNG 300 200"; only the first frame is
    // looked at.
    const QStringList fields = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n').first().split(u' ');
    if (fields.size() != 3) return std::nullopt;
    return Identified{fields[0], fields[1].toInt(), fields[2].toInt()};
}

class ChatImageStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
    }
    // The root is set through a static call and outlives the fixture object, so it is reset before
    // _root deletes its directory.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // A TlError thrown inside the coroutine comes out of runTask here; RefusalsWriteNothing relies
    // on that.
    ChatImageRef save(const QByteArray &bytes, const QString &folder = QStringLiteral("conv-1")) {
        return test::runTask(saveChatImage(bytes, folder, kUser));
    }

    QTemporaryDir _root;
};

}  // namespace

TEST_F(ChatImageStore, SavedImagesAreWhatAModelAccepts) {
    // Checked up front, since without the program identify() would return nullopt for each case
    // and look like a failure of the store.
    if (QStandardPaths::findExecutable(QStringLiteral("identify")).isEmpty())
        TL_PEER_MISSING() << "ImageMagick's identify is not installed";
    const QByteArray smallPng = encoded(sampleImage(300, 200), "PNG");
    // Expected sizes follow from fitting the longer side into 2000: 4000x3000 is halved to
    // 2000x1500, and 3000x5000 is scaled by 0.4 to 1200x2000. sameBytes is true where the input
    // must reach the disk without being encoded again.
    const struct {
        const char *name;
        QByteArray input;
        const char *extension;
        const char *format;  // as identify names it
        int width;
        int height;
        bool sameBytes;
    } cases[] = {
        {"large JPEG is scaled into 2000 px", encoded(sampleImage(4000, 3000), "JPEG", 90), "jpg", "JPEG", 2000, 1500, false},
        {"tall PNG stays PNG", encoded(sampleImage(3000, 5000), "PNG"), "png", "PNG", 1200, 2000, false},
        {"small PNG passes byte for byte", smallPng, "png", "PNG", 300, 200, true},
        {"small GIF passes", tinyGif(), "gif", "GIF", 1, 1, true},
        {"small BMP becomes PNG", encoded(sampleImage(40, 30), "BMP"), "png", "PNG", 40, 30, false},
        // A format that passes compression unknown is saved as a real JPEG under its ".jpg".
        {"TIFF becomes JPEG", encoded(sampleImage(50, 40), "TIFF"), "jpg", "JPEG", 50, 40, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ChatImageRef ref = save(c.input);
        EXPECT_EQ(ref.index, 0);
        const QUrl url(ref.sourceUrl);
        ASSERT_TRUE(url.isLocalFile()) << ref.sourceUrl.toStdString();
        const QString path = url.toLocalFile();
        // The folder name becomes a directory directly below the user's image root, which is also
        // the layout the clean-up works on.
        EXPECT_EQ(QFileInfo(path).absolutePath(), chatImagesRootPath(kUser) + "/conv-1");
        EXPECT_EQ(QFileInfo(path).suffix(), QString::fromLatin1(c.extension));
        const auto seen = identify(path);
        ASSERT_TRUE(seen) << path.toStdString();
        EXPECT_EQ(seen->format, QString::fromLatin1(c.format));
        EXPECT_EQ(seen->width, c.width);
        EXPECT_EQ(seen->height, c.height);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        EXPECT_LE(written.size(), kModelImageMaxBytes);
        // This works in both directions: a passed-through image must be identical, and a converted
        // one must really differ from its input.
        EXPECT_EQ(written == c.input, c.sameBytes);
        // The thumbnail is a JPEG of the written image, within 128 px.
        ASSERT_TRUE(ref.thumbnailB64.has_value());
        const QImage thumb = QImage::fromData(QByteArray::fromBase64(ref.thumbnailB64->toLatin1()), "JPEG");
        ASSERT_FALSE(thumb.isNull());
        EXPECT_LE(std::max(thumb.width(), thumb.height()), 128);
    }

    // The model-sized image of the large JPEG carries the note that maps coordinates back.
    const ProcessedChatImage large = test::runTask(compressForModel(encoded(sampleImage(4000, 3000), "JPEG", 90)));
    // Stops here if no dimensions were recorded, as the next statement dereferences them.
    ASSERT_TRUE(large.dimensions);
    // The factor is 4000 / 2000 = 2.00, so a point at (500, 300) in the displayed image lies at
    // (1000, 600) in the original.
    EXPECT_EQ(createImageMetadataText(*large.dimensions),
              QStringLiteral("[Image: original 4000x3000, displayed at 2000x1500. Multiply coordinates by 2.00 to map "
                             "to original image.]"));
}

TEST_F(ChatImageStore, RefusalsWriteNothing) {
    // The first three cases pair bad bytes with a good folder, the others a good PNG with a bad
    // folder, so each has one reason to fail. The HEIC literal is split after \x18 because the f
    // of "ftyp" would otherwise be read as another hex digit, and its length of 16 is given
    // because it contains zero bytes.
    const struct {
        QByteArray bytes;
        QString folder;
        QString error;
    } cases[] = {
        {QByteArray(), "conv-1", "Image file is empty (0 bytes)"},
        {QByteArray("this is not a picture at all"), "conv-1", "Could not decode image — unsupported format or corrupt file."},
        {QByteArray("\0\0\0\x18" "ftypheic" "\0\0\0\0", 16), "conv-1",
         "This HEIC image could not be decoded on the current platform."},
        {encoded(sampleImage(10, 10), "PNG"), "../elsewhere", "Invalid chat image folder name: ../elsewhere"},
        {encoded(sampleImage(10, 10), "PNG"), "a/b", "Invalid chat image folder name: a/b"},
        {encoded(sampleImage(10, 10), "PNG"), "", "Invalid chat image folder name: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        try {
            save(c.bytes, c.folder);
            // Reached only if save() did not throw; the failure is recorded and the remaining
            // cases still run.
            ADD_FAILURE() << "saved";
        } catch (const TlError &e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // Not even the root folder may appear, so a refusal has to come before any directory is
    // created.
    EXPECT_FALSE(QFileInfo::exists(chatImagesRootPath(kUser)));
    EXPECT_FALSE(QFileInfo::exists(FileToolsSandbox::userRootPath(kUser) + "/tmp/elsewhere"));
}

TEST_F(ChatImageStore, ThumbnailsKeepTheShapeWithin128Pixels) {
    // The longer side sets the scale: 400x300 is multiplied by 128 / 400 = 0.32 and gives 128x96.
    // For 1x1000 the same rule would make the width 0.128, which is held at 1.
    const struct {
        int w, h;
        int tw, th;
    } cases[] = {
        {100, 50, 100, 50},   // never enlarged
        {1, 1000, 1, 128},    // a side never falls below one pixel
        {1000, 1, 128, 1},
        {400, 300, 128, 96},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // The source has an alpha channel, which JPEG cannot store, so this also covers
        // transparent input.
        const QString b64 = test::runTask(generateThumbnailB64(encoded(sampleImage(c.w, c.h, true), "PNG")));
        const QByteArray jpeg = QByteArray::fromBase64(b64.toLatin1());
        EXPECT_EQ(sniffImageFormat(jpeg), ImageFormatKind::jpeg);
        const QImage thumb = QImage::fromData(jpeg, "JPEG");
        EXPECT_EQ(thumb.size(), QSize(c.tw, c.th));
    }
    // Unlike saving, a thumbnail of undecodable or empty input does not throw; the synchronous
    // form answers with an empty string.
    EXPECT_EQ(generateThumbnailB64Sync(QByteArray("garbage bytes here")), QString());
    EXPECT_EQ(generateThumbnailB64Sync(QByteArray()), QString());
}

TEST_F(ChatImageStore, CleanupDeletesImagesOlderThanThirtyDays) {
    EXPECT_EQ(test::runTask(cleanupChatImages(kUser)), 0);  // no folder yet

    const QString root = chatImagesRootPath(kUser);
    // One moment serves all files, and the ages of 29 and 31 days stay a full day from the limit,
    // so the running time of the test cannot tip a case.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto place = [&](const QString &relative, int ageDays) {
        const QString path = root + u'/' + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        // Reopened after the write was closed, so that no buffered data is flushed later and moves
        // the modification time back to the present. ReadWrite keeps the content.
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        EXPECT_TRUE(file.setFileTime(now.addDays(-ageDays), QFileDevice::FileModificationTime));
        file.close();
        return path;
    };
    const QString old = place("conv-a/old.png", 31);
    const QString recent = place("conv-a/recent.png", 29);
    const QString lonelyOld = place("conv-b/only.jpg", 45);
    const QString loose = place("loose.jpg", 90);  // not in a conversation folder: left alone
    const QString nested = place("conv-c/deeper/inner.jpg", 90);  // only files directly inside count

    // Counts the two deleted files, conv-a/old.png and conv-b/only.jpg; the removal of the emptied
    // conv-b folder adds nothing.
    EXPECT_EQ(test::runTask(cleanupChatImages(kUser)), 2);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(recent));
    EXPECT_FALSE(QFileInfo::exists(lonelyOld));
    EXPECT_FALSE(QFileInfo::exists(root + "/conv-b"));  // emptied, so removed
    // Stays because recent.png is still in it.
    EXPECT_TRUE(QFileInfo::exists(root + "/conv-a"));
    EXPECT_TRUE(QFileInfo::exists(loose));
    EXPECT_TRUE(QFileInfo::exists(nested));
}

TEST_F(ChatImageStore, SourcesOfASignedInUser) {
    const ChatImageSources sources = ChatImageSources::forUser(kUser, QStringLiteral("http://127.0.0.1:54321"));
    EXPECT_EQ(sources.chatImagesRoot(), chatImagesRootPath(kUser));
    EXPECT_TRUE(sources.allowsRemote(QUrl(QStringLiteral("http://127.0.0.1:54321/storage/v1/object/x.png"))));
    // Without a user and a service address there is no local root, and the host accepted above is
    // refused.
    const ChatImageSources nobody = ChatImageSources::forUser(std::nullopt, QString());
    EXPECT_TRUE(nobody.chatImagesRoot().isEmpty());
    EXPECT_FALSE(nobody.allowsRemote(QUrl(QStringLiteral("http://127.0.0.1:54321/x.png"))));

    // A saved image is one the packer may read.
    const ChatImageRef ref = save(encoded(sampleImage(20, 20), "PNG"));
    // Ties writer and reader together: the URL that save() returns must resolve under the root
    // these sources allow.
    EXPECT_TRUE(sources.localFile(QUrl(ref.sourceUrl)).has_value());
}

// A plain TEST under its own suite name, since GoogleTest does not allow TEST and TEST_F to share
// a suite.
TEST(ChatImageRefPayload, ReadsOlderAndLooserForms) {
    // A fractional index is cut, not rounded (3.9 gives 3), and a missing one is 0. source_url
    // wins over storage_url when both are present, and a null thumbnail reads the same as an
    // absent one.
    const struct {
        const char *json;
        ChatImageRef expected;
    } cases[] = {
        {R"({"index":2.0,"source_url":"file:///a.png","thumbnail_b64":"QUJD"})", {2, "file:///a.png", QStringLiteral("QUJD")}},
        {R"({"index":3.9,"storage_url":"https://h/x.png"})", {3, "https://h/x.png", std::nullopt}},
        {R"({"source_url":"s","storage_url":"t","thumbnail_b64":null})", {0, "s", std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ChatImageRef::fromPayloadJson(tl::test::jsonText(c.json)), c.expected);
    }
    const ChatImageRef ref{4, QStringLiteral("file:///b.jpg"), std::nullopt};
    // Comparing the dumped text fixes the key order too, and shows that a missing thumbnail is
    // written as null instead of being left out.
    EXPECT_EQ(ref.toPayloadJson().dump(), R"({"index":4,"source_url":"file:///b.jpg","thumbnail_b64":null})");
}

}  // namespace TL_UNITY_ID

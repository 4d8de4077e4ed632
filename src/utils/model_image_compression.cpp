/*
 * Shrinks image bytes until they fit a side and byte limit, or a byte limit alone, and reports the
 * size before and after. The two Sync functions do the work: each sniffs the format, decodes,
 * returns early when the image already fits, and otherwise steps down through sizes and qualities,
 * taking the first result that fits. The coroutines run them through onWorker, so decoding and
 * encoding stay off the caller's thread. Input that cannot be used ends in an ImageFormatError.
 */
#include "utils/model_image_compression.h"

#include <QBuffer>
#include <QImage>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <functional>
#include <variant>

#include <qcoro/qcorofuture.h>

#include "utils/image_upload_compression.h"

namespace tl {

namespace {

// The default branch would also name a BMP as JPEG, so both callers deal with bmp themselves
// before they rely on this.
QString mediaTypeFor(ImageFormatKind kind) {
    switch (kind) {
    case ImageFormatKind::png: return QStringLiteral("image/png");
    case ImageFormatKind::gif: return QStringLiteral("image/gif");
    case ImageFormatKind::webp: return QStringLiteral("image/webp");
    default: return QStringLiteral("image/jpeg");
    }
}

QImage decodeOrThrow(const QByteArray &bytes) {
    QImage image;
    // Empty and undecodable input end in the same error, so code after this call can count on an
    // image that is not null.
    if (bytes.isEmpty() || !image.loadFromData(bytes)) {
        throw ImageFormatError(QStringLiteral("Could not decode image — unsupported format or corrupt file."));
    }
    return image;
}

QByteArray encode(const QImage &image, const char *format, int quality = -1) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImage toWrite = image;
    if (qstrcmp(format, "JPEG") == 0 && toWrite.hasAlphaChannel()) {
        // JPEG has no alpha: flatten onto white rather than the encoder's black.
        QImage flat(toWrite.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        // Premultiplied colours are already scaled by alpha, so adding 255 - a is the whole blend
        // onto white, and no sum passes 255. Pure red at alpha 128 is stored as 128, 0, 0 and
        // becomes 255, 127, 127.
        toWrite = toWrite.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < flat.height(); ++y) {
            auto *dst = reinterpret_cast<QRgb *>(flat.scanLine(y));
            const auto *src = reinterpret_cast<const QRgb *>(toWrite.constScanLine(y));
            for (int x = 0; x < flat.width(); ++x) {
                const int a = qAlpha(src[x]);
                dst[x] = qRgb(qRed(src[x]) + (255 - a), qGreen(src[x]) + (255 - a), qBlue(src[x]) + (255 - a));
            }
        }
        toWrite = flat;
    }
    toWrite.save(&buffer, format, quality);
    return out;
}

QImage resized(const QImage &image, int w, int h) {
    // Scaling to a side of 0 gives a null image, hence the floor of one pixel. The callers have
    // already worked out the proportions, so the ratio is ignored here.
    return image.scaled(std::max(1, w), std::max(1, h), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

int roundInt(double v) { return int(std::lround(v)); }

// Brings the longer side down to the limit and never enlarges. With limit 600, 1200 x 900 becomes
// 600 x 450, 900 x 1200 becomes 450 x 600, and 300 x 200 comes back as it is.
QImage resizeInside(const QImage &image, int limit) {
    const int w = image.width();
    const int h = image.height();
    if (w <= limit && h <= limit) return image;
    if (w < h) return resized(image, roundInt(double(limit) * w / h), limit);
    return resized(image, limit, roundInt(double(limit) * h / w));
}

/// Runs the work on a worker thread; its format error is thrown again on the caller's thread
/// (an exception does not cross a future by itself).
QCoro::Task<ProcessedChatImage> onWorker(std::function<ProcessedChatImage()> work) {
    // The future is a named local: GCC 12 destroys temporaries of a co_await expression twice.
    auto future = QtConcurrent::run([work]() -> std::variant<ProcessedChatImage, QString> {
        try {
            return work();
        } catch (const ImageFormatError &e) {
            return e.message();
        }
    });
    std::variant<ProcessedChatImage, QString> result = co_await future;
    if (const QString *message = std::get_if<QString>(&result)) throw ImageFormatError(*message);
    co_return std::get<ProcessedChatImage>(std::move(result));
}

}  // namespace

// Gives up as little as it can at each step: first the same pixels, then a resize, then falling
// JPEG quality, then a narrower JPEG. In the dimensions, source is the decoded size and display is
// the size of the returned image.
ProcessedChatImage compressForModelSync(const QByteArray &input) {
    if (input.isEmpty()) throw ImageFormatError(QStringLiteral("Image file is empty (0 bytes)"));
    ImageFormatKind format = sniffImageFormat(input);
    if (format == ImageFormatKind::heic) {
        // No native converter on this platform.
        throw ImageFormatError(QStringLiteral("This HEIC image could not be decoded on the current platform."));
    }
    const QImage image = decodeOrThrow(input);
    const int W = image.width();
    const int H = image.height();
    QByteArray bytes = input;
    // BMP is not passed on even when it is small. From here on it counts as PNG, so the size test
    // sees the PNG bytes and the lossless attempt below applies to it too.
    if (format == ImageFormatKind::bmp) {
        bytes = encode(image, "PNG");
        format = ImageFormatKind::png;
    }
    const QString mediaType = mediaTypeFor(format);
    if (bytes.size() <= kModelImageMaxBytes && W <= kModelImageMaxSide && H <= kModelImageMaxSide) {
        return {bytes, mediaType, ImageDimensions{W, H, W, H}};
    }
    int w = W;
    int h = H;
    // The width is fitted first and the height test then works on the reduced values, so both may
    // apply. 3000 x 5000 becomes 2000 x 3333, then 1200 x 2000.
    if (w > kModelImageMaxSide) {
        h = roundInt(double(h) * kModelImageMaxSide / w);
        w = kModelImageMaxSide;
    }
    if (h > kModelImageMaxSide) {
        w = roundInt(double(w) * kModelImageMaxSide / h);
        h = kModelImageMaxSide;
    }
    const QImage scaled = resized(image, w, h);
    // Only PNG, and BMP turned into PNG, gets a lossless try; other formats go straight to JPEG.
    if (format == ImageFormatKind::png) {
        const QByteArray png = encode(scaled, "PNG");
        if (png.size() <= kModelImageMaxBytes) return {png, QStringLiteral("image/png"), ImageDimensions{W, H, w, h}};
    }
    for (int quality : {80, 60, 40, 20}) {
        const QByteArray jpeg = encode(scaled, "JPEG", quality);
        if (jpeg.size() <= kModelImageMaxBytes) {
            return {jpeg, QStringLiteral("image/jpeg"), ImageDimensions{W, H, w, h}};
        }
    }
    // Scales from the original image rather than from the reduced one, so the pixels are resampled
    // only once. From 2000 x 1500 this gives 1000 x 750; a width already below 1000 is kept.
    const int lastW = std::min(w, 1000);
    const int lastH = roundInt(double(h) * lastW / w);
    return {encode(resized(image, lastW, lastH), "JPEG", 20), QStringLiteral("image/jpeg"),
            ImageDimensions{W, H, lastW, lastH}};
}

QCoro::Task<ProcessedChatImage> compressForModel(QByteArray bytes) {
    // These two tests repeat those of the Sync function so that hopeless input fails without
    // taking up a worker thread.
    if (bytes.isEmpty()) throw ImageFormatError(QStringLiteral("Image file is empty (0 bytes)"));
    if (sniffImageFormat(bytes) == ImageFormatKind::heic) {
        throw ImageFormatError(QStringLiteral("This HEIC image could not be decoded on the current platform."));
    }
    auto work = onWorker([bytes] { return compressForModelSync(bytes); });
    ProcessedChatImage image = co_await std::move(work);
    co_return image;
}

// PNG input stays PNG through the four scales, other input is written as JPEG at quality 80; the
// 600 and 400 pixel steps use JPEG for both.
ProcessedChatImage compressToMaxBytesSync(const QByteArray &bytes, qint64 limit) {
    const ImageFormatKind format = sniffImageFormat(bytes);
    const QImage image = decodeOrThrow(bytes);
    const int W = image.width();
    const int H = image.height();
    // The test comes after decoding because even an unchanged image needs its dimensions, and
    // undecodable bytes must throw whatever their size.
    if (bytes.size() <= limit) {
        return {bytes, format == ImageFormatKind::bmp ? QStringLiteral("image/bmp") : mediaTypeFor(format),
                ImageDimensions{W, H, W, H}};
    }
    const bool png = format == ImageFormatKind::png;
    // Scale 1.0 comes first because re-encoding alone may save enough. Each scale applies to the
    // original: 1000 x 800 is tried at 1000 x 800, 750 x 600, 500 x 400 and 250 x 200.
    for (double scale : {1.0, 0.75, 0.5, 0.25}) {
        const int w = roundInt(W * scale);
        const int h = roundInt(H * scale);
        const QImage scaled = resized(image, w, h);
        const QByteArray out = png ? encode(scaled, "PNG") : encode(scaled, "JPEG", 80);
        if (out.size() <= limit) {
            return {out, png ? QStringLiteral("image/png") : QStringLiteral("image/jpeg"),
                    ImageDimensions{W, H, scaled.width(), scaled.height()}};
        }
    }
    const QImage inside600 = resizeInside(image, 600);
    const QByteArray at600 = encode(inside600, "JPEG", 50);
    if (at600.size() <= limit) {
        return {at600, QStringLiteral("image/jpeg"), ImageDimensions{W, H, inside600.width(), inside600.height()}};
    }
    const QImage inside400 = resizeInside(image, 400);
    return {encode(inside400, "JPEG", 20), QStringLiteral("image/jpeg"),
            ImageDimensions{W, H, inside400.width(), inside400.height()}};
}

QCoro::Task<ProcessedChatImage> compressForTokenBudget(QByteArray bytes) {
    auto work = onWorker([bytes] { return compressToMaxBytesSync(bytes, kModelImageTokenBudgetBytes); });
    ProcessedChatImage image = co_await std::move(work);
    co_return image;
}

std::optional<QString> createImageMetadataText(const ImageDimensions &d) {
    // Also protects the division by displayWidth below.
    if (d.displayWidth <= 0 || d.displayHeight <= 0) return std::nullopt;
    if (d.displayWidth == d.sourceWidth && d.displayHeight == d.sourceHeight) return std::nullopt;
    return QStringLiteral("[Image: original ") + QString::number(d.sourceWidth) + QLatin1Char('x') +
           QString::number(d.sourceHeight) + QStringLiteral(", displayed at ") + QString::number(d.displayWidth) +
           QLatin1Char('x') + QString::number(d.displayHeight) + QStringLiteral(". Multiply coordinates by ") +
           QString::number(double(d.sourceWidth) / d.displayWidth, 'f', 2) +
           QStringLiteral(" to map to original image.]");
}

}  // namespace tl

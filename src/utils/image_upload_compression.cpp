/*
 * Recognises image formats from their leading bytes and re-encodes pictures as JPEG with a bounded
 * longer side. The two off-thread entry points hand a lambda to a worker, which keeps either the
 * bytes or the exception; a coroutine then awaits that outcome and returns or rethrows it to the
 * awaiting caller. The source size limit is checked in those lambdas, so a direct call of the
 * synchronous compressor is not held to it.
 */
#include "utils/image_upload_compression.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>

namespace tl {

QString toString(ImageFormatKind kind) {
    switch (kind) {
    case ImageFormatKind::jpeg: return QStringLiteral("ImageFormatKind.jpeg");
    case ImageFormatKind::png: return QStringLiteral("ImageFormatKind.png");
    case ImageFormatKind::gif: return QStringLiteral("ImageFormatKind.gif");
    case ImageFormatKind::webp: return QStringLiteral("ImageFormatKind.webp");
    case ImageFormatKind::bmp: return QStringLiteral("ImageFormatKind.bmp");
    case ImageFormatKind::heic: return QStringLiteral("ImageFormatKind.heic");
    case ImageFormatKind::unknown: break;
    }
    return QStringLiteral("ImageFormatKind.unknown");
}

ImageFormatKind sniffImageFormat(const QByteArray &bytes) {
    // The furthest byte read below is offset 11 (the end of "WEBP" or of a brand), so twelve bytes
    // make every test in range.
    if (bytes.size() <= 11) return ImageFormatKind::unknown;
    const auto at = [&](qsizetype offset, const char *text) {
        return bytes.mid(offset, qsizetype(qstrlen(text))) == QByteArray(text);
    };
    // Plain char may be signed, where 0xFF would read as -1 and never equal the constant.
    const auto u = [&](qsizetype i) { return quint8(bytes.at(i)); };
    if (u(0) == 0xFF && u(1) == 0xD8 && u(2) == 0xFF) return ImageFormatKind::jpeg;
    if (u(0) == 0x89 && at(1, "PNG")) return ImageFormatKind::png;
    if (at(0, "GIF8")) return ImageFormatKind::gif;
    if (at(0, "BM")) return ImageFormatKind::bmp;
    if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormatKind::webp;
    // Bytes 4 to 7 hold the box type and 8 to 11 the major brand; a brand outside the list, such
    // as "avif", ends as unknown.
    if (at(4, "ftyp")) {
        const QByteArray brand = bytes.mid(8, 4);
        for (const char *b : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"}) {
            if (brand == b) return ImageFormatKind::heic;
        }
    }
    return ImageFormatKind::unknown;
}

QByteArray compressToJpeg(const QByteArray &bytes, const QString &sourcePath,
                          const std::function<void(const QString &)> &log) {
    // No native compressor on this platform: the in-process encoder does the work.
    if (log) log(QStringLiteral("[image] native compressor unavailable; using the in-process encoder"));
    const QString lowerPath = sourcePath.toLower();
    // Either sign is enough: the suffix refuses whatever the bytes are, and the sniff catches HEIC
    // data under another name or with an empty path. Testing before the decode gives the user the
    // specific message.
    if (lowerPath.endsWith(QLatin1String(".heic")) || lowerPath.endsWith(QLatin1String(".heif")) ||
        sniffImageFormat(bytes) == ImageFormatKind::heic) {
        throw ImageFormatError(QStringLiteral(
            "This HEIC image could not be decoded on the current platform. Try copying the image again from Preview, "
            "or use the gallery picker."));
    }
    QImage image;
    if (!image.loadFromData(bytes)) {
        throw ImageFormatError(QStringLiteral("Could not decode image — unsupported format or corrupt file."));
    }
    const int w = image.width();
    const int h = image.height();
    // The longer side becomes 1280 and the other follows in proportion: 4000x3000 gives 1280x960,
    // 3000x4000 gives 960x1280. Smaller images are never enlarged.
    if (std::max(w, h) > kUploadMaxSide) {
        image = w < h ? image.scaledToHeight(kUploadMaxSide, Qt::SmoothTransformation)
                      : image.scaledToWidth(kUploadMaxSide, Qt::SmoothTransformation);
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // JPEG has no alpha channel.
    if (image.hasAlphaChannel()) image = image.convertToFormat(QImage::Format_RGB32);
    image.save(&buffer, "JPEG", kUploadJpegQuality);
    return out;
}

namespace {

ImageFormatError uploadTooLarge() {
    return ImageFormatError(QStringLiteral("图片过大（超过 %1 MB）").arg(kUploadMaxSourceBytes / (1024 * 1024)));
}

// `error` stays null when the work succeeded; otherwise `bytes` is empty.
struct JpegOutcome {
    QByteArray bytes;
    std::exception_ptr error;
};

/// Runs `work` on a worker thread, keeping what it throws.
template <typename Work>
QFuture<JpegOutcome> jpegOnWorker(Work work) {
    return QtConcurrent::run([work] {
        JpegOutcome outcome;
        try {
            outcome.bytes = work();
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

/// The worker's bytes; what it threw is thrown here.
QCoro::Task<QByteArray> jpegResult(QFuture<JpegOutcome> running) {
    const JpegOutcome outcome = co_await running;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.bytes;
}

}  // namespace

QCoro::Task<QByteArray> compressToJpegOffThread(QByteArray bytes, QString sourcePath) {
    // The lambda owns copies, since this function returns while the worker may still be running.
    return jpegResult(jpegOnWorker([bytes, sourcePath] {
        if (bytes.size() > kUploadMaxSourceBytes) throw uploadTooLarge();
        return compressToJpeg(bytes, sourcePath);
    }));
}

QCoro::Task<QByteArray> compressFileToJpegOffThread(QString path) {
    return jpegResult(jpegOnWorker([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw ImageFormatError(file.errorString());
        if (file.size() > kUploadMaxSourceBytes) throw uploadTooLarge();
        // The read is capped as well, so a file that grows after the size check brings in at most
        // one byte over the limit.
        return compressToJpeg(file.read(kUploadMaxSourceBytes + 1), path);
    }));
}

}  // namespace tl

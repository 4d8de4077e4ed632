#pragma once
// Image format sniffing by magic bytes, and the JPEG compression of images uploaded by the user
// (chat pictures, profile photos, captured photos, images in tool results).
#include <QByteArray>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"

namespace tl {

/// An image that cannot be decoded (or is empty, or of a format the platform cannot read).
class ImageFormatError : public TlError {
public:
    using TlError::TlError;
};

enum class ImageFormatKind { jpeg, png, gif, webp, bmp, heic, unknown };

/// "ImageFormatKind." + the member's name.
QString toString(ImageFormatKind kind);

/// The format named by the first bytes; unknown for 11 bytes or fewer.
ImageFormatKind sniffImageFormat(const QByteArray &bytes);

/// The longer side of a compressed upload.
inline constexpr int kUploadMaxSide = 1280;
inline constexpr int kUploadJpegQuality = 78;

/// JPEG bytes of the image, its longer side at most 1280 pixels. Throws ImageFormatError for
/// HEIC input and for bytes that cannot be decoded. `log` hears which encoder was used.
QByteArray compressToJpeg(const QByteArray &bytes, const QString &sourcePath = QString(),
                          const std::function<void(const QString &)> &log = {});

/// The largest picture a user may hand in (picked, dropped or pasted): it is read whole and
/// decoded before it is compressed.
inline constexpr qint64 kUploadMaxSourceBytes = 50 * 1024 * 1024;

/// compressToJpeg on a worker thread, so that the interface stays responsive; bytes over
/// kUploadMaxSourceBytes throw ImageFormatError without being decoded.
QCoro::Task<QByteArray> compressToJpegOffThread(QByteArray bytes, QString sourcePath = QString());
/// The same for a file, read on the worker too; throws ImageFormatError for a file over the
/// limit (checked before it is read) or one that cannot be read.
QCoro::Task<QByteArray> compressFileToJpegOffThread(QString path);

}  // namespace tl

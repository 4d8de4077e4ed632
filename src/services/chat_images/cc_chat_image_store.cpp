/*
 * Stores chat images on disk, makes their previews, removes old ones and decides which image
 * references may be read back. saveChatImage checks the folder name, compresses the bytes,
 * re-encodes unknown formats, writes the file and returns a reference with a file URL and a
 * thumbnail. cleanupChatImages later walks the same tree on a worker thread and deletes by age.
 * ChatImageSources is the reading side: it accepts local URLs only below its root and remote ones
 * only on the storage host. The root from chatImagesRootPath ties these parts together, so a
 * change there affects saving, cleanup and reading alike.
 */
#include "services/chat_images/cc_chat_image_store.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/image_upload_compression.h"

namespace tl {

namespace {

QString chatImageExtensionFor(const QString &mediaType) {
    if (mediaType == QLatin1String("image/png")) return QStringLiteral("png");
    if (mediaType == QLatin1String("image/gif")) return QStringLiteral("gif");
    if (mediaType == QLatin1String("image/webp")) return QStringLiteral("webp");
    // JPEG is also the fallback for media types not listed above.
    return QStringLiteral("jpg");
}

// No format is named, so the reader works it out from the content. Empty or undecodable bytes give
// a null image, which callers must test for.
QImage chatImageDecode(const QByteArray &bytes) {
    if (bytes.isEmpty()) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

/// JPEG has no alpha channel: transparent pixels go onto white instead of the encoder's black.
QImage chatImageOpaque(const QImage &image) {
    if (!image.hasAlphaChannel()) return image;
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    // The painter has to finish before the image is returned; otherwise it would still be active
    // on an image that is being handed out.
    painter.end();
    return flat;
}

/// A format the sniffer does not know (TIFF, for one) passes compression unchanged under
/// "image/jpeg"; it is re-encoded so the saved ".jpg" really is a JPEG that every model takes.
/// None when it cannot be re-encoded; the bytes are then kept as they came.
std::optional<ProcessedChatImage> chatImageAsRealJpeg(const ProcessedChatImage &image) {
    const QImage decoded = chatImageDecode(image.bytes);
    if (decoded.isNull()) return std::nullopt;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!chatImageOpaque(decoded).save(&buffer, "JPEG", 80)) return std::nullopt;
    // The dimensions are carried over because re-encoding changes the format and not the size.
    return ProcessedChatImage{jpeg, QStringLiteral("image/jpeg"), image.dimensions};
}

// Looks exactly one level deep: loose files in the root are left alone, and a subfolder inside a
// conversation folder is not entered and keeps that folder in place. Linked folders are skipped,
// so the walk does not delete inside a link's target.
int chatImageCleanupWalk(const QString &root, const QDateTime &cutoff) {
    int deleted = 0;
    const QFileInfoList folders =
        QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &folder : folders) {
        QDir dir(folder.absoluteFilePath());
        const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &file : files) {
            const QDateTime modified = file.lastModified();
            // A file whose time cannot be read is kept, and so is one modified exactly at the
            // cutoff.
            if (!modified.isValid() || modified >= cutoff) continue;
            // Only successful removals count; a file that cannot be deleted stays and the walk
            // goes on.
            if (QFile::remove(file.absoluteFilePath())) ++deleted;
        }
        // rmdir refuses a folder that still holds anything, which is what we want.
        if (dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            QDir(root).rmdir(folder.fileName());
    }
    return deleted;
}

}  // namespace

QString chatImagesRootPath(const QString &userId) {
    return FsPaths::join(FileToolsSandbox::userRootPath(userId), QStringLiteral("tmp/chat-images"));
}

QString chatImageFolderPath(const QString &userId, const QString &folderName) {
    if (folderName.isEmpty() || folderName == QLatin1String(".") || folderName == QLatin1String("..") ||
        folderName.contains(u'/') || folderName.contains(u'\\') || folderName.contains(QChar(0))) {
        throw ArgumentError(QStringLiteral("Invalid chat image folder name: ") + folderName);
    }
    return FsPaths::join(chatImagesRootPath(userId), folderName);
}

QCoro::Task<ChatImageRef> saveChatImage(QByteArray bytes, QString folderName, QString userId) {
    // The folder name is checked before any work is done on the image.
    const QString folder = chatImageFolderPath(userId, folderName);
    auto compressing = compressForModel(std::move(bytes));
    ProcessedChatImage image = co_await std::move(compressing);
    if (sniffImageFormat(image.bytes) == ImageFormatKind::unknown) {
        // Decoding and encoding run on a worker thread. The lambda holds its own copy of the
        // image, so it does not depend on the coroutine's variable, which is replaced afterwards.
        auto future = QtConcurrent::run([image] { return chatImageAsRealJpeg(image); });
        std::optional<ProcessedChatImage> jpeg = co_await future;
        if (jpeg) image = std::move(*jpeg);
    }

    auto making = FileToolsSandbox::ensureDir(folder);
    co_await std::move(making);
    const QString path = folder + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + u'.' +
                         chatImageExtensionFor(image.mediaType);
    QFile file(path);
    // Writes are buffered, so a full disk may show up only at flush; that is why flush is part of
    // the test. A short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly) || file.write(image.bytes) != image.bytes.size() || !file.flush()) {
        // The reason is read first because close() resets the error text. The partial file is then
        // removed so that no truncated image stays behind.
        const QString reason = file.errorString();
        file.close();
        file.remove();
        throw StateError(QStringLiteral("cannot write ") + path + QStringLiteral(": ") + reason);
    }
    file.close();

    ChatImageRef ref;
    ref.index = 0;
    // fromLocalFile escapes characters such as # in the path, and localFile reverses this with
    // toLocalFile.
    ref.sourceUrl = QUrl::fromLocalFile(path).toString();
    // Made from the compressed bytes, so the preview matches the saved file. A failed thumbnail
    // only leaves the field unset; the image is already stored.
    const QString thumbnail = generateThumbnailB64Sync(image.bytes);
    if (!thumbnail.isEmpty()) ref.thumbnailB64 = thumbnail;
    co_return ref;
}

QString generateThumbnailB64Sync(const QByteArray &bytes) {
    const QImage image = chatImageDecode(bytes);
    if (image.isNull()) return QString();
    const int w = image.width();
    const int h = image.height();
    const int longer = std::max(w, h);
    // Scales by the longer side and never above 1. A 4000 x 3000 image gets 128 / 4000 = 0.032 and
    // becomes 128 x 96.
    const double scale = longer <= kChatImageThumbnailSide ? 1.0 : double(kChatImageThumbnailSide) / longer;
    // The lower bound matters for very thin images: 5000 x 10 scales to a height of 0.256, which
    // rounds to 0 and is raised to 1.
    const int tw = std::max(1, int(std::lround(w * scale)));
    const int th = std::max(1, int(std::lround(h * scale)));
    const QImage thumb = (tw == w && th == h)
                             ? image
                             : image.scaled(tw, th, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!chatImageOpaque(thumb).save(&buffer, "JPEG", kChatImageThumbnailQuality)) return QString();
    return QString::fromLatin1(jpeg.toBase64());
}

QCoro::Task<QString> generateThumbnailB64(QByteArray bytes) { co_return generateThumbnailB64Sync(bytes); }

QCoro::Task<int> cleanupChatImages(QString userId) {
    const QString root = chatImagesRootPath(userId);
    // A user who never saved an image has no folder yet, which is not an error.
    if (!QFileInfo(root).isDir()) co_return 0;
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addDays(-kChatImageRetentionDays);
    // The walk touches the disk file by file; it runs off the event loop.
    auto walking = QtConcurrent::run([root, cutoff] { return chatImageCleanupWalk(root, cutoff); });
    const int deleted = co_await walking;
    co_return deleted;
}

// ---------------------------------------------------------------------------------------------

ChatImageSources::ChatImageSources(QString chatImagesRoot, QUrl storageBase)
    : _root(std::move(chatImagesRoot)), _storage(std::move(storageBase)) {}

ChatImageSources ChatImageSources::forUser(const std::optional<QString> &userId, const QString &backendUrl) {
    QString root;
    // The warmed test must come before chatImagesRootPath, which throws until the app-data root is
    // known. An empty root makes localFile refuse everything.
    if (userId && !userId->isEmpty() && FileToolsSandbox::isWarmed()) root = chatImagesRootPath(*userId);
    return ChatImageSources(root, backendUrl.isEmpty() ? QUrl() : QUrl(backendUrl));
}

// Checks run from cheap to costly, and the first failure sets the reason. On success `why` is left
// untouched.
std::optional<QString> ChatImageSources::localFile(const QUrl &url, QString *why) const {
    const auto refuse = [why](const QString &reason) -> std::optional<QString> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (!url.isLocalFile()) return refuse(QStringLiteral("not a file URL"));
    if (_root.isEmpty()) return refuse(QStringLiteral("no chat-images folder"));
    const QString root = QFileInfo(_root).canonicalFilePath();
    if (root.isEmpty()) return refuse(QStringLiteral("the chat-images folder does not exist"));
    const QFileInfo file(url.toLocalFile());
    // Links are resolved before the comparison, so a link inside the folder to a file outside
    // it is refused as well. Paths compare case-sensitively.
    const QString canonical = file.canonicalFilePath();
    if (canonical.isEmpty()) return refuse(QStringLiteral("no such file"));
    // The added slash keeps out neighbours that merely share the prefix, such as
    // "chat-images-old", and also the root folder itself.
    if (!canonical.startsWith(root + u'/')) return refuse(QStringLiteral("outside the chat-images folder"));
    if (!QFileInfo(canonical).isFile()) return refuse(QStringLiteral("not a regular file"));
    // Returns the resolved path, so the caller opens the path that was compared and not the link
    // it came from.
    return canonical;
}

bool ChatImageSources::allowsRemote(const QUrl &url) const {
    if (!_storage.isValid() || _storage.host().isEmpty() || !url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    if (scheme != _storage.scheme().toLower()) return false;
    if (url.host().compare(_storage.host(), Qt::CaseInsensitive) != 0) return false;
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return url.port(defaultPort) == _storage.port(defaultPort);
}

}  // namespace tl

/*
 * Answers QML image requests by fetching the file through the image cache and decoding it. The
 * request returns an unfinished response at once and queues the work to the application's thread.
 * There a coroutine waits for the cached file, decodes it and hands image or error to the
 * response, whose finished signal tells the view to collect the texture.
 */
#include "app/components/cached_image_provider.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QPointer>
#include <QUrl>

#include "services/image_cache/image_cache.h"

namespace tl {
namespace {

class CachedImageResponse : public QQuickImageResponse {
public:
    QQuickTextureFactory *textureFactory() const override { return QQuickTextureFactory::textureFactoryForImage(_image); }
    QString errorString() const override { return _error; }
    // Both fields are set before the signal, because the receiver may read them as soon as it is
    // emitted.
    void finish(QImage image, QString error) {
        _image = std::move(image);
        _error = std::move(error);
        Q_EMIT finished();
    }

private:
    QImage _image;
    QString _error;
};

// The arguments are taken by value: the coroutine runs on after the lambda that started it has
// returned.
QCoro::Task<void> loadInto(QPointer<CachedImageResponse> response, QUrl url, QSize requested) {
    QImage image;
    QString error;
    try {
        const QString file = co_await TolvaneImageCacheManager::instance().file(url);
        QImageReader reader(file);
        // Fits the image into the requested box: 4000x3000 asked for at 200x200 is decoded as
        // 200x150. A request with a side of zero or less keeps the full size.
        if (requested.isValid() && !requested.isEmpty()) reader.setScaledSize(reader.size().scaled(requested, Qt::KeepAspectRatio));
        image = reader.read();
        if (image.isNull()) error = reader.errorString();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    // Reached after success, a failed decode or a standard exception alike, since a view whose
    // response never finishes would go on waiting. If the response was deleted meanwhile, the
    // result is dropped.
    if (response) response->finish(std::move(image), std::move(error));
}

}  // namespace

QQuickImageResponse *CachedImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize) {
    auto *response = new CachedImageResponse;
    // The address arrives percent-encoded within the image URL, so %2F has to become a slash again
    // first.
    const QUrl url(QUrl::fromPercentEncoding(id.toUtf8()));
    QPointer<CachedImageResponse> guard(response);
    // The cache lives on the application's thread; the view may ask from its loader thread.
    QMetaObject::invokeMethod(qApp, [guard, url, requestedSize] { loadInto(guard, url, requestedSize); }, Qt::QueuedConnection);
    return response;
}

}  // namespace tl

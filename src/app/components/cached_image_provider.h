#pragma once
// "image://tolvanecache/<address>": network images of the QML views loaded through the image
// cache, so that a photo is downloaded once and read from disk afterwards.
#include <QQuickAsyncImageProvider>

namespace tl {

class CachedImageProvider : public QQuickAsyncImageProvider {
public:
    static constexpr const char *kProviderId = "tolvanecache";
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;
};

}  // namespace tl

// The image provider behind the cached photo: a network image is fetched through the image cache
// (once) and handed to the view; a failed download is reported as the response's error.
#include <gtest/gtest.h>

#include <QImage>
#include <QQuickTextureFactory>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "app/components/cached_image_provider.h"
#include "services/image_cache/image_cache.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// A local HTTP server plays the remote host, and the provider is driven in steps: request a
// response, wait for its finished signal, then read the error or take the texture. The image cache
// manager is shared static state, so it is pointed at temporary preferences and a temporary folder
// before the first fetch and reset at the end.
TEST(CachedImageProviderTest, NetworkImagesComeThroughTheCacheAndFailuresCarryTheirError) {
    if (QStandardPaths::findExecutable("python3").isEmpty()) TL_PEER_MISSING() << "python3 serves the image";
    QTemporaryDir dir;
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(dir.filePath("p.png")));
    test::LoopbackServerProcess server;
    const quint16 port = test::serveFolderOverHttp(server, dir.path());
    ASSERT_NE(port, 0) << "python3's http.server did not serve the picture";
    Preferences prefs(dir.filePath("prefs.json"));
    TolvaneImageCacheManager::configureForTesting(&prefs, dir.filePath("cache"));
    TolvaneImageCacheManager::setTrustedBackend(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));

    CachedImageProvider provider;
    auto fetch = [&](const QString &url) {
        // The whole URL is percent-encoded because it travels as a single image id, slashes and
        // colon included. The empty QSize asks for no particular size, so the 40 by 30 picture
        // should come back as 40 by 30.
        std::unique_ptr<QQuickImageResponse> response(
            provider.requestImageResponse(QString::fromUtf8(QUrl::toPercentEncoding(url)), QSize()));
        // The spy's wait counts only signals emitted while it waits, so finished has to arrive
        // from the event loop, not from inside the request call.
        QSignalSpy done(response.get(), &QQuickImageResponse::finished);
        EXPECT_TRUE(done.wait(20000));
        return response;
    };
    const QString url = QStringLiteral("http://127.0.0.1:%1/p.png").arg(port);
    auto ok = fetch(url);
    EXPECT_TRUE(ok->errorString().isEmpty());
    std::unique_ptr<QQuickTextureFactory> texture(ok->textureFactory());
    EXPECT_EQ(texture->image().size(), QSize(40, 30));
    EXPECT_EQ(TolvaneImageCacheManager::instance().entryCount(), 1);

    auto missing = fetch(QStringLiteral("http://127.0.0.1:%1/none.png").arg(port));
    EXPECT_TRUE(missing->errorString().contains("404")) << missing->errorString().toStdString();
    // The manager outlives this test while prefs and dir are locals, so it is detached from them
    // before they are destroyed.
    TolvaneImageCacheManager::configureForTesting(nullptr, QString());
}

}  // namespace TL_UNITY_ID

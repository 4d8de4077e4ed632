#pragma once
// What the application asks of the web engine, implemented by the plugin that alone links it
// (libtolvane_webengine): the engine's libraries cost tens of megabytes the moment they are
// loaded, and only the code editor, the page previews and the map show web pages.
#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <functional>

namespace tl {

/// The bytes and type of a file an application scheme serves; an empty type refuses the request.
struct WebResource {
    QByteArray bytes;
    QByteArray mimeType;
};
using WebResourceServer = std::function<WebResource(const QUrl &)>;

class WebEngineBackend {
public:
    virtual ~WebEngineBackend() = default;
    /// A secure scheme with a host part; only before the first profile or page exists.
    virtual void registerScheme(const QByteArray &name, bool corsEnabled) = 0;
    virtual QObject *defaultProfile() = 0;
    /// A profile kept in memory only, owned by `parent`.
    virtual QObject *createOffTheRecordProfile(QObject *parent) = 0;
    /// GET requests for `scheme` in `profile` answered by `serve`; other methods are refused.
    virtual void serveScheme(QObject *profile, const QByteArray &scheme, WebResourceServer serve) = 0;
    /// Image requests of `profile` carry this User-Agent header.
    virtual void setImageUserAgent(QObject *profile, const QByteArray &userAgent) = 0;
};

}  // namespace tl

#define TL_WEB_ENGINE_BACKEND_IID "org.tolvane.WebEngineBackend/1"
Q_DECLARE_INTERFACE(tl::WebEngineBackend, TL_WEB_ENGINE_BACKEND_IID)

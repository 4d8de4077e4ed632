// The one place that links the web engine: loaded by webEngine() when a web view is first needed.
#include <QBuffer>
#include <QQuickWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QtPlugin>

#include "app/coding/web_engine_backend.h"

namespace {

// Stands between the application's plain serve function and the engine's request job: the function
// only sees an address and returns bytes with a type, and this class turns that into a reply or a
// failure.
class ResourceSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    ResourceSchemeHandler(tl::WebResourceServer serve, QObject *parent) : QWebEngineUrlSchemeHandler(parent), _serve(std::move(serve)) {}
    void requestStarted(QWebEngineUrlRequestJob *job) override {
        // Refused before _serve is called, so the serve function need not know about methods that
        // carry a body.
        if (job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        tl::WebResource resource = _serve(job->requestUrl());
        // The type decides, not the bytes: a resource with a type and no bytes is still answered,
        // as an empty file.
        if (resource.mimeType.isEmpty()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // The engine reads the device after this function has returned, so the buffer can't be a
        // local. As a child of the job it lives as long as the request and is deleted with it.
        auto *buffer = new QBuffer(job);
        buffer->setData(resource.bytes);
        job->reply(resource.mimeType, buffer);
    }

private:
    tl::WebResourceServer _serve;
};

class ImageUserAgentInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    ImageUserAgentInterceptor(QByteArray userAgent, QObject *parent) : QWebEngineUrlRequestInterceptor(parent), _userAgent(std::move(userAgent)) {}
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        // Pages, scripts and other resource types keep the profile's own header.
        if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeImage) info.setHttpHeader("User-Agent", _userAgent);
    }

private:
    QByteArray _userAgent;
};

}  // namespace

// Profiles leave here as plain QObject pointers and are cast back when they return, so callers
// need none of the engine's headers.
class TolvaneWebEnginePlugin : public QObject, public tl::WebEngineBackend {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TL_WEB_ENGINE_BACKEND_IID)
    Q_INTERFACES(tl::WebEngineBackend)
public:
    void registerScheme(const QByteArray &name, bool corsEnabled) override {
        QWebEngineUrlScheme scheme(name);
        // Host syntax means an address of the scheme has a host but no port or user name.
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        scheme.setFlags(corsEnabled ? QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled
                                    : QWebEngineUrlScheme::Flags(QWebEngineUrlScheme::SecureScheme));
        QWebEngineUrlScheme::registerScheme(scheme);
    }
    QObject *defaultProfile() override { return QQuickWebEngineProfile::defaultProfile(); }
    QObject *createOffTheRecordProfile(QObject *parent) override {
        auto *profile = new QQuickWebEngineProfile(parent);
        profile->setOffTheRecord(true);
        return profile;
    }
    void serveScheme(QObject *profile, const QByteArray &scheme, tl::WebResourceServer serve) override {
        // An object that is no Quick profile is ignored without notice. The profile doesn't take
        // ownership of an installed handler, so the handler is made its child and goes with it.
        if (auto *p = qobject_cast<QQuickWebEngineProfile *>(profile)) p->installUrlSchemeHandler(scheme, new ResourceSchemeHandler(std::move(serve), p));
    }
    void setImageUserAgent(QObject *profile, const QByteArray &userAgent) override {
        // A profile has one interceptor at a time: a later call replaces the header used so far.
        if (auto *p = qobject_cast<QQuickWebEngineProfile *>(profile)) p->setUrlRequestInterceptor(new ImageUserAgentInterceptor(userAgent, p));
    }
};

#include "web_engine_plugin.moc"

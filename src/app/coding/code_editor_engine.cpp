#include "app/coding/code_editor_engine.h"

#include <QBuffer>
#include <QFile>
#include <QQuickItem>
#include <QQuickWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <unistd.h>

#include "app/coding/preview_tabs.h"

namespace tl {

namespace {

constexpr char kScheme[] = "tl-editor";

class CodeEditorSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override {
        if (job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        CodeEditorResource resource = codeEditorResource(job->requestUrl());
        if (resource.mimeType.isEmpty()) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto *buffer = new QBuffer(job);
        buffer->setData(resource.bytes);
        job->reply(resource.mimeType, buffer);
    }
};

QByteArray mimeTypeOf(const QString &path) {
    if (path.endsWith(u".html")) return "text/html";
    if (path.endsWith(u".js")) return "application/javascript";
    if (path.endsWith(u".css")) return "text/css";
    if (path.endsWith(u".ttf")) return "font/ttf";
    return "application/octet-stream";
}

}  // namespace

void prepareCodeEditorEngine() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    registerPreviewScheme();
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QtWebEngineQuick::initialize();
}

QUrl codeEditorPageUrl() {
    static const bool installed = [] {
        QQuickWebEngineProfile *profile = QQuickWebEngineProfile::defaultProfile();
        profile->installUrlSchemeHandler(kScheme, new CodeEditorSchemeHandler(profile));
        return true;
    }();
    Q_UNUSED(installed);
    return QUrl(QStringLiteral("tl-editor://app/editor.html"));
}

QObject *codeEditorOf(QObject *focus) {
    for (QObject *o = focus; o;) {
        if (o->inherits("QQuickWebEngineView")) return o->objectName() == u"monacoWebView" ? o : nullptr;
        auto *item = qobject_cast<QQuickItem *>(o);
        o = item && item->parentItem() ? item->parentItem() : o->parent();
    }
    return nullptr;
}

bool invokeCodeEditorEdit(QObject *focus, int intent) {
    static const char *commands[] = {"undo", "redo", "editor.action.clipboardCutAction", "editor.action.clipboardCopyAction",
                                     "editor.action.clipboardPasteAction", "editor.action.selectAll"};
    QObject *view = codeEditorOf(focus);
    auto *viewItem = qobject_cast<QQuickItem *>(view);
    QObject *editor = viewItem ? viewItem->parentItem() : nullptr;  // ThemedMonacoEditor
    QObject *controller = editor ? editor->property("controller").value<QObject *>() : nullptr;
    if (!controller || intent < 0 || intent > 5) return false;
    return QMetaObject::invokeMethod(controller, "trigger", Q_ARG(QString, QString::fromLatin1(commands[intent])));
}

CodeEditorResource codeEditorResource(const QUrl &url) {
    if (url.scheme() != QLatin1String(kScheme) || url.host() != u"app") return {};
    const QString path = url.path();
    if (path.contains(u"..")) return {};
    QString file;
    if (path == u"/editor.html" || path == u"/editor.js") file = QStringLiteral(":/code_editor") + path;
    else if (path == u"/qwebchannel.js") file = QStringLiteral(":/qtwebchannel/qwebchannel.js");
    else if (path.startsWith(u"/vs/")) file = QStringLiteral(":/monaco") + path;
    else return {};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return {f.readAll(), mimeTypeOf(path)};
}

}  // namespace tl

/*
 * Serves the Monaco page and its files from application resources and routes Edit menu commands to
 * the editor holding the focus. codeEditorPageUrl registers codeEditorResource as the scheme's
 * handler before it returns the address, so the page should be loaded through it. The focus
 * functions work on the item tree alone and need no registration.
 */
#include "app/coding/code_editor_engine.h"

#include <QFile>
#include <QQuickItem>

#include "app/coding/web_engine.h"

namespace tl {

namespace {

QByteArray mimeTypeOf(const QString &path) {
    if (path.endsWith(u".html")) return "text/html";
    if (path.endsWith(u".js")) return "application/javascript";
    if (path.endsWith(u".css")) return "text/css";
    if (path.endsWith(u".ttf")) return "font/ttf";
    return "application/octet-stream";
}

}  // namespace

QUrl codeEditorPageUrl() {
    // A function-local static, so the handler is installed once, on the default profile.
    static const bool installed = [] {
        WebEngineBackend &engine = webEngine();
        engine.serveScheme(engine.defaultProfile(), kCodeEditorScheme, codeEditorResource);
        return true;
    }();
    Q_UNUSED(installed);
    return QUrl(QStringLiteral("tl-editor://app/editor.html"));
}

QObject *codeEditorOf(QObject *focus) {
    for (QObject *o = focus; o;) {
        // The nearest web view decides: focus inside some other web view gives null.
        if (o->inherits("QQuickWebEngineView")) return o->objectName() == u"monacoWebView" ? o : nullptr;
        auto *item = qobject_cast<QQuickItem *>(o);
        // Prefers the visual parent and falls back to the QObject parent, for objects that are not
        // items or have no visual parent.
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
    // The range matches the six commands above; intent 3, for instance, runs the copy action.
    if (!controller || intent < 0 || intent > 5) return false;
    return QMetaObject::invokeMethod(controller, "trigger", Q_ARG(QString, QString::fromLatin1(commands[intent])));
}

CodeEditorResource codeEditorResource(const QUrl &url) {
    if (url.scheme() != QLatin1String(kCodeEditorScheme) || url.host() != u"app") return {};
    const QString path = url.path();
    if (path.contains(u"..")) return {};
    QString file;
    // The page's path is appended to a resource prefix, so "/vs/loader.js" is read from
    // ":/monaco/vs/loader.js". Unlisted paths give an empty result.
    if (path == u"/editor.html" || path == u"/editor.js") file = QStringLiteral(":/code_editor") + path;
    else if (path == u"/qwebchannel.js") file = QStringLiteral(":/qtwebchannel/qwebchannel.js");
    else if (path.startsWith(u"/vs/")) file = QStringLiteral(":/monaco") + path;
    else return {};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return {f.readAll(), mimeTypeOf(path)};
}

}  // namespace tl

#include "app/coding/web_engine.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPluginLoader>
#include <QQuickWindow>

#include <stdexcept>

#include <unistd.h>

#include "app/coding/code_editor_engine.h"
#include "app/coding/preview_tabs.h"
#include "utils/log.h"

namespace tl {

namespace {
WebEngineBackend *g_backend = nullptr;
}

void prepareWebEngine() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

WebEngineBackend &webEngine() {
    if (g_backend) return *g_backend;
    // Beside the executable where the application is installed, else where the build put it.
    QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/" TL_WEB_ENGINE_PLUGIN_NAME);
    if (!QFileInfo::exists(path)) path = QStringLiteral(TL_WEB_ENGINE_PLUGIN_BUILD_PATH);
    QPluginLoader loader(path);
    auto *backend = qobject_cast<WebEngineBackend *>(loader.instance());
    if (!backend) throw std::runtime_error("The web engine could not be loaded: " + loader.errorString().toStdString());
    // The code editor's workers fetch its files across origins; previews serve local documents.
    backend->registerScheme(kCodeEditorScheme, true);
    backend->registerScheme(kPreviewScheme, false);
    logLine(QStringLiteral("[webengine] loaded"));
    g_backend = backend;
    return *backend;
}

bool webEngineLoaded() { return g_backend != nullptr; }

QUrl WebEngineViews::load(const QUrl &view) {
    try {
        webEngine();
        return view;
    } catch (const std::exception &e) {
        logLine(QString::fromUtf8(e.what()));
        return {};
    }
}

}  // namespace tl

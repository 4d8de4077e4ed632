#include "app/coding/web_engine.h"

#include <QCoreApplication>
#include <QDir>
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
bool g_setGlIntegration = false;  // QT_XCB_GL_INTEGRATION was set here, for this process only
}

bool hasRenderingDevice() {
    if (!QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty()) return true;
    return QFileInfo::exists(QStringLiteral("/dev/nvidia0"));
}

void prepareWebEngine() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Without a rendering device every OpenGL is a software rasteriser: it draws this interface
    // slower than Qt Quick's own software renderer and keeps some 60 MB of its shader compiler
    // resident. The window then draws in software and no OpenGL is loaded (the web views
    // composite in software too); a QT_QUICK_BACKEND or QT_XCB_GL_INTEGRATION the environment
    // names is left to Qt.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && !hasRenderingDevice()) {
        if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
            qputenv("QT_XCB_GL_INTEGRATION", "none");
            g_setGlIntegration = true;
        }
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    } else {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    }
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

void releaseGraphicsEnvironment() {
    if (g_setGlIntegration) qunsetenv("QT_XCB_GL_INTEGRATION");
    g_setGlIntegration = false;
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

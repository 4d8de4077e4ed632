#include "app/coding/web_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QGuiApplication>
#include <QPluginLoader>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

namespace {

bool holdsWebView(const QQuickItem *item) {
    if (item->inherits("QQuickWebEngineView")) return true;
    const QList<QQuickItem *> children = item->childItems();
    return std::any_of(children.begin(), children.end(), [](const QQuickItem *c) { return holdsWebView(c); });
}

bool anyWebViewLeft() {
    const QWindowList windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.begin(), windows.end(), [](QWindow *w) {
        auto *quick = qobject_cast<QQuickWindow *>(w);
        return quick && holdsWebView(quick->contentItem());
    });
}

/// Gives back the resident pages of the engine's read-only mappings (its code, constants and
/// relocation tables). A mapping that holds only clean copies of the library file is dropped from
/// this process outright: the engine's helper processes map the same pages, which the kernel would
/// otherwise not take back from us, and what later runs maps them again from the file. A mapping
/// with private copies of its own (the relocated constants) is only offered to the kernel, since
/// dropping it would lose them. Writable mappings are left alone.
void pageOutEngineCode() {
#if defined(MADV_PAGEOUT)
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly)) return;
    struct Mapping {
        quintptr start = 0, end = 0;
        bool engineReadOnly = false;
        qint64 privateKb = -1;  // "Anonymous:" of the mapping; -1 until read
    };
    QList<Mapping> mappings;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        // A mapping's head, "start-end perms offset dev inode path", then "Key: value kB" lines.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.isEmpty()) continue;
        if (fields[0] == "Anonymous:" && !mappings.isEmpty()) {
            mappings.last().privateKb = fields.value(1).toLongLong();
            continue;
        }
        const QList<QByteArray> range = fields[0].split('-');
        if (range.size() != 2 || fields.size() < 5) continue;
        bool okStart = false, okEnd = false;
        Mapping m;
        m.start = range[0].toULongLong(&okStart, 16);
        m.end = range[1].toULongLong(&okEnd, 16);
        if (!okStart || !okEnd || m.end <= m.start) continue;
        m.engineReadOnly = fields.size() >= 6 && fields[5].contains("libQt6WebEngine") && !fields[1].contains('w');
        mappings << m;
    }
    qint64 released = 0;
    for (const Mapping &m : std::as_const(mappings)) {
        if (!m.engineReadOnly || m.privateKb < 0) continue;
        const int advice = m.privateKb == 0 ? MADV_DONTNEED : MADV_PAGEOUT;
        if (madvise(reinterpret_cast<void *>(m.start), m.end - m.start, advice) == 0) released += qint64(m.end - m.start);
    }
    if (released) logLine(QStringLiteral("[webengine] no view left: its code pages handed back"));
#endif
}

}  // namespace

void releaseIdleWebEngineSoon() {
    static QPointer<QTimer> timer;
    static int checksLeft = 0;
    static bool secondPass = false;
    if (!webEngineLoaded() || !QCoreApplication::instance()) return;
    if (!timer) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [] {
            // A view whose deletion is still on its way looks alive: look again a little later,
            // a few times; a view that stays (an unsaved document) keeps the engine as it is.
            if (anyWebViewLeft()) {
                if (--checksLeft > 0) timer->start();
                return;
            }
            // The panel's components and their script objects are no longer used by anything.
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                if (QQmlEngine *engine = qmlEngine(window)) {
                    engine->collectGarbage();
                    engine->trimComponentCache();
                }
            }
#if defined(__GLIBC__)
            // The C library keeps freed pages for later allocations, spread over every thread's
            // arena: the views' memory would stay resident.
            malloc_trim(0);
#endif
            pageOutEngineCode();
            // The engine's threads finish their tear-down (the page processes' exit, the
            // compositor's buffers) on their own time and touch its code meanwhile: once more
            // when that has settled.
            if (!secondPass) {
                secondPass = true;
                checksLeft = 1;
                timer->start(5000);
            }
        });
    }
    // Late enough that the views' deferred deletions and the engine's own tear-down have run.
    checksLeft = 5;
    secondPass = false;
    timer->start(2000);
}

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

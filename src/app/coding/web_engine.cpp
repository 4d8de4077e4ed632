#include "app/coding/web_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPluginLoader>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app/coding/code_editor_engine.h"
#include "app/coding/preview_tabs.h"
#include "app/idle_memory.h"
#include "utils/log.h"

namespace tl {

namespace {
WebEngineBackend *g_backend = nullptr;
bool g_setGlIntegration = false;  // QT_XCB_GL_INTEGRATION was set here, for this process only

/// The files mapped before the engine was loaded (the application's own libraries and fonts). The
/// files mapped since came with the engine, or were opened later and are as safely read again.
QSet<QByteArray> g_filesBeforeEngine;

QSet<QByteArray> mappedFiles() {
    QSet<QByteArray> files;
    for (const FileMapping &m : fileMappings()) files.insert(m.path);
    return files;
}

}  // namespace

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
    g_filesBeforeEngine = mappedFiles();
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

/// Gives back the resident pages of the read-only mappings of the files the engine brought (its
/// libraries' code, constants and relocation tables, its resource packs).
void pageOutEngineCode() {
    QList<FileMapping> engines;
    for (const FileMapping &m : fileMappings())
        if (!m.writable && !m.path.endsWith("(deleted)") && !g_filesBeforeEngine.contains(m.path)) engines << m;
    handBackCodeMappings(engines);
}

}  // namespace

void handBackCodeMappings(const QList<FileMapping> &mappings) {
#if defined(MADV_PAGEOUT)
    // The loader's lock is held while the loaded objects are walked, so none of their segments
    // can be unmapped, and the address given to something else, while a part of one is dropped.
    struct Walk {
        const QList<FileMapping> &mappings;
        QList<bool> dropped;
    } walk{mappings, QList<bool>(mappings.size(), false)};
    dl_iterate_phdr(
        [](dl_phdr_info *object, size_t, void *data) {
            auto &walk = *static_cast<Walk *>(data);
            const quintptr page = quintptr(getpagesize());
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = object->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
                const quintptr begin = (object->dlpi_addr + segment.p_vaddr) & ~(page - 1);
                const quintptr end = (object->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
                for (qsizetype m = 0; m < walk.mappings.size(); ++m) {
                    const FileMapping &mapping = walk.mappings[m];
                    if (walk.dropped[m] || mapping.privatePages != 0 || mapping.start < begin || mapping.end > end) continue;
                    madvise(reinterpret_cast<void *>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED);
                    walk.dropped[m] = true;
                }
            }
            return 0;
        },
        &walk);
    for (qsizetype m = 0; m < mappings.size(); ++m)
        if (!walk.dropped[m])
            madvise(reinterpret_cast<void *>(mappings[m].start), mappings[m].end - mappings[m].start, MADV_PAGEOUT);
#else
    Q_UNUSED(mappings);
#endif
}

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
            // The panel's components, their script objects and the pages of the engine's code.
            releaseIdleMemory();
            pageOutEngineCode();
            logLine(QStringLiteral("[webengine] no view left: its code pages handed back"));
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

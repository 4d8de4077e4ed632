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
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <optional>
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

/// The head line of a mapping in /proc/self/maps or smaps: "start-end perms offset dev inode path".
struct MappingHead {
    quintptr start = 0, end = 0;
    bool writable = false;
    QByteArray path;  // empty for anonymous memory
};

std::optional<MappingHead> parseMappingHead(const QByteArray &line) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 5) return std::nullopt;
    const QList<QByteArray> range = fields[0].split('-');
    if (range.size() != 2) return std::nullopt;
    bool okStart = false, okEnd = false;
    MappingHead head;
    head.start = range[0].toULongLong(&okStart, 16);
    head.end = range[1].toULongLong(&okEnd, 16);
    if (!okStart || !okEnd || head.end <= head.start) return std::nullopt;
    head.writable = fields[1].contains('w');
    // The path is what follows the inode, spaces and all.
    qsizetype at = 0;
    for (int field = 0; field < 5 && at >= 0; ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        at = line.indexOf(' ', at);
    }
    if (at >= 0) head.path = line.mid(at).trimmed();
    return head;
}

/// The files mapped before the engine was loaded (the application's own libraries and fonts). The
/// files mapped since came with the engine, or were opened later and are as safely read again.
QSet<QByteArray> g_filesBeforeEngine;

QSet<QByteArray> mappedFiles() {
    QSet<QByteArray> files;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return files;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (const std::optional<MappingHead> head = parseMappingHead(line); head && head->path.startsWith('/')) files.insert(head->path);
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
/// libraries' code, constants and relocation tables, its resource packs). A mapping that holds
/// only clean copies of its file is dropped from this process outright: the engine's helper
/// processes map the same pages, which the kernel would otherwise not take back from us, and what
/// later runs maps them again from the file. A mapping with private copies of its own (the
/// relocated constants) is only offered to the kernel, since dropping it would lose them. Writable
/// mappings are left alone.
void pageOutEngineCode() {
#if defined(MADV_PAGEOUT)
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly)) return;
    struct Mapping {
        MappingHead head;
        qint64 privateKb = -1;  // "Anonymous:" of the mapping; -1 until read
    };
    QList<Mapping> mappings;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        if (line.startsWith("Anonymous:")) {
            if (!mappings.isEmpty()) mappings.last().privateKb = line.mid(10).trimmed().split(' ').value(0).toLongLong();
        } else if (const std::optional<MappingHead> head = parseMappingHead(line)) {
            mappings << Mapping{*head};
        }
    }
    qint64 released = 0;
    for (const Mapping &m : std::as_const(mappings)) {
        const MappingHead &h = m.head;
        const bool cameWithEngine = h.path.startsWith('/') && !h.path.endsWith("(deleted)") && !g_filesBeforeEngine.contains(h.path);
        if (!cameWithEngine || h.writable || m.privateKb < 0) continue;
        const int advice = m.privateKb == 0 ? MADV_DONTNEED : MADV_PAGEOUT;
        if (madvise(reinterpret_cast<void *>(h.start), h.end - h.start, advice) == 0) released += qint64(h.end - h.start);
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

#pragma once
// The web engine, loaded on first use: the login page and the chat never load its libraries.
// A QML file that shows web pages (it imports QtWebEngine) is itself loaded only through
// `WebEngineViews.load(url)`, so that the application's schemes are registered before the
// engine starts.
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/coding/web_engine_backend.h"
#include "app/idle_memory.h"

namespace tl {

/// Before the application object: what the engine needs of it when it starts later (OpenGL
/// contexts shared with the window's, the OpenGL scene graph, or the software one on a machine
/// without a rendering device). Running as root, Chromium's sandbox cannot start, so it is
/// turned off only then.
void prepareWebEngine();
/// Once the application object exists: takes back what prepareWebEngine put into the environment
/// for this process, so that the programs it starts (a Bash command, a test's program) do not
/// inherit it.
void releaseGraphicsEnvironment();
/// Whether the machine has a device that renders (a DRM render node or a proprietary driver's
/// device); without one every OpenGL is a software rasteriser.
bool hasRenderingDevice();
/// Loads the engine's plugin and registers the application's schemes, once; throws when the
/// plugin cannot be loaded.
WebEngineBackend &webEngine();
/// Whether the engine's libraries are loaded (they are not until a web view is first needed).
bool webEngineLoaded();

/// Once no window shows or keeps a web view any more (the coding panel closed with nothing
/// unsaved): the freed heap goes back to the system, and so do the resident pages of the engine's
/// code, which only web views run. The engine stays loaded; a view made later reads its code
/// back from the library file. Coalesced: runs a few seconds after the last call.
void releaseIdleWebEngineSoon();

/// Hands back the resident pages of read-only `mappings` of files. Those that lie in a read-only
/// segment of a loaded library and hold only clean copies of it are dropped from this process
/// outright: the engine's helper processes map the same pages, so the kernel would not take them
/// back from us, and what runs them later reads them again from the file. The others (a library's
/// relocated constants, resource packs, fonts, a range another thread may have unmapped and reused
/// since it was listed) are only offered to the kernel, which loses nothing.
void handBackCodeMappings(const QList<FileMapping> &mappings);

class WebEngineViews : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit WebEngineViews(QObject *parent = nullptr) : QObject(parent) {}
    /// `view` (a QML file that shows web pages), after the engine is loaded; an empty URL when
    /// it cannot be.
    Q_INVOKABLE QUrl load(const QUrl &view);
};

}  // namespace tl

/*
 * Shows the text files of the open tabs in one shared Monaco editor, with a session per file tab
 * that has been active. Tab changes enter through syncTabs, which moves, drops and creates
 * sessions and then requests an activation; model changes and a ready editor request one too.
 * runActivations is the loop that swaps documents, one pass at a time, so two switches don't
 * interleave. Sessions are shared pointers because a coroutine may still hold one after its tab
 * has closed, and _epoch tells a running switch that the editor's documents were reset meanwhile.
 */
#include "app/coding/cc_file_editor_host.h"

#include <QDir>
#include <QGuiApplication>

#include <qcoro/qcorotimer.h>

#include "app/chat/chat_session_context.h"
#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "app/coding/monaco_editor_controller.h"
#include "app/coding/web_engine.h"
#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "chat_session/cc_add_to_chat.h"
#include "services/coding_workspace/editor_open_notifier.h"
#include "services/coding_workspace/language_detection.h"
#include "services/coding_workspace/open_tabs.h"
#include "utils/log.h"

namespace tl {

// Held by shared pointer: the two hashes, _shown and any waiting coroutine can refer to the same
// session.
struct CcFileEditorHost::Session {
    QString key;
    std::unique_ptr<CcTextFileEditorModel> model;
    QString document;  // uri text; empty until first shown
    // Captured when another document takes the editor, restored when this one returns; invalid
    // until the first capture and after a reset.
    QVariant viewState;
    // Set at teardown, so that a coroutine still holding the session stops after its wait.
    bool disposed = false;
};

namespace {

// The key under which a tab's session is stored; the tab id stands in when the tab carries no
// session key.
QString sessionKeyOf(const TabItem &tab) { return tab.sessionKey.isEmpty() ? tab.id : tab.sessionKey; }

QString errorText(const std::exception &e) {
    if (const auto *tl = dynamic_cast<const TlError *>(&e)) return tl->message();
    return QString::fromLocal8Bit(e.what());
}

/// The end of the current frame: the view has its final size by then.
QCoro::Task<void> nextFrame() {
    // About one frame at 60 Hz. This is a plain timer, not tied to actual rendering.
    auto sleeping = QCoro::sleepFor(std::chrono::milliseconds(16));
    co_await std::move(sleeping);
}

}  // namespace

CcFileEditorHost::CcFileEditorHost(QObject *parent) : QObject(parent) {
    // When the application comes to the front again, the keyboard goes back to the editor,
    // provided a file tab is active.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && activeSession()) refocus();
    });
    // Queued, so it runs from the event loop once construction is over. It picks up tabs that were
    // already open, for which no stateChanged would arrive.
    QMetaObject::invokeMethod(this, &CcFileEditorHost::syncTabs, Qt::QueuedConnection);
}

CcFileEditorHost::~CcFileEditorHost() {
    // Guarded pointers to the host are still set while this body runs, so this flag is what makes
    // the model signal handlers return early.
    _alive = false;
    if (_controller) {
        // Launched on the controller rather than on this host, which is going away.
        for (const char *id : {kSaveActionId, kAddToChatActionId}) launchGuarded(_controller, _controller->disposeAction(QString::fromLatin1(id)));
    }
    for (const SessionPtr &session : std::as_const(_sessions)) {
        session->disposed = true;
        session->model->dispose();
    }
    // The editor's page and its documents were the largest part of the window: give it back.
    releaseIdleWebEngineSoon();
}

const OpenTabsState &CcFileEditorHost::tabsState() const {
    // Static, so that the reference returned before classBegin stays valid.
    static const OpenTabsState none;
    return _tabs ? _tabs->state() : none;
}

// Null when there is no active tab, when it is not a file tab, or when its session has not been
// created yet.
CcFileEditorHost::SessionPtr CcFileEditorHost::activeSession() const {
    const TabItem *tab = tabsState().activeTab();
    if (!tab || tab->kind != TabKind::file) return nullptr;
    return _sessions.value(sessionKeyOf(*tab));
}

CcTextFileEditorModel *CcFileEditorHost::activeModel() const {
    const SessionPtr session = activeSession();
    return session ? session->model.get() : nullptr;
}

// The order decides: a file still loading counts as "editor", so no message flashes up before the
// result is known, and an error outranks the size and binary checks.
QString CcFileEditorHost::shown() const {
    const CcTextFileEditorModel *m = activeModel();
    if (!m || m->isLoading()) return QStringLiteral("editor");
    if (m->error()) return m->isMissing() ? QStringLiteral("missing") : QStringLiteral("error");
    if (m->isTooLarge()) return QStringLiteral("tooLarge");
    if (m->isBinary()) return QStringLiteral("binary");
    return QStringLiteral("editor");
}

QString CcFileEditorHost::message() const {
    const CcTextFileEditorModel *m = activeModel();
    return m && m->error() ? *m->error() : QString();
}

QString CcFileEditorHost::filePath() const {
    const CcTextFileEditorModel *m = activeModel();
    return m ? m->filePath() : QString();
}

// A conflict outranks a plain outside change when both hold. A model that is not usable gets no
// banner, as its message takes the editor's place.
QString CcFileEditorHost::banner() const {
    const CcTextFileEditorModel *m = activeModel();
    if (!m || !m->isUsable()) return {};
    if (m->hasConflict()) return QStringLiteral("conflict");
    if (m->hasExternalChange()) return QStringLiteral("external");
    return {};
}

void CcFileEditorHost::openAnyway() {
    if (CcTextFileEditorModel *m = activeModel()) launchGuarded(m, m->forceLoad());
}

void CcFileEditorHost::reloadFromDisk() {
    // The new text reaches the editor through applyReload, once the model emits reloaded.
    if (CcTextFileEditorModel *m = activeModel()) m->reload();
}

void CcFileEditorHost::ignoreExternalChange() {
    const SessionPtr session = activeSession();
    if (!session) return;
    session->model->ignoreExternalChange();
    if (session == _shown) refocus();
}

// ---- tabs and sessions ----

void CcFileEditorHost::syncTabs() {
    if (!_alive) return;
    const OpenTabsState &state = tabsState();
    // Collects the keys of the file tabs still open; sessions whose key is not among them are torn
    // down below.
    QSet<QString> keys;
    for (const TabItem &tab : state.tabs) {
        if (tab.kind != TabKind::file) continue;
        const QString key = sessionKeyOf(tab);
        keys.insert(key);
        const SessionPtr session = _sessions.value(key);
        // A tab without a session is skipped here, since a session is made when its tab first
        // becomes active.
        if (!session || session->model->filePath() == tab.filePath) continue;
        // The file was renamed or moved: the tab keeps its session, edits and document.
        session->model->moveTo(tab.filePath, tab.fileName);
        // A new name can mean another language, for example after notes.txt becomes notes.md. A
        // session without a document needs nothing here, because activateCurrent detects the
        // language from the model's current name.
        if (!session->document.isEmpty() && _controller) {
            launchGuarded(this, _controller->setDocumentLanguage(session->document, detectMonacoLanguage(tab.fileName)),
                          [](const QString &e) { logLine("[editor] setLanguage after rename failed: " + e); });
        }
    }
    // values() makes a copy, which is needed because teardownSession removes entries from
    // _sessions during the loop.
    for (const SessionPtr &session : _sessions.values())
        if (!keys.contains(session->key)) teardownSession(session);
    // Just the active tab gets a session, so restoring many tabs does not load all their files at
    // once.
    if (const TabItem *active = state.activeTab(); active && active->kind == TabKind::file) ensureSession(*active);
    Q_EMIT viewChanged();
    requestActivate();
}

// Returns the tab's session, creating, wiring and storing it on first use. The load is started but
// not finished on return, so callers must expect a model that is not usable yet.
CcFileEditorHost::SessionPtr CcFileEditorHost::ensureSession(const TabItem &tab) {
    const QString key = sessionKeyOf(tab);
    if (SessionPtr existing = _sessions.value(key)) return existing;
    auto session = std::make_shared<Session>();
    session->key = key;
    session->model = std::make_unique<CcTextFileEditorModel>(tab.fileName, tab.filePath);
    CcTextFileEditorModel *model = session->model.get();
    // The end of loading is heard of here: activateCurrent turned the file away while it was
    // unusable, and this request tries again. For a document already shown the extra pass does
    // nothing.
    connect(model, &CcTextFileEditorModel::changed, this, [this] {
        if (!_alive) return;
        Q_EMIT viewChanged();
        requestActivate();
    });
    // Captures the session key, not the tab id, and looks the tab up when the signal comes.
    connect(model, &CcTextFileEditorModel::dirtyChanged, this, [this, key](bool dirty) {
        if (!_alive) return;
        QString tabId;  // a copy: marking the tab replaces the state the loop reads
        for (const TabItem &t : tabsState().tabs)
            if (t.kind == TabKind::file && sessionKeyOf(t) == key) {
                tabId = t.id;
                break;
            }
        if (!tabId.isEmpty() && _tabs) _tabs->markDirty(tabId, dirty);
    });
    // Weak, because the session owns the model and the model's connection owns this lambda; a
    // strong pointer would form a cycle and keep both alive.
    std::weak_ptr<Session> weak = session;
    connect(model, &CcTextFileEditorModel::reloaded, this, [this, weak] {
        const SessionPtr s = weak.lock();
        if (!s) return;
        launchGuarded(this, applyReload(s));
    });
    _sessions.insert(key, session);
    QMetaObject::invokeMethod(model, &CcTextFileEditorModel::load, Qt::QueuedConnection);  // not waited for
    return session;
}

// Detaches a session whose tab has closed. The editor document is merely queued for closing, as
// that takes a wait and should follow the switch to the next document.
void CcFileEditorHost::teardownSession(const SessionPtr &session) {
    session->disposed = true;
    // Disconnected before dispose, so that nothing the model emits while shutting down reaches the
    // host.
    session->model->disconnect(this);
    session->model->dispose();
    // Otherwise the next activation would take this session for the document on screen.
    if (_shown == session) _shown.reset();
    if (!session->document.isEmpty()) {
        _sessionsByDocument.remove(session->document);
        _pendingClose << session->document;
        session->document.clear();
    }
    _sessions.remove(session->key);
}

// ---- activation ----

void CcFileEditorHost::requestActivate() {
    // Requests made while a pass is running collapse into one: three tab changes during a slow
    // switch cause one further pass, which goes straight to the last tab.
    _activationRequested = true;
    if (!_activationRunning) launchGuarded(this, runActivations());
}

QCoro::Task<void> CcFileEditorHost::runActivations() {
    QPointer<CcFileEditorHost> self(this);
    _activationRunning = true;
    while (self && _activationRequested) {
        // Cleared before the work starts, so that a request arriving during the waits below sets
        // it again and the loop makes another pass.
        _activationRequested = false;
        try {
            auto activating = activateCurrent();
            co_await std::move(activating);
        } catch (const std::exception &e) {
            logLine("[editor] activate failed: " + errorText(e));
        }
        if (!self) co_return;
        // Closing comes after the switch, so the editor has already been offered another document
        // when the old one goes.
        auto closing = closePendingDocuments();
        co_await std::move(closing);
    }
    if (self) _activationRunning = false;
}

QCoro::Task<void> CcFileEditorHost::closePendingDocuments() {
    // Takes the whole list at once; a uri queued during the waits below lands in the fresh list
    // and is left for the next pass.
    const QStringList documents = std::exchange(_pendingClose, {});
    for (const QString &uri : documents) {
        if (!_controller) break;
        try {
            auto closing = _controller->closeDocument(uri);
            co_await std::move(closing);
        } catch (...) {
        }
    }
}

QCoro::Task<void> CcFileEditorHost::activateCurrent() {
    QPointer<CcFileEditorHost> self(this);
    const SessionPtr target = activeSession();
    // An unusable model (loading, failed, too large or binary) leaves the editor as it is; its
    // changed signal requests another pass if that alters.
    if (!_controller || !_alive || !target || target->disposed || !target->model->isUsable()) co_return;
    if (target == _shown) co_return;
    const int epoch = _epoch;
    QPointer<MonacoEditorController> controller = _controller;
    // Asked after the waits. The host is tested first because _epoch is read from it; the epoch
    // differs once resetDocuments has run, and then the document uris gathered here mean nothing.
    const auto stale = [&] { return !self || epoch != _epoch || target->disposed || !controller; };

    // saveViewState names no document and reads what the editor shows now, so it has to run before
    // the switch. A failure costs the scroll position and cursor, not the switch.
    if (_shown && !_shown->disposed && !_shown->document.isEmpty()) {
        const SessionPtr previous = _shown;
        try {
            auto capturing = controller->saveViewState();
            previous->viewState = co_await std::move(capturing);
        } catch (const std::exception &e) {
            logLine("[editor] captureViewState failed: " + errorText(e));
        }
        if (stale()) co_return;
    }
    if (target->document.isEmpty()) {
        // Numbered from a counter, doc0 then doc1, and not built from the path: a rename keeps the
        // document, and numbers are not reused after a reset.
        const QString uri = QStringLiteral("tl-file://session/doc") + QString::number(_documentCounter++);
        auto opening = controller->openDocument(detectMonacoLanguage(target->model->fileName()), target->model->text(), uri);
        co_await std::move(opening);
        if (!self) co_return;
        if (stale()) {
            // The session does not know this uri yet, so its teardown could not have queued it;
            // without this line the document would stay open.
            _pendingClose << uri;
            co_return;
        }
        // Recorded after opening succeeded. If openDocument throws, the field stays empty and the
        // next activation opens the document again.
        target->document = uri;
        _sessionsByDocument.insert(uri, target);
    }
    auto activating = controller->activateDocument(target->document);
    co_await std::move(activating);
    if (stale()) co_return;
    // From here on save, "Add to Chat" and reveal act on this session, so it must not be set
    // before the editor has switched.
    _shown = target;
    // Read-only is an option of the shared editor, not of a document, so it is sent when it
    // differs from the value last sent.
    if (target->model->isReadonly() != _lastReadOnly) {
        _lastReadOnly = target->model->isReadonly();
        auto updating = controller->updateOptions(QVariantMap{{QStringLiteral("readOnly"), _lastReadOnly}});
        co_await std::move(updating);
        if (stale()) co_return;
    }
    if (target->viewState.isValid() && !target->viewState.isNull()) {
        auto restoring = controller->restoreViewState(target->viewState);
        co_await std::move(restoring);
    }
    if (!self) co_return;
    // After the view state is restored, so that a requested line wins over the old scroll
    // position.
    launchGuarded(this, tryReveal());
}

// Runs when a reveal is requested and again after each completed switch, whichever finds both the
// request and its file in place.
QCoro::Task<void> CcFileEditorHost::tryReveal() {
    QPointer<CcFileEditorHost> self(this);
    if (!_pendingReveal) co_return;
    const std::optional<PendingReveal> reveal = _pendingReveal->state();
    if (!reveal) co_return;
    if (reveal->isStale()) {
        _pendingReveal->clear();
        co_return;
    }
    const SessionPtr shown = _shown;
    // Cleaned paths make "/a/./b.txt" and "/a/b.txt" count as the same file.
    if (!_controller || !shown || shown->disposed || QDir::cleanPath(shown->model->filePath()) != QDir::cleanPath(reveal->filePath))
        co_return;  // stays pending for a later activation
    // Cleared before the first wait, so that a second call does not repeat the reveal; the local
    // copy carries the values on.
    _pendingReveal->clear();
    co_await nextFrame();
    if (!self || _shown != shown || !_controller) co_return;
    const int column = reveal->column.value_or(1);
    try {
        auto laying = _controller->layout();
        co_await std::move(laying);
        auto positioning = _controller->setPosition(reveal->line, column);
        co_await std::move(positioning);
        auto revealing = _controller->revealRange(EditorSelection{reveal->line, column, reveal->line, column});
        co_await std::move(revealing);
        if (self) Q_EMIT revealed(reveal->filePath, reveal->line);
    } catch (const std::exception &e) {
        logLine("[editor] reveal " + reveal->filePath + ":" + QString::number(reveal->line) + " failed: " + errorText(e));
    }
    if (self) refocus();
}

void CcFileEditorHost::refocus() { launchGuarded(this, focusAfterFrame()); }

QCoro::Task<void> CcFileEditorHost::focusAfterFrame() {
    QPointer<CcFileEditorHost> self(this);
    co_await nextFrame();
    if (!self || !_alive || !_controller) co_return;
    auto focusing = _controller->focus();
    co_await std::move(focusing);
}

QCoro::Task<void> CcFileEditorHost::applyReload(SessionPtr session) {
    QPointer<CcFileEditorHost> self(this);
    // Without a document there is nothing to update: activateCurrent will open one with the
    // model's new text.
    if (!session->document.isEmpty() && _controller) {
        try {
            auto setting = _controller->setDocumentText(session->document, session->model->text());
            co_await std::move(setting);
        } catch (const std::exception &e) {
            logLine("[editor] setText after reload failed: " + errorText(e));
        }
    }
    if (!self || session->disposed) co_return;
    session->model->markClean();
    if (session == _shown) refocus();
}

// ---- the editor ----

void CcFileEditorHost::editorReady(MonacoEditorController *controller) {
    // Another controller knows none of the documents opened in the previous one. The same
    // controller reporting ready again keeps them.
    if (_controller && _controller != controller) resetDocuments();
    // Without this, a controller that reports ready twice would deliver each content change twice.
    for (const auto &c : std::as_const(_controllerConnections)) disconnect(c);
    _controllerConnections.clear();
    _controller = controller;
    _saveRegistered = false;
    _addToChatRegistering = false;
    _controllerConnections << connect(controller, &MonacoEditorController::contentChanges, this, &CcFileEditorHost::onContentChange);
    // The controller object survives a page reload but the page's documents and actions do not, so
    // both are set up again.
    _controllerConnections << connect(controller, &MonacoEditorController::pageReloaded, this, [this] {
        resetDocuments();
        launchGuarded(this, registerActions());
        requestActivate();
    });
    launchGuarded(this, registerActions());
    requestActivate();
}

void CcFileEditorHost::resetDocuments() {
    // Makes an activation that is waiting right now stop at its next stale check.
    ++_epoch;
    _shown.reset();
    _sessionsByDocument.clear();
    _pendingClose.clear();
    _lastReadOnly = false;
    _saveRegistered = false;
    _addToChatRegistering = false;
    for (const SessionPtr &session : std::as_const(_sessions)) {
        // An empty uri makes the next activation open a new document from the model's text, and
        // the dirty mark goes with the old document.
        session->document.clear();
        session->viewState = QVariant();
        session->model->markClean();
    }
}

QCoro::Task<void> CcFileEditorHost::registerActions() {
    QPointer<CcFileEditorHost> self(this);
    QPointer<MonacoEditorController> controller = _controller;
    if (!controller) co_return;
    if (!_saveRegistered) {
        // Set before the wait, so that an overlapping call does not add the action twice; taken
        // back on failure to allow another try.
        _saveRegistered = true;
        try {
            auto adding = controller->addAction(QString::fromLatin1(kSaveActionId), QStringLiteral("Save File"),
                                                QStringList{QStringLiteral("CtrlCmd+KeyS")}, QStringLiteral("file"), [self] {
                                                    if (self) launchGuarded(self, self->saveActiveFile());
                                                });
            co_await std::move(adding);
        } catch (...) {
            if (self) _saveRegistered = false;  // a failure to register is ignored
        }
    }
    if (!self || !controller || _addToChatRegistering) co_return;
    // Stays set after success, so it also serves as the "registered" mark until the editor is
    // replaced or reset.
    _addToChatRegistering = true;
    try {
        auto adding = controller->addAction(QString::fromLatin1(kAddToChatActionId), QStringLiteral("Add to Chat"), QStringList(),
                                            QStringLiteral("zz_add_to_chat"), [self] {
                                                if (self) launchGuarded(self, self->addSelectionToChat());
                                            });
        co_await std::move(adding);
    } catch (const std::exception &e) {
        if (!self) co_return;
        _addToChatRegistering = false;
        logLine(QStringLiteral("[editor] register \"Add to Chat\" action failed: ") + errorText(e));
    }
}

void CcFileEditorHost::onContentChange(const QString &uri, bool isFlush) {
    if (isFlush) return;  // the text was set by the host, not typed
    // Torn-down sessions are gone from this hash, so a late notice for their document is dropped.
    if (const SessionPtr session = _sessionsByDocument.value(uri); session && !session->disposed) session->model->markContentChanged();
}

void CcFileEditorHost::classBegin() {
    CodingWorkspace *workspace = engineContextFor<CodingWorkspace>(this);
    // Without a workspace the host stays idle: tabsState reports no tabs.
    if (!workspace) return;
    _tabs = &workspace->openTabs();
    connect(_tabs, &OpenTabsNotifier::stateChanged, this, &CcFileEditorHost::syncTabs);
    _fileChanges = &workspace->fileChanges();
    connect(_fileChanges, &FileWatcherChangesNotifier::stateChanged, this, &CcFileEditorHost::onFileChanges);
    _pendingReveal = &workspace->pendingReveal();
    connect(_pendingReveal, &PendingRevealNotifier::stateChanged, this, [this] {
        // The notifier also fires when the reveal is cleared, as tryReveal itself does; then there
        // is nothing to do.
        if (_pendingReveal && _pendingReveal->state()) launchGuarded(this, tryReveal());
    });
}

void CcFileEditorHost::onFileChanges() {
    if (!_fileChanges) return;
    const QList<FileChange> &changes = _fileChanges->state();
    for (const SessionPtr &session : _sessions.values()) {
        // Walks from the end and stops at the first match, so a file listed twice is handled once,
        // with its last entry.
        for (auto it = changes.crbegin(); it != changes.crend(); ++it)
            if (it->path == session->model->filePath()) {
                session->model->handleFileChange(*it);
                break;
            }
    }
}

QCoro::Task<QString> CcFileEditorHost::shownDocumentText() {
    if (!_shown || _shown->document.isEmpty() || !_controller) co_return QString();
    auto reading = _controller->documentText(_shown->document);
    co_return co_await std::move(reading);
}

QCoro::Task<void> CcFileEditorHost::saveActiveFile() {
    QPointer<CcFileEditorHost> self(this);
    // Taken from _shown, the document the editor really holds, and kept locally: a tab switch
    // during the waits does not redirect the save to another file.
    const SessionPtr session = _shown;
    if (!session || session->document.isEmpty() || !_controller) co_return;
    // Typed text lives in the editor; the model is told that it changed, not what it is.
    auto reading = _controller->documentText(session->document);
    const QString text = co_await std::move(reading);
    if (!self || session->disposed) co_return;
    auto saving = session->model->save(text);
    const SaveResult result = co_await std::move(saving);
    if (!self) co_return;
    // Failure and conflict are reported; other outcomes pass silently.
    if (result.status == SaveStatus::failure) AppToast::error(QStringLiteral("Save failed: ") + result.message);
    else if (result.status == SaveStatus::conflict) AppToast::warning(QStringLiteral("File conflict: modified on disk since last read."), 4000);
}

QCoro::Task<void> CcFileEditorHost::addSelectionToChat() {
    QPointer<CcFileEditorHost> self(this);
    const SessionPtr session = _shown;
    if (!_controller || !session) co_return;
    // Stays empty when reading the selection fails, and then the whole file is added, as with an
    // empty selection.
    std::optional<EditorSelection> selection;
    try {
        auto reading = _controller->selection();
        selection = co_await std::move(reading);
    } catch (...) {
    }
    if (!self) co_return;
    ChatSessionContext *chat = engineContextFor<ChatSessionContext>(this);
    DurevudChatProviders *providers = chat ? chat->providers() : nullptr;
    if (!providers) co_return;
    if (!selection || selection->isEmpty()) addFileToChat(*providers, {}, session->model->filePath());
    else addFileToChat(*providers, {}, session->model->filePath(), selection->startLine, selection->endLine);
}

}  // namespace tl

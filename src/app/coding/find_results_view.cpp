/*
 * Shows search results as a plain-text document in a Monaco page, through coroutines that await
 * the page's answers. classBegin connects the workspace's find controller; editorReady then runs
 * setUp, which creates the document, the decoration set, the page script and the Enter action, and
 * ends by starting a render. After that, a state change with a new generation starts render, and
 * the formatted results it keeps let targetAt turn a cursor line into a file position. The view or
 * the editor may vanish during a wait, so the coroutines hold QPointers and test them before going
 * on.
 */
#include "app/coding/find_results_view.h"

#include "app/coding/coding_workspace.h"
#include "app/coding/monaco_editor_controller.h"
#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "services/coding_workspace/find_controller.h"
#include "utils/log.h"

namespace tl {

namespace {

// The mouse handler in setUpScript looks this id up as a literal, so both must change together.
constexpr char kOpenAction[] = "cc.findResults.open";

// The names must match the CSS rules in setUpScript. A value outside the enum's cases gets an
// empty class.
QString classOf(FindDecorationKind kind) {
    switch (kind) {
    case FindDecorationKind::summary: return QStringLiteral("tl-fr-summary");
    case FindDecorationKind::file: return QStringLiteral("tl-fr-file");
    case FindDecorationKind::lineNumber: return QStringLiteral("tl-fr-lineno");
    case FindDecorationKind::context: return QStringLiteral("tl-fr-context");
    case FindDecorationKind::gap: return QStringLiteral("tl-fr-gap");
    case FindDecorationKind::match: return QStringLiteral("tl-fr-match");
    }
    return {};
}

QVariantMap range(int line, int start, int end) {
    return {{QStringLiteral("startLineNumber"), line}, {QStringLiteral("startColumn"), start},
            {QStringLiteral("endLineNumber"), line}, {QStringLiteral("endColumn"), end}};
}

}  // namespace

FindResultsView::FindResultsView(QObject *parent) : QObject(parent) {}

void FindResultsView::classBegin() {
    _workspace = engineContextFor<CodingWorkspace>(this);
    if (_workspace) setController(&_workspace->find());
}

FindResultsView::~FindResultsView() {
    // QPointers to this view are cleared only later, in the QObject destructor, so this flag tells
    // the render loop that destruction has begun.
    _disposed = true;
    if (_editor && _actionRegistered) {
        // The page may already be gone with the view; nothing waits for the answer.
        launchGuarded(_editor, _editor->disposeAction(QString::fromLatin1(kOpenAction)), [](const QString &) {});
    }
}

void FindResultsView::setController(FindController *controller) {
    // Without this, a second call would leave the old controller starting renders too. On the
    // first call the connection is empty and nothing happens.
    disconnect(_findConnection);
    _find = controller;
    _findConnection = connect(_find, &FindController::stateChanged, this, [this] {
        const auto &results = _find->state().results;
        // The state also changes without new results, hence the comparison. An empty
        // _renderedSequence differs from every generation, so it always lets a render start.
        if (results && results->generation != _renderedSequence) startRender();
    });
}

void FindResultsView::editorReady(QObject *editor) {
    _editor = qobject_cast<MonacoEditorController *>(editor);
    // The old decoration id means nothing to a new page. With it cleared, render stops early until
    // setUp has stored a new one.
    _decorations.reset();
    _renderedSequence.reset();
    _actionRegistered = false;
    if (_editor) launchGuarded(this, setUp(), [](const QString &e) { logLine(QStringLiteral("[find-results] setup failed: ") + e); });
}

// Each stage has its own try block, so one failure is logged and the next stage still runs: if the
// style script fails, Enter still gets its action. If the decorations stage fails, _decorations
// stays empty and render shows nothing.
QCoro::Task<void> FindResultsView::setUp() {
    QPointer<FindResultsView> self(this);
    QPointer<MonacoEditorController> editor = _editor;
    const auto step = [](const char *what, const std::exception &e) {
        logLine(QStringLiteral("[find-results] setup failed: ") + QString::fromLatin1(what) + QStringLiteral(": ") +
                QString::fromUtf8(e.what()));
    };
    try {
        const QString uri = QString::fromLatin1(kDocumentUri);
        auto opening = editor->openDocument(QStringLiteral("plaintext"), QString(), uri);
        co_await std::move(opening);
        if (!self || !editor) co_return;
        auto activating = editor->activateDocument(uri);
        co_await std::move(activating);
        if (!self || !editor) co_return;
        auto creating = editor->call(QStringLiteral("createDecorations"), {{QStringLiteral("id"), QStringLiteral("find-results")}});
        const QVariant id = co_await std::move(creating);
        if (!self || !editor) co_return;
        _decorations = id.toString();
    } catch (const std::exception &e) {
        step("decorations", e);
    }
    if (!self || !editor) co_return;
    try {
        auto running = editor->runScript(setUpScript());
        co_await std::move(running);
    } catch (const std::exception &e) {
        step("script", e);
    }
    if (!self || !editor) co_return;
    if (!_actionRegistered) {
        try {
            // Set before the wait, so that a view destroyed meanwhile still disposes the action. A
            // failure takes it back below.
            _actionRegistered = true;
            // The editor keeps this callback beyond the coroutine, so it captures the QPointer
            // rather than a bare this.
            auto adding = editor->addAction(QString::fromLatin1(kOpenAction), QStringLiteral("Open Result"), {QStringLiteral("Enter")},
                                            QString(), [self] {
                                                if (self) launchGuarded(self, self->openAtCursor());
                                            });
            co_await std::move(adding);
        } catch (const std::exception &e) {
            if (self) _actionRegistered = false;
            step("action", e);
        }
    }
    if (!self) co_return;
    // A find that ended during the waits may already have been rendered and recorded. Clearing its
    // generation forces one more full render after the set-up.
    _renderedSequence.reset();
    startRender();
}

void FindResultsView::startRender() {
    launchGuarded(this, render(), [](const QString &e) { logLine(QStringLiteral("[find-results] render failed: ") + e); });
}

// At most one render runs, and it loops until the newest generation is shown. If 6 arrives while 5
// is being sent, the second call returns at once; the first records 5, loops, finds 6 and sends
// that too.
QCoro::Task<void> FindResultsView::render() {
    if (_rendering) co_return;  // the running render picks up the newest snapshot
    _rendering = true;
    QPointer<FindResultsView> self(this);
    try {
        while (self && !_disposed) {
            if (!_find) break;
            const auto results = _find->state().results;
            if (!results || !_editor || !_decorations) break;
            if (_renderedSequence == results->generation) break;
            FormattedResults formatted =
                formatFindResults(results->baseDir, results->fileMatches, results->statusText, results->title, results->whereLine);
            QPointer<MonacoEditorController> editor = _editor;
            // The text goes first, because the decoration ranges refer to lines and columns of the
            // new text.
            auto setting = editor->setDocumentText(QString::fromLatin1(kDocumentUri), formatted.text);
            co_await std::move(setting);
            if (!self || !editor) break;
            auto decorating = editor->call(QStringLiteral("setDecorations"), {{QStringLiteral("id"), *_decorations},
                                                                               {QStringLiteral("decorations"), toEditorDecorations(formatted.decorations)}});
            co_await std::move(decorating);
            if (!self) break;
            // Stored only after the page has taken both text and decorations, so a failed render
            // leaves the earlier targets in place.
            _formatted = std::move(formatted);
            _renderedSequence = results->generation;
            Q_EMIT rendered();
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[find-results] render failed: ") + QString::fromUtf8(e.what()));
    }
    // Also reached after a break or an exception. If the flag stayed set, every later render would
    // return at once.
    if (self) _rendering = false;
}

QCoro::Task<void> FindResultsView::openAtCursor() {
    QPointer<FindResultsView> self(this);
    if (!_editor) co_return;
    auto asking = _editor->call(QStringLiteral("getPosition"));
    const QVariant position = co_await std::move(asking);
    if (!self || !position.isValid() || position.isNull()) co_return;
    // An answer without "line" gives 0, which targetAt rejects.
    const auto target = targetAt(position.toMap().value(QStringLiteral("line")).toInt());
    if (target && _workspace) _workspace->openFileInEditor(target->path, target->line, target->column);
}

std::optional<ResultTarget> FindResultsView::targetAt(int line) const {
    if (!_formatted || line < 1 || line > int(_formatted->targets.size())) return std::nullopt;
    return _formatted->targets[size_t(line - 1)];
}

QVariantList FindResultsView::toEditorDecorations(const std::vector<FindDecoration> &decorations) {
    QVariantList out;
    out.reserve(qsizetype(decorations.size()));
    for (const FindDecoration &d : decorations) {
        // Without both columns the decoration covers the whole line: the range at column 1 is
        // empty, and isWholeLine widens it.
        if (!d.startColumn || !d.endColumn) {
            out << QVariantMap{{QStringLiteral("range"), range(d.line, 1, 1)},
                               {QStringLiteral("options"), QVariantMap{{QStringLiteral("isWholeLine"), true},
                                                                       {QStringLiteral("className"), classOf(d.kind)}}}};
        } else {
            // Any inline decoration other than a match gets the line-number class, whatever its
            // kind.
            const QString cls = d.kind == FindDecorationKind::match ? classOf(d.kind) : classOf(FindDecorationKind::lineNumber);
            out << QVariantMap{{QStringLiteral("range"), range(d.line, *d.startColumn, *d.endColumn)},
                               {QStringLiteral("options"), QVariantMap{{QStringLiteral("inlineClassName"), cls}}}};
        }
    }
    return out;
}

QString FindResultsView::setUpScript() {
    // Safe to run again on one page: the style's id and the __tlFindResults mark prevent
    // duplicates. The double click moves the cursor before running the action, because
    // openAtCursor asks the page for the position. The action is looked up at click time, so the
    // handler can be installed before setUp adds it.
    return QStringLiteral(R"JS((function () {
  if (!document.getElementById('tl-find-results-style')) {
    const style = document.createElement('style');
    style.id = 'tl-find-results-style';
    style.textContent =
      '.tl-fr-summary { opacity: 0.65; font-style: italic; }' +
      '.tl-fr-file { font-weight: 700; background: rgba(128,128,128,0.14); }' +
      '.tl-fr-lineno { opacity: 0.5; }' +
      '.tl-fr-context { opacity: 0.7; }' +
      '.tl-fr-gap { opacity: 0.4; }' +
      '.tl-fr-match { background: rgba(255,196,0,0.38); border-radius: 2px; outline: 1px solid rgba(255,150,0,0.55); }';
    document.head.appendChild(style);
  }
  const editors = monaco.editor.getEditors ? monaco.editor.getEditors() : window.tlEditors();
  for (const editor of editors) {
    if (editor.__tlFindResults) continue;
    editor.__tlFindResults = true;
    editor.onMouseDown(function (e) {
      if (e.event.detail !== 2 || !e.target.position) return;
      editor.setPosition(e.target.position);
      const action = editor.getAction('cc.findResults.open');
      if (action) action.run();
    });
  }
  return editors.length > 0;
})())JS");
}

}  // namespace tl

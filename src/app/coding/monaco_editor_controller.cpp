/*
 * Turns requests to a Monaco page into coroutines that return the page's answers. call and
 * runScript take a new id, store an empty Answer, emit a signal and wait in awaitAnswer; reply or
 * scriptFinished later fills the entry with that id and wakes its one waiter. pageReady starts
 * createEditor, which launches the page scripts and the theme and then announces the editor, while
 * the document and editor operations are thin wrappers over call. When a page reports ready again
 * after an editor was created, the open requests are failed and the action callbacks dropped
 * before a new editor is made.
 */
#include "app/coding/monaco_editor_controller.h"

#include <QJsonDocument>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include "app/coding/code_editor_engine.h"
#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "app/guarded_launcher.h"
#include "utils/editor_font.h"
#include "utils/editor_theme.h"
#include "utils/log.h"

namespace tl {

namespace {

// Fewer highlights, for editors that only show text.
const char *kQuietScript = R"JS((function () {
  for (const e of monaco.editor.getEditors()) e.updateOptions({
    matchBrackets: 'never', bracketPairColorization: { enabled: false },
    guides: { bracketPairs: false, highlightActiveBracketPair: false },
    unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false, nonBasicASCII: false,
                        includeComments: false, includeStrings: false } });
  return true;
})())JS";

// No pointer, selection or scrolling at all.
const char *kInertScript = R"JS((function () {
  const style = document.createElement('style');
  style.textContent = 'html, body { pointer-events: none !important; user-select: none !important; overflow: hidden !important; }';
  document.head.appendChild(style);
  try { for (const e of monaco.editor.getEditors()) e.updateOptions({ domReadOnly: true }); } catch (e) {}
  return true;
})())JS";

// Removes "Change All Occurrences" and "Command Palette" from the context menu, then tidies the
// separators. Relies on the context-menu contribution's internal `_getMenuActions`.
const char *kContextMenuScript = R"JS((function () {
  const removed = new Set(['editor.action.changeAll', 'editor.action.quickCommand']);
  const separator = 'vs.actions.separator';
  let changed = 0;
  for (const e of monaco.editor.getEditors()) {
    const c = e.getContribution('editor.contrib.contextmenu');
    if (!c || typeof c._getMenuActions !== 'function' || c.__tlMenuFiltered) continue;
    const original = c._getMenuActions.bind(c);
    c._getMenuActions = function (model, menuId) {
      const out = [];
      for (const a of original(model, menuId)) {
        if (removed.has(a.id)) continue;
        if (a.id === separator && (out.length === 0 || out[out.length - 1].id === separator)) continue;
        out.push(a);
      }
      while (out.length && out[out.length - 1].id === separator) out.pop();
      return out;
    };
    c.__tlMenuFiltered = true;
    changed++;
  }
  return changed > 0;
})())JS";

/// The settings of the workspace whose window shows `view`; none for a view C++ made.
UserSettingsPtr workspaceSettingsFor(const QObject *view) {
    // Callers must expect null here, and fall back to a default UiSettings.
    const CodingWorkspace *workspace = engineContextFor<CodingWorkspace>(view);
    return workspace ? workspace->settings() : nullptr;
}

// Reads the message of the application's own errors directly; the what() text of others is decoded
// as local 8-bit.
QString errorText(const std::exception &e) {
    if (const auto *tl = dynamic_cast<const TlError *>(&e)) return tl->message();
    return QString::fromLocal8Bit(e.what());
}

}  // namespace

MonacoEditorController::MonacoEditorController(QObject *parent) : QObject(parent) {}

QUrl MonacoEditorController::pageUrl() const { return codeEditorPageUrl(); }

// The options for creating the editor; settingsChanged also takes its font values from here. Only
// the base theme is named, "vs" if there is none, and it colours the editor until applyTheme has
// defined and selected the full theme.
QVariantMap MonacoEditorController::editorOptions() const {
    const UserSettingsPtr settings = workspaceSettingsFor(this);
    const UiSettings ui = settings ? settings->ui : UiSettings{};
    const ResolvedEditorTheme theme = resolveEditorTheme(ui.editorTheme, AppBrightness::light);
    return {
        {QStringLiteral("language"), _language},
        {QStringLiteral("theme"), theme.baseTheme.value_or(QStringLiteral("vs"))},
        {QStringLiteral("fontSize"), double(ui.editorFontSize)},
        {QStringLiteral("fontFamily"), resolveEditorFontFamily(ui.editorFontFamily)},
        {QStringLiteral("fontLigatures"), ui.editorFontLigatures},
        {QStringLiteral("readOnly"), _readOnly},
        {QStringLiteral("selectionHighlight"), _richHighlights},
        {QStringLiteral("occurrencesHighlight"), _richHighlights ? QStringLiteral("singleFile") : QStringLiteral("off")},
    };
}

void MonacoEditorController::pageReady() {
    // This clean-up must come before createEditor, since failPending fails every open request and
    // would otherwise hit the new "create" too. Clearing _ready first makes trigger and
    // settingsChanged ignore calls until the new editor exists.
    if (_pageLoadedOnce) {
        _ready = false;
        Q_EMIT readyChanged();
        // The new page knows none of these actions. Their owners add them again after editorReady,
        // as FindResultsView does in its setUp.
        _actions.clear();
        failPending(QStringLiteral("The editor page reloaded"));
    }
    launchGuarded(this, createEditor(), [](const QString &e) { logLine("[monaco] create failed: " + e); });
}

// If the page fails to create the editor, the exception ends this coroutine and reaches the
// handler in pageReady, so _ready stays false and editorReady is not emitted.
QCoro::Task<void> MonacoEditorController::createEditor() {
    QPointer<MonacoEditorController> self(this);
    const QVariantMap options = editorOptions();
    auto creating = call(QStringLiteral("create"), {{QStringLiteral("initialText"), _initialText},
                                                    {QStringLiteral("showStatusBar"), _showStatusBar},
                                                    {QStringLiteral("options"), options}});
    co_await std::move(creating);
    if (!self) co_return;
    // Records the fonts actually sent, taken from the same options map, as the baseline for
    // settingsChanged.
    _lastFontOptions = {{QStringLiteral("fontSize"), options.value(QStringLiteral("fontSize"))},
                        {QStringLiteral("fontFamily"), options.value(QStringLiteral("fontFamily"))},
                        {QStringLiteral("fontLigatures"), options.value(QStringLiteral("fontLigatures"))}};
    // Neither task is awaited, so a slow or failing script or theme does not hold back readiness.
    launchGuarded(this, applyPageScripts());
    launchGuarded(this, applyTheme());
    // Must be read before the flag is set below, or the first load would also emit pageReloaded.
    const bool reloaded = _pageLoadedOnce;
    _pageLoadedOnce = true;
    // Set before the signals, so that a handler of any of them can already use trigger. On a
    // reload the order is readyChanged, pageReloaded, editorReady.
    _ready = true;
    Q_EMIT readyChanged();
    if (reloaded) Q_EMIT pageReloaded();
    Q_EMIT editorReady();
}

// Each script has its own try block, because a failure should cost only that one refinement and
// not the steps after it.
QCoro::Task<void> MonacoEditorController::applyPageScripts() {
    QPointer<MonacoEditorController> self(this);
    if (!_richHighlights) {
        try {
            auto quieting = runScript(QString::fromLatin1(kQuietScript));
            co_await std::move(quieting);
        } catch (const std::exception &e) {
            logLine("[monaco] quiet editor options failed: " + errorText(e));
        }
    }
    if (!self) co_return;
    if (!_interactive) {
        try {
            auto disabling = runScript(QString::fromLatin1(kInertScript));
            co_await std::move(disabling);
        } catch (...) {
        }
        // An inert page ignores the pointer, so the context-menu filter is left out.
        co_return;
    }
    try {
        auto filtering = runScript(QString::fromLatin1(kContextMenuScript));
        const QVariant changed = co_await std::move(filtering);
        // The script answers false when it patched no editor: the contribution or its method was
        // absent, or the filter was already in place.
        if (!changed.toBool()) logLine("[monaco] context-menu filter not applied (editor.contrib.contextmenu internals changed?)");
    } catch (const std::exception &e) {
        logLine("[monaco] context-menu filter failed: " + errorText(e));
    }
}

QCoro::Task<void> MonacoEditorController::applyTheme() {
    const UserSettingsPtr settings = workspaceSettingsFor(this);
    const ResolvedEditorTheme theme = resolveEditorTheme(settings ? settings->ui.editorTheme : UiSettings{}.editorTheme, AppBrightness::light);
    try {
        // A theme without a definition is selected by name alone. With one, defineTheme must be
        // answered before setTheme, which refers to that name.
        if (theme.definition) {
            // The definition is dumped to text and parsed again to get a QVariant, the form in
            // which arguments travel to the page.
            const QVariant definition = QJsonDocument::fromJson(QByteArray::fromStdString(theme.definition->dump())).toVariant();
            auto defining = call(QStringLiteral("defineTheme"), {{QStringLiteral("name"), theme.themeName}, {QStringLiteral("definition"), definition}});
            co_await std::move(defining);
        }
        auto setting = call(QStringLiteral("setTheme"), {{QStringLiteral("name"), theme.themeName}});
        co_await std::move(setting);
    } catch (...) {
        // the editor keeps its colours
    }
}

void MonacoEditorController::settingsChanged() {
    // Nothing needs updating before the editor exists, as createEditor reads the settings itself.
    if (!_ready) return;
    launchGuarded(this, applyTheme());
    const QVariantMap options = editorOptions();
    const QVariantMap fonts{{QStringLiteral("fontSize"), options.value(QStringLiteral("fontSize"))},
                            {QStringLiteral("fontFamily"), options.value(QStringLiteral("fontFamily"))},
                            {QStringLiteral("fontLigatures"), options.value(QStringLiteral("fontLigatures"))}};
    // The theme is applied on every call, the fonts only when one of the three values differs: a
    // size going from 12 to 14 sends an update, a mere theme change stops here.
    if (fonts == _lastFontOptions) return;
    _lastFontOptions = fonts;
    launchGuarded(this, updateOptions(fonts));
}

// Gives every unanswered request the same error. The ids are collected first, because answering
// wakes waiters that remove their entries from _answers, which must not happen while iterating
// over it. Entries already done keep their real answer.
void MonacoEditorController::failPending(const QString &reason) {
    QList<int> open;
    for (auto it = _answers.cbegin(); it != _answers.cend(); ++it)
        if (!it->done) open << it.key();
    for (int id : open) answer(id, {}, reason);
}

void MonacoEditorController::answer(int id, const QVariant &value, const QString &error) {
    auto it = _answers.find(id);
    // The first answer wins. If request 7 was failed by a reload or has timed out, a late reply
    // for 7 finds a finished entry or none, and is ignored.
    if (it == _answers.end() || it->done) return;
    it->done = true;
    it->value = value;
    it->error = error;
    // The entry is complete before the signal goes out. There is no notifier if the answer came
    // before awaitAnswer began to wait; it then sees done and skips the wait. Don't use the
    // iterator after this line, since the woken call may remove the entry.
    if (it->notifier) Q_EMIT it->notifier->answered();
}

void MonacoEditorController::reply(int id, const QVariant &value, const QString &error) { answer(id, value, error); }

// Scripts carry no error text, so runScript returns whatever result came, even an invalid one. It
// throws only when no answer came in time, the page reloaded or the controller is gone.
void MonacoEditorController::scriptFinished(int id, const QVariant &result) { reply(id, result, {}); }

void MonacoEditorController::contentChanged(const QString &uri, bool isFlush) { Q_EMIT contentChanges(uri, isFlush); }

void MonacoEditorController::actionRun(const QString &id) {
    // value() returns a copy, so the callback may dispose its own action while it runs. An unknown
    // id gives an empty function, which is not called.
    if (const auto run = _actions.value(id)) run();
}

// Waits for one request, then removes its entry and returns the value or throws MonacoError. The
// entry must already be in _answers when this is called.
QCoro::Task<QVariant> MonacoEditorController::awaitAnswer(int id) {
    QPointer<MonacoEditorController> self(this);
    if (!_answers.value(id).done) {
        // Each call waits on a notifier of its own that signals once. With one signal shared by
        // all calls, every answer queued a wake-up for every waiting call, and a wake-up still
        // queued when its call had finished (two answers at once, or a reload failing several
        // calls) ran inside a coroutine that no longer existed.
        std::unique_ptr<MonacoAnswerNotifier, void (*)(MonacoAnswerNotifier *)> notifier(
            new MonacoAnswerNotifier, [](MonacoAnswerNotifier *n) { n->deleteLater(); });
        _answers[id].notifier = notifier.get();
        // A timeout also resumes the coroutine, without throwing. The done flag checked below is
        // what tells it from an answer.
        auto answered = qCoro(notifier.get(), &MonacoAnswerNotifier::answered, kReplyTimeout);
        co_await std::move(answered);
    }
    // The controller may have been destroyed during the wait, so no member may be touched before
    // this test.
    if (!self) throw MonacoError(QStringLiteral("The editor is gone"));
    // Removes the entry after a timeout as well, so _answers does not grow and a late reply finds
    // nothing.
    const Answer answer = _answers.take(id);
    if (!answer.done) throw MonacoError(QStringLiteral("The editor did not answer"));
    // An empty error text counts as success, so a failure has to come with a non-empty one.
    if (!answer.error.isEmpty()) throw MonacoError(answer.error);
    co_return answer.value;
}

// Parameters are taken by value here and in the other operations, because a coroutine outlives the
// caller's expression: its frame keeps copies, where references could dangle after the first wait.
QCoro::Task<QVariant> MonacoEditorController::call(QString operation, QVariantMap arguments) {
    // Ids start at 1 and go on counting across reloads, so a late reply from the old page cannot
    // match a request to the new one. runScript draws from the same counter, since both kinds
    // share _answers.
    const int id = ++_nextId;
    // Inserted before the signal, because a receiver may answer while it is still being emitted,
    // and answer() ignores unknown ids.
    _answers.insert(id, {});
    Q_EMIT command(id, operation, arguments);
    auto answer = awaitAnswer(id);
    co_return co_await std::move(answer);
}

QCoro::Task<QVariant> MonacoEditorController::runScript(QString script) {
    const int id = ++_nextId;
    _answers.insert(id, {});
    Q_EMIT scriptRequested(id, script);
    auto answer = awaitAnswer(id);
    co_return co_await std::move(answer);
}

// Every task is named before it is awaited: GCC 12 destroys the temporaries of a co_await
// expression twice.
QCoro::Task<QString> MonacoEditorController::openDocument(QString language, QString text, QString uri) {
    auto task = call(QStringLiteral("openDocument"), {{QStringLiteral("language"), language}, {QStringLiteral("text"), text}, {QStringLiteral("uri"), uri}});
    const QVariant r = co_await std::move(task);
    co_return r.toString();
}

QCoro::Task<void> MonacoEditorController::activateDocument(QString uri) {
    auto task = call(QStringLiteral("activateDocument"), {{QStringLiteral("uri"), uri}});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::closeDocument(QString uri) {
    auto task = call(QStringLiteral("closeDocument"), {{QStringLiteral("uri"), uri}});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::setDocumentText(QString uri, QString text) {
    auto task = call(QStringLiteral("setText"), {{QStringLiteral("uri"), uri}, {QStringLiteral("text"), text}});
    co_await std::move(task);
}

QCoro::Task<QString> MonacoEditorController::documentText(QString uri) {
    auto task = call(QStringLiteral("getText"), {{QStringLiteral("uri"), uri}});
    const QVariant r = co_await std::move(task);
    // An answer that is not text becomes an empty string, which looks the same as an empty
    // document.
    co_return r.toString();
}

QCoro::Task<void> MonacoEditorController::setDocumentLanguage(QString uri, QString language) {
    auto task = call(QStringLiteral("setLanguage"), {{QStringLiteral("uri"), uri}, {QStringLiteral("language"), language}});
    co_await std::move(task);
}

QCoro::Task<QVariant> MonacoEditorController::saveViewState() {
    auto task = call(QStringLiteral("saveViewState"), {});
    co_return co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::restoreViewState(QVariant state) {
    auto task = call(QStringLiteral("restoreViewState"), {{QStringLiteral("state"), state}});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::updateOptions(QVariantMap options) {
    auto task = call(QStringLiteral("updateOptions"), {{QStringLiteral("options"), options}});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::layout() {
    auto task = call(QStringLiteral("layout"), {});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::setPosition(int line, int column) {
    auto task = call(QStringLiteral("setPosition"), {{QStringLiteral("line"), line}, {QStringLiteral("column"), column}});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::revealRange(EditorSelection r) {
    auto task = call(QStringLiteral("revealRange"), {{QStringLiteral("startLine"), r.startLine},
                                                     {QStringLiteral("startColumn"), r.startColumn},
                                                     {QStringLiteral("endLine"), r.endLine},
                                                     {QStringLiteral("endColumn"), r.endColumn}});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::focus() {
    auto task = call(QStringLiteral("focus"), {});
    co_await std::move(task);
}

QCoro::Task<std::optional<EditorSelection>> MonacoEditorController::selection() {
    auto task = call(QStringLiteral("getSelection"), {});
    const QVariantMap s = (co_await std::move(task)).toMap();
    if (s.isEmpty()) co_return std::nullopt;
    co_return EditorSelection{s.value("startLine").toInt(), s.value("startColumn").toInt(), s.value("endLine").toInt(),
                              s.value("endColumn").toInt()};
}

QCoro::Task<QString> MonacoEditorController::addAction(QString id, QString label, QStringList keybindings, QString contextMenuGroup,
                                                       std::function<void()> run) {
    // Stored before the page hears of the action, so that its first run already finds the
    // callback. Adding the same id again replaces the callback, and a failed request leaves it
    // stored until disposeAction or a reload.
    _actions.insert(id, std::move(run));
    auto task = call(QStringLiteral("addAction"), {{QStringLiteral("id"), id},
                                                   {QStringLiteral("label"), label},
                                                   {QStringLiteral("keybindings"), keybindings},
                                                   {QStringLiteral("contextMenuGroupId"), contextMenuGroup}});
    const QVariant r = co_await std::move(task);
    co_return r.toString();
}

QCoro::Task<void> MonacoEditorController::disposeAction(QString id) {
    // Removed before the request, so that a run reported during the wait does nothing, and the
    // callback is gone even if the page never answers.
    _actions.remove(id);
    auto task = call(QStringLiteral("disposeAction"), {{QStringLiteral("id"), id}});
    co_await std::move(task);
}

QCoro::Task<void> MonacoEditorController::runTrigger(QString handlerId) {
    auto task = call(QStringLiteral("trigger"), {{QStringLiteral("handlerId"), handlerId}});
    co_await std::move(task);
}

void MonacoEditorController::trigger(const QString &handlerId) {
    // A command that comes before the editor is ready is dropped, not queued.
    if (!_ready) return;
    launchGuarded(this, runTrigger(handlerId));
}

}  // namespace tl

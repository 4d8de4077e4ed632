/*
 * Feeds two entry points, an application-wide key filter and a hook registered for the Edit menu,
 * into one ExplorerUndoManager. A key press runs through eventFilter(), handleKey() and replay(),
 * which shows a toast for operations that failed; the menu reaches the manager directly through
 * the hook's canRun and run. Both routes ask panelOpen() first. The destructor withdraws both,
 * because both hold a bare pointer to this object.
 */
#include "app/coding/coding_shortcuts.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>

#include "app/app_layout_manager.h"
#include "app/coding/code_editor_engine.h"
#include "app/guarded_launcher.h"
#include "app/menu/app_commands.h"
#include "app/toast.h"
#include "services/coding_workspace/explorer_file_ops.h"

namespace tl {

bool isEditableTextFocus(QObject *focus) {
    // The code editor keeps its own undo history, like a text field: with the focus in it, the
    // explorer's undo key would otherwise undo a file operation and swallow the key.
    if (QObject *view = codeEditorOf(focus)) {
        auto *item = qobject_cast<QQuickItem *>(view);
        // The flag is read from the view's parent item; without a parent the view counts as
        // editable and keeps its key.
        QObject *editor = item ? item->parentItem() : nullptr;
        return !(editor && editor->property("readOnly").toBool());
    }
    // Matching by class name along the superclass chain catches derived controls too: a TextField
    // is found at its QQuickTextInput base. With no focus object the loop is skipped and the
    // answer is false.
    for (const QMetaObject *m = focus ? focus->metaObject() : nullptr; m; m = m->superClass()) {
        const QByteArray name(m->className());
        if (name == "QQuickTextInput" || name == "QQuickTextEdit") return !focus->property("readOnly").toBool();
    }
    return false;
}

namespace {

// The hook must return a task even when the manager is gone, so this one finishes with an empty
// list.
QCoro::Task<QStringList> nothingReplayed() { co_return QStringList(); }

}  // namespace

CodingShortcuts::CodingShortcuts(LayoutState *layout, ExplorerUndoManager *undo, QObject *parent)
    : QObject(parent), _layout(layout), _undo(undo) {
    qApp->installEventFilter(this);
    AppEditExplorerUndo hook;
    hook.canRun = [this](bool redo) { return panelOpen() && _undo && (redo ? _undo->canRedo() : _undo->canUndo()); };
    hook.run = [this](bool redo) {
        if (!_undo) return nothingReplayed();
        return redo ? _undo->redo() : _undo->undo();
    };
    _unregister = registerAppEditExplorerUndo(std::move(hook));
}

CodingShortcuts::~CodingShortcuts() {
    if (_unregister) _unregister();
    if (qApp) qApp->removeEventFilter(this);
}

bool CodingShortcuts::panelOpen() const { return _layout && _layout->codingPanelOpen(); }

bool CodingShortcuts::eventFilter(QObject *watched, QEvent *event) {
    // Each key event reaches the filter once per receiver on its way up; the window's copy is
    // the one to judge.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType()) return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    return handleKey(QGuiApplication::focusObject(), key->key(), key->modifiers(), key->isAutoRepeat());
}

bool CodingShortcuts::handleKey(QObject *focus, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
    // A held key would otherwise replay one operation after another.
    if (autoRepeat) return false;
    if (!modifiers.testFlag(Qt::MetaModifier)) return false;
    if (isEditableTextFocus(focus)) return false;
    if (key != Qt::Key_Z) return false;
    if (!panelOpen()) return false;
    replay(modifiers.testFlag(Qt::ShiftModifier));
    return true;
}

void CodingShortcuts::replay(bool redo) {
    if (!_undo) return;
    // State is passed as parameters because a coroutine copies those into its frame, while
    // captures would die with the temporary lambda. `self` is tested after the await, since this
    // object may be gone by then.
    launchGuarded(this, [](QPointer<CodingShortcuts> self, ExplorerUndoManager *undo, bool redo) -> QCoro::Task<void> {
        auto replaying = redo ? undo->redo() : undo->undo();
        const QStringList errors = co_await std::move(replaying);
        if (!self || errors.isEmpty()) co_return;
        AppToast::show((redo ? QStringLiteral("Redo") : QStringLiteral("Undo")) + QStringLiteral(" failed for: ") +
                           errors.join(QStringLiteral(", ")),
                       AppToastType::error);
    }(this, _undo, redo));
}

}  // namespace tl

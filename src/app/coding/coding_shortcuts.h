#pragma once
// The keyboard and menu entry points of the explorer's undo history: Super+Z undoes and
// Super+Shift+Z redoes the last explorer file operation while the coding panel is open and no
// text field has the focus (text fields keep their own undo), and the Edit menu's undo and
// redo reach the same history when no text field has the focus.
#include <QObject>
#include <QPointer>

#include <functional>

namespace tl {

class ExplorerUndoManager;
class LayoutState;

class CodingShortcuts : public QObject {
    Q_OBJECT
public:
    /// Installs the application-wide key handler and the Edit menu hook, over the history of the
    /// workspace whose panel opens in `layout`.
    CodingShortcuts(LayoutState *layout, ExplorerUndoManager *undo, QObject *parent = nullptr);
    ~CodingShortcuts() override;

    /// Whether the key event was taken (undo or redo started).
    bool handleKey(QObject *focus, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool panelOpen() const;
    void replay(bool redo);

    LayoutState *_layout;
    QPointer<ExplorerUndoManager> _undo;
    std::function<void()> _unregister;
};

/// Whether an object with the keyboard focus edits text (a text field, a text area or a code
/// editor that is not read-only).
bool isEditableTextFocus(QObject *focus);

}  // namespace tl

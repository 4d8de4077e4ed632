import QtQuick
import QtQuick.Controls
import Tolvane

// The modal frame of the hooks dialogs: rounded 16, kept 24 from the window's edges, at most
// `maxWidth` wide and `maxHeight` high. It takes the keyboard focus when it opens, so that Esc
// closes it.
Popup {
    id: frame
    property real maxWidth: 560
    property real maxHeight: 620
    /// The height the window leaves it.
    readonly property real roomHeight: Math.min(maxHeight, (parent ? parent.height : maxHeight + 48) - 48)
    parent: Overlay.overlay
    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(maxWidth, (parent ? parent.width : maxWidth + 48) - 48)
    height: Math.min(roomHeight, implicitHeight)
    background: Rectangle { color: Theme.page; radius: 16 }
}

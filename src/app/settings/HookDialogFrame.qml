import QtQuick
import QtQuick.Controls
import Tolvane

// The modal frame of the hooks dialogs: rounded 16, kept 24 from the window's edges, at most
// `maxWidth` wide and `maxHeight` high.
Popup {
    id: frame
    property real maxWidth: 560
    property real maxHeight: 620
    parent: Overlay.overlay
    modal: true
    dim: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(maxWidth, (parent ? parent.width : maxWidth + 48) - 48)
    height: Math.min(maxHeight, (parent ? parent.height : maxHeight + 48) - 48, implicitHeight)
    background: Rectangle { color: Theme.page; radius: 16 }
}

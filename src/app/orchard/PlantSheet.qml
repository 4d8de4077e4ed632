import QtQuick
import QtQuick.Controls
import Tolvane

// A modal panel anchored to the bottom of the window with rounded top corners, as the tree's
// editors open. A press outside or Escape closes it; `heightFraction` > 0 gives it that share
// of the window, otherwise it takes the height its content needs.
Popup {
    id: sheet
    property real heightFraction: 0
    property real maxWidth: 720
    default property alias content: body.data
    parent: Overlay.overlay
    modal: true
    dim: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Escape reaches a popup only while it holds the focus.
    focus: true
    padding: 0
    width: parent ? Math.min(parent.width, maxWidth) : maxWidth
    /// The content's own height (its first item's implicit height), so that the sheet's height
    /// never feeds back into what it measures.
    readonly property real contentNeeds: body.children.length > 0 ? body.children[0].implicitHeight : 0
    height: parent ? (heightFraction > 0 ? parent.height * heightFraction : Math.min(parent.height - 24, contentNeeds + 24)) : 400
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    enter: Transition { NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: 180; easing.type: Easing.OutCubic } }

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: OrchardTheme.sheetRadius
            color: OrchardTheme.white
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: OrchardTheme.sheetRadius
            color: OrchardTheme.white
        }
    }
    contentItem: Item {
        Item {
            id: body
            anchors.fill: parent
            anchors.margins: 12
        }
    }
}

import QtQuick
import Tolvane

// A 4-pixel column divider with a 1-pixel line, green while hovered or dragged. It follows the
// pointer for the whole press (also outside the strip) and reports the pointer's x in window
// coordinates; `released` comes on every release, also after a click without movement.
Item {
    id: divider
    width: 4
    signal started(real x)
    signal moved(real x)
    signal released()
    readonly property bool active: area.containsMouse || area.pressed

    Rectangle {
        objectName: "dividerLine"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 1
        height: parent.height
        color: divider.active ? Theme.changeAdded : Theme.border
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.SplitHCursor
        preventStealing: true
        function windowX(mouse) { return divider.mapToItem(null, mouse.x, mouse.y).x }
        onPressed: mouse => divider.started(windowX(mouse))
        onPositionChanged: mouse => {
            if (!pressed) return
            // The release was missed: end the drag.
            if (!(mouse.buttons & Qt.LeftButton)) { divider.released(); return }
            divider.moved(windowX(mouse))
        }
        onReleased: divider.released()
        onCanceled: divider.released()
    }
}

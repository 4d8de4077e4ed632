import QtQuick
import QtQuick.Controls
import Tolvane

// A height-capped vertical scroll area for a card's result (12 px inset at the sides, 4 above
// and below); bordered and clipped when asked.
Rectangle {
    id: root
    property real maxHeight: 200
    property bool bordered: true
    default property alias content: column.data

    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.min(maxHeight, column.implicitHeight + 8)
    color: Theme.transparent
    radius: bordered ? 6 : 0
    border.width: bordered ? 1 : 0
    border.color: Theme.border
    clip: bordered

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 8
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Column {
            id: column
            x: 12
            y: 4
            width: flick.width - 24
        }
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// The folded-away detail of the generic and search cards: at most 200 px, thin border, radius 4.
Rectangle {
    id: root
    default property alias content: column.data
    implicitHeight: Math.min(200, column.implicitHeight + 8)
    radius: 4
    color: Theme.transparent
    border.width: 1
    border.color: Theme.border
    clip: true
    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: 4
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Column { id: column; width: flick.width }
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// A diff as rows in a scroll view, at most `maxHeight` high, clipped to radius 4.
Rectangle {
    id: root
    property var lines: []
    property real maxHeight: 600
    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.min(maxHeight, rows.implicitHeight + 4)
    radius: 4
    clip: true
    color: Theme.page
    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: rows.implicitHeight + 4
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Column {
            id: rows
            y: 2
            width: flick.width
            Repeater {
                model: root.lines
                DiffLineRow { line: modelData; width: rows.width }
            }
        }
    }
}

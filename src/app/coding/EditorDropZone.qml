import QtQuick
import Tolvane

// Lies over the editor area: files dragged from the desktop open there as pinned tabs, in drop
// order; folders are skipped.
DropArea {
    id: zone
    objectName: "editorDropZone"
    keys: ["text/uri-list"]
    property bool dragging: false
    onEntered: dragging = true
    onExited: dragging = false
    onDropped: drop => {
        dragging = false
        CodingDrops.openInEditor(CodingDrops.localPaths(drop.urls))
        drop.accept(Qt.CopyAction)
    }
    Rectangle {
        anchors.fill: parent
        visible: zone.dragging
        color: Qt.rgba(Theme.changeAdded.r, Theme.changeAdded.g, Theme.changeAdded.b, 0.06)
        border.color: Theme.changeAdded
        border.width: 1.5
    }
}

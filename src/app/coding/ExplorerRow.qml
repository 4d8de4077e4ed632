import QtQuick
import Tolvane

// One line of the explorer tree: an entry (chevron or file icon, the name with its change dot),
// the spinner line of a folder being listed, or the "(empty)" line of an empty open folder.
Item {
    id: row
    required property string path
    required property string name
    required property bool isDirectory
    required property bool expanded
    required property int depth
    required property string rowKind
    required property string change
    required property bool workingDirRoot
    required property bool projectRoot
    property var explorerTree
    property var explorerModel
    objectName: "explorerRow:" + (rowKind === "entry" ? path : rowKind + ":" + path)
    height: rowKind === "entry" ? 26 : 20
    readonly property string dropFolder: isDirectory ? path : path.substring(0, path.lastIndexOf("/"))
    readonly property bool dragged: explorerTree.dragPath === path && rowKind === "entry"

    SpinnerGlyph {
        visible: row.rowKind === "scanning"
        x: row.depth * 8 + 26
        anchors.verticalCenter: parent.verticalCenter
        size: 12
    }
    Text {
        visible: row.rowKind === "empty"
        x: row.depth * 8 + 42
        anchors.verticalCenter: parent.verticalCenter
        text: "(empty)"
        font.pixelSize: 11
        color: Theme.explorerHint
    }

    AppTreeTile {
        id: tile
        visible: row.rowKind === "entry"
        anchors.fill: parent
        opacity: row.dragged ? 0.3 : 1
        indent: row.depth * 8 + 10
        tileHeight: 26
        gap: 4
        selected: !row.isDirectory && row.explorerModel.activeFilePath === row.path
        leading: row.isDirectory ? chevron : fileIcon
        labelView: label
        onTapped: row.explorerModel.tap(row.path)
        onSecondaryTapped: screenPosition => row.explorerTree.openContextMenu(row, screenPosition)
    }
    // The wash of a row that accepts the dragged entry, or lies under a desktop drag.
    Rectangle {
        objectName: "dropHighlight"
        anchors.fill: parent
        visible: row.rowKind === "entry" && (drop.containsDrag || row.explorerModel.externalHoverPath === row.path)
        color: Qt.rgba(Theme.changeAdded.r, Theme.changeAdded.g, Theme.changeAdded.b, 0.14)
    }
    DropArea {
        id: drop
        anchors.fill: parent
        enabled: row.rowKind === "entry"
        keys: ["tl-explorer-path"]
        onEntered: dragEvent => {
            dragEvent.accepted = row.explorerModel.canDropOn(row.explorerTree.dragPath, row.dropFolder, row.explorerModel.copyKeyHeld())
        }
        onDropped: dropEvent => {
            const copy = row.explorerModel.copyKeyHeld()
            if (row.explorerModel.canDropOn(row.explorerTree.dragPath, row.dropFolder, copy))
                row.explorerModel.treeDrop(row.explorerTree.dragPath, row.dropFolder, copy)
        }
    }
    DragHandler {
        id: dragHandler
        enabled: row.rowKind === "entry" && row.depth > 0
        target: null
        onActiveChanged: {
            if (active) row.explorerTree.beginDrag(row.path, row.name, row.isDirectory)
            else row.explorerTree.endDrag()
        }
        onCentroidChanged: {
            if (!active) return
            const p = row.explorerTree.mapFromItem(null, centroid.scenePosition.x, centroid.scenePosition.y)
            row.explorerTree.dragPoint = p
        }
    }

    Component {
        id: chevron
        Item {
            Text {
                anchors.centerIn: parent
                text: String.fromCharCode(0xEAB4)
                font.family: "codicon"
                font.pixelSize: 14
                color: Theme.explorerChevron
                rotation: row.expanded ? 0 : -90
            }
        }
    }
    Component {
        id: fileIcon
        Item {
            readonly property var icon: CodingWorkspace.fileIcon(row.name)
            Text {
                anchors.centerIn: parent
                text: parent.icon.glyph
                font.family: "seti"
                font.pixelSize: 14
                color: parent.icon.color
            }
        }
    }
    Component {
        id: label
        Row {
            spacing: 0
            Rectangle {
                objectName: "changeDot"
                visible: row.change.length > 0
                width: 6; height: 6; radius: 3
                anchors.verticalCenter: parent.verticalCenter
                color: row.change === "added" ? Theme.changeAdded : row.change === "deleted" ? Theme.changeDeleted : Theme.changeModified
            }
            Item { visible: row.change.length > 0; width: 4; height: 1 }
            Text {
                width: parent.parent ? parent.parent.width - (row.change.length > 0 ? 10 : 0) : implicitWidth
                text: row.name
                font.pixelSize: 12
                font.strikeout: row.change === "deleted"
                color: Theme.explorerName
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
}

import QtQuick
import Tolvane

// The explorer's place in the panel: the tree of the active project's folder, or a placeholder
// when there is no project or its folder is gone. Files and folders dragged from the desktop
// are handed to the tree, which highlights the folder under the pointer.
Item {
    id: zone
    objectName: "explorerDropZone"
    property string rootPath: CodingProjects.rootPath
    property var additionalRoots: CodingProjects.additionalRoots
    property string loggedRoot: "\u0000"
    readonly property string branch: rootPath.length === 0 ? "NoProject"
                                     : CodingProjects.foldersRevision >= 0 && CodingProjects.isDirectory(rootPath) ? "Tree" : "PathNotFound"
    readonly property var tree: treeLoader.item
    onBranchChanged: logOnce()
    onRootPathChanged: logOnce()
    Component.onCompleted: logOnce()
    function logOnce() {
        if (loggedRoot === rootPath) return
        loggedRoot = rootPath
        CodingProjects.logDropZone(rootPath, additionalRoots, branch)
    }

    Loader {
        id: treeLoader
        anchors.fill: parent
        active: zone.branch === "Tree"
        sourceComponent: CcExplorerTree {
            rootPath: zone.rootPath
            additionalRoots: zone.additionalRoots
            projectId: CodingProjects.activeProjectId
            userId: CodingProjects.userId
        }
    }
    Text {
        objectName: "explorerPlaceholder"
        visible: zone.branch !== "Tree"
        anchors.fill: parent
        anchors.margins: 16
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        text: zone.branch === "NoProject" ? "No active project" : "Project path not found:\n" + zone.rootPath
        font.pixelSize: 12
        color: Theme.mutedText
    }

    DropArea {
        id: drop
        objectName: "explorerDesktopDrop"
        anchors.fill: parent
        enabled: zone.rootPath.length > 0
        keys: ["text/uri-list"]
        onEntered: dragEvent => { if (zone.tree) zone.tree.dragMoved(dragEvent.x, dragEvent.y) }
        onPositionChanged: dragEvent => { if (zone.tree) zone.tree.dragMoved(dragEvent.x, dragEvent.y) }
        onExited: if (zone.tree) zone.tree.dragExited()
        onDropped: dropEvent => {
            if (zone.tree) zone.tree.dropped(dropEvent.x, dropEvent.y, dropEvent.urls)
        }
    }
    Rectangle {
        anchors.fill: parent
        visible: drop.containsDrag
        color: Qt.rgba(Theme.changeAdded.r, Theme.changeAdded.g, Theme.changeAdded.b, 0.06)
        border.color: Theme.changeAdded
        border.width: 1.5
    }
}

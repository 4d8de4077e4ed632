import QtQuick
import QtQuick.Controls
import Tolvane

// The explorer tree: toolbar, rows, their context menu, in-tree drag and drop, and the desktop
// drop hand-off (`dragMoved`, `dragExited`, `dropped` from the drop zone around it). The
// dialogs answer the model's questions.
Item {
    id: tree
    objectName: "ccExplorerTree"
    property alias rootPath: treeModel.rootPath
    property alias additionalRoots: treeModel.additionalRoots
    property alias projectId: treeModel.projectId
    property alias userId: treeModel.userId
    readonly property alias model: treeModel
    // The entry being dragged inside the tree, and where the pointer is.
    property string dragPath: ""
    property string dragName: ""
    property bool dragIsDirectory: false
    property point dragPoint: Qt.point(0, 0)

    ExplorerTreeModel {
        id: treeModel
        onQuestionAsked: question => {
            if (question.kind === "importConflict") conflictDialog.ask(question)
            else confirmDialog.ask(question)
        }
    }

    /// The row under a point of this item, or "" (a drop outside every row lands in the root).
    function rowPathAt(x, y) {
        const p = list.mapFromItem(tree, x, y)
        const index = list.indexAt(p.x + list.contentX, p.y + list.contentY)
        if (index < 0) return ""
        const row = list.itemAtIndex(index)
        return row && row.rowKind === "entry" ? row.path : ""
    }
    function dragMoved(x, y) { treeModel.externalHoverPath = rowPathAt(x, y) }
    function dragExited() { treeModel.externalHoverPath = "" }
    function dropped(x, y, urls) { treeModel.externalDrop(rowPathAt(x, y), treeModel.localPaths(urls)) }

    function glyph(code) { return String.fromCharCode(code) }

    SpinnerGlyph {
        objectName: "explorerLoading"
        visible: treeModel.loading
        anchors.centerIn: parent
        size: 16
    }
    Row {
        objectName: "explorerError"
        visible: !treeModel.loading && treeModel.error.length > 0
        x: 12; y: 12
        width: parent.width - 24
        spacing: 8
        Text { text: "⚠"; font.pixelSize: 24; color: Theme.changeDeleted }
        Text {
            width: parent.width - 32
            text: treeModel.error
            font.pixelSize: 12
            color: Theme.changeDeleted
            wrapMode: Text.Wrap
        }
    }

    Column {
        anchors.fill: parent
        visible: !treeModel.loading && treeModel.error.length === 0

        // The toolbar: its buttons show only while the pointer is over it.
        Item {
            id: toolbar
            objectName: "explorerToolbar"
            width: parent.width
            height: 28
            HoverHandler { id: toolbarHover }
            Text {
                x: 16
                width: parent.width - 16 - 8 - buttons.width
                anchors.verticalCenter: parent.verticalCenter
                text: "FOLDERS"
                font.pixelSize: 11
                font.bold: true
                color: Theme.explorerChevron
                elide: Text.ElideRight
            }
            Row {
                id: buttons
                objectName: "explorerToolbarButtons"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                opacity: toolbarHover.hovered ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 150 } }
                Repeater {
                    model: [
                        { tip: "New File", code: 0xEA7F, name: "newFile" },
                        { tip: "New Folder", code: 0xEA80, name: "newFolder" },
                        { tip: "Refresh", code: 0xEB37, name: "refresh" },
                        { tip: "Collapse All", code: 0xEAC5, name: "collapseAll" }
                    ]
                    Rectangle {
                        objectName: "toolbar:" + modelData.name
                        width: 22; height: 22
                        radius: 3
                        color: buttonHover.hovered ? Theme.tileHovered : Theme.transparent
                        Text {
                            anchors.centerIn: parent
                            text: tree.glyph(modelData.code)
                            font.family: "codicon"
                            font.pixelSize: 16
                            font.letterSpacing: 2
                            color: Theme.explorerHint
                        }
                        HoverHandler { id: buttonHover; cursorShape: Qt.PointingHandCursor }
                        ToolTip.visible: buttonHover.hovered && buttons.opacity > 0
                        ToolTip.text: modelData.tip
                        TapHandler { onTapped: tree.toolbarAction(modelData.name) }
                    }
                }
            }
        }

        Item {
            width: parent.width
            height: parent.height - toolbar.height
            Text {
                objectName: "explorerNoRoots"
                visible: treeModel.rootCount === 0
                x: 16; y: 16
                text: "(empty)"
                font.pixelSize: 12
                color: Theme.explorerHint
            }
            ListView {
                id: list
                objectName: "explorerRows"
                anchors.fill: parent
                clip: true
                model: treeModel
                // Rows are dragged with the mouse; the list scrolls with the wheel and its bar.
                interactive: false
                bottomMargin: 4
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                WheelHandler {
                    onWheel: event => {
                        const max = Math.max(0, list.contentHeight - list.height)
                        list.contentY = Math.max(0, Math.min(max, list.contentY - event.angleDelta.y / 2))
                    }
                }
                delegate: ExplorerRow {
                    width: list.width
                    explorerTree: tree
                    explorerModel: treeModel
                }
            }
        }
    }

    // A press anywhere in the explorer gives it the keyboard focus (and goes on to the row or
    // button under the pointer), so that the undo key there undoes the explorer's file
    // operations instead of the typing in the editor or field that had the focus before.
    MouseArea {
        objectName: "explorerFocusArea"
        anchors.fill: parent
        z: 20
        acceptedButtons: Qt.AllButtons
        onPressed: mouse => {
            tree.forceActiveFocus(Qt.MouseFocusReason)
            mouse.accepted = false
        }
    }

    // What is under the pointer while an entry is dragged inside the tree.
    Rectangle {
        id: dragCard
        objectName: "explorerDragCard"
        visible: tree.dragPath.length > 0
        x: tree.dragPoint.x + 8
        y: tree.dragPoint.y - height / 2
        z: 10
        width: Math.min(280, cardRow.implicitWidth + 20)
        height: cardRow.implicitHeight + 8
        radius: 4
        color: Theme.explorerFill
        border.color: Theme.changeAdded
        Drag.active: tree.dragPath.length > 0
        Drag.keys: ["tl-explorer-path"]
        Drag.hotSpot.x: -8
        Drag.hotSpot.y: height / 2
        Row {
            id: cardRow
            x: 10; y: 4
            spacing: 6
            Text {
                text: tree.dragIsDirectory ? "🗀" : CodingWorkspace.fileIcon(tree.dragName).glyph
                font.family: tree.dragIsDirectory ? Qt.application.font.family : "seti"
                font.pixelSize: 14
                color: tree.dragIsDirectory ? Theme.explorerChevron : CodingWorkspace.fileIcon(tree.dragName).color
            }
            Text {
                text: tree.dragName
                font.pixelSize: 12
                color: Theme.explorerName
                elide: Text.ElideRight
                width: Math.min(implicitWidth, 240)
            }
        }
    }
    function beginDrag(path, name, isDirectory) {
        dragName = name
        dragIsDirectory = isDirectory
        dragPath = path
    }
    function endDrag() {
        if (dragPath.length === 0) return
        dragCard.Drag.drop()
        dragPath = ""
    }

    function toolbarAction(name) {
        if (name === "newFile") textDialog.ask("newFile", "Create", "Enter file name", "New File", "")
        else if (name === "newFolder") textDialog.ask("newFolder", "Create", "Enter folder name", "New Folder", "")
        else if (name === "refresh") treeModel.loadTree()
        else if (name === "collapseAll") treeModel.collapseAll()
    }
    function openContextMenu(row, globalPoint) { contextMenu.openFor(row, globalPoint) }
    function askRename(path, name) { textDialog.ask("rename:" + path, "Rename", "Enter new name", "Rename", name) }

    AppMenu {
        id: contextMenu
        objectName: "explorerContextMenu"
        property string path: ""
        property bool isDirectory: false
        property bool workingDirRoot: false
        property int depth: 0
        enter: null
        exit: null
        padding: 4
        function openFor(row, globalPoint) {
            path = row.path
            isDirectory = row.isDirectory
            workingDirRoot = row.workingDirRoot
            depth = row.depth
            const p = tree.mapFromGlobal(globalPoint.x, globalPoint.y)
            popup(tree, p.x, p.y)
        }
        function act(value) { treeModel.menuAction(value, path) }
        ContextMenuItem { objectName: "menu:open"; text: "Open"; onTriggered: contextMenu.act("open") }
        ContextMenuItem { objectName: "menu:reveal"; text: "Show in Explorer"; onTriggered: contextMenu.act("reveal") }
        MenuSeparator { height: 16 }
        ContextMenuItem { objectName: "menu:copy"; text: "Copy"; onTriggered: contextMenu.act("copy") }
        ContextMenuItem { objectName: "menu:copy_path"; text: "Copy Path"; onTriggered: contextMenu.act("copy_path") }
        ContextMenuItem {
            objectName: "menu:copy_relative_path"
            text: "Copy Relative Path"
            onTriggered: contextMenu.act("copy_relative_path")
        }
        MenuSeparator { height: 16 }
        ContextMenuItem {
            objectName: "menu:rename"
            text: "Rename..."
            onTriggered: tree.askRename(contextMenu.path, contextMenu.path.substring(contextMenu.path.lastIndexOf("/") + 1))
        }
        ContextMenuItem {
            objectName: "menu:delete"
            visible: contextMenu.workingDirRoot || contextMenu.depth > 0
            height: visible ? 26 : 0
            text: contextMenu.isDirectory ? "Delete Folder" : "Delete File"
            onTriggered: contextMenu.act("delete")
        }
        ContextMenuItem {
            objectName: "menu:remove_working_dir"
            visible: contextMenu.workingDirRoot
            height: visible ? 26 : 0
            text: "Remove Folder from Project"
            onTriggered: contextMenu.act("remove_working_dir")
        }
        MenuSeparator { height: 16 }
        ContextMenuItem { objectName: "menu:add_to_chat"; text: "Add to Chat"; onTriggered: contextMenu.act("add_to_chat") }
    }

    AppTextInputDialog {
        id: textDialog
        property string purpose: ""
        function ask(why, confirm, hintText, titleText, initial) {
            purpose = why
            show(confirm, hintText, titleText, initial)
        }
        onFinished: text => {
            if (text === null || text === undefined) return
            if (purpose === "newFile") treeModel.createEntry(text, false)
            else if (purpose === "newFolder") treeModel.createEntry(text, true)
            else if (purpose.startsWith("rename:")) treeModel.renameEntry(purpose.substring(7), text)
        }
    }
    AppConfirmDialog {
        id: confirmDialog
        function ask(q) {
            show(q.confirmLabel, q.message, { detail: q.detail || "", checkboxLabel: q.checkboxLabel || "",
                                              destructive: !!q.destructive })
        }
        onFinished: result => treeModel.answer(result)
    }
    AppDialogShell {
        id: conflictDialog
        objectName: "importConflictDialog"
        property string text: ""
        function ask(q) {
            title = q.title
            text = q.text
            open()
        }
        function reply(value) {
            finish()
            treeModel.answer(value)
        }
        onDismissed: treeModel.answer(null)
        Item { width: 1; height: 12 }
        Text {
            objectName: "importConflictText"
            width: parent.width
            text: conflictDialog.text
            font.pixelSize: 12
            color: Theme.text
            wrapMode: Text.Wrap
        }
        actions: [
            DialogButton { objectName: "importCancel"; text: "Cancel"; onClicked: conflictDialog.reply(null) },
            DialogButton { objectName: "importSkip"; text: "Skip"; onClicked: conflictDialog.reply("skip") },
            DialogButton {
                objectName: "importReplaceAll"
                text: "Replace All"
                filled: true
                destructive: true
                onClicked: conflictDialog.reply("replace")
            }
        ]
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// The top of the explorer column: the active project's header and, while open, the dropdown
// in which the user filters, switches, adds, creates and removes projects. Both accept a
// folder dropped from the desktop.
Item {
    id: switcher
    objectName: "projectSwitcher"
    property bool dropdownOpen: false
    property string filterText: ""
    // The column's height below the header, which the open dropdown covers.
    property real dropdownHeight: 300
    height: 45

    function closeDropdown() {
        dropdownOpen = false
        filterText = ""
    }
    function addExistingFolder() {
        const folder = CodingProjects.pickFolder()
        if (folder.length > 0) CodingProjects.addExistingFolder(folder)
    }
    // An instruction file may have changed since the rows were made: the rows are made again.
    onDropdownOpenChanged: if (dropdownOpen) {
        CodingProjects.refresh()
        CodingProjects.loadInvitations()
    }

    // The shared drop behaviour of the header and the dropdown.
    component FolderDropZone: DropArea {
        keys: ["text/uri-list"]
        property bool dragging: false
        onEntered: dragging = true
        onExited: dragging = false
        onDropped: drop => {
            dragging = false
            CodingProjects.dropFolders(CodingDrops.localPaths(drop.urls))
        }
        Rectangle {
            anchors.fill: parent
            visible: parent.dragging
            color: Qt.rgba(Theme.changeAdded.r, Theme.changeAdded.g, Theme.changeAdded.b, 0.06)
            border.color: Theme.changeAdded
            border.width: 1.5
            z: 5
        }
    }

    component Codicon: Text {
        textFormat: Text.PlainText
        property int code: 0
        text: String.fromCharCode(code)
        font.family: "codicon"
        font.pixelSize: 14
        color: Theme.secondaryText
    }

    component Header: Rectangle {
        property bool expanded: false
        signal tapped()
        height: 45
        color: Theme.transparent
        Row {
            x: 12
            width: parent.width - 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Codicon {
                code: CodingProjects.isSandbox ? 0xEA75 : 0xEA83
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                textFormat: Text.PlainText
                objectName: "projectName"
                width: parent.width - 14 - 16 - 16
                text: CodingProjects.activeName
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.text
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                textFormat: Text.PlainText
                text: String.fromCharCode(parent.parent.expanded ? 0xEAB7 : 0xEAB4)
                font.family: "codicon"
                font.pixelSize: 16
                color: Theme.secondaryText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Rectangle {
            visible: !parent.expanded
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.border
        }
        TapHandler { onTapped: parent.tapped() }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    FolderDropZone {
        objectName: "projectHeaderDropZone"
        anchors.fill: parent
        Header {
            objectName: "projectHeader"
            width: switcher.width
            expanded: false
            onTapped: switcher.dropdownOpen = true
        }
    }

    // The open dropdown covers the column below the header.
    Rectangle {
        id: dropdown
        objectName: "projectDropdown"
        visible: switcher.dropdownOpen
        width: switcher.width
        height: switcher.height + switcher.dropdownHeight
        z: 20
        color: Theme.highestContainer
        FolderDropZone {
            anchors.fill: parent
            Column {
                anchors.fill: parent
                Header {
                    width: parent.width
                    expanded: true
                    onTapped: switcher.closeDropdown()
                }
                Row {
                    x: 12
                    width: parent.width - 24
                    height: 28
                    spacing: 4
                    TextField {
                        id: filterField
                        objectName: "projectFilter"
                        width: parent.width - addButton.width - 4
                        height: 28
                        placeholderText: "Filter"
                        font.pixelSize: 12
                        leftPadding: 24
                        text: switcher.filterText
                        onTextEdited: switcher.filterText = text
                        background: Rectangle {
                            color: Theme.card
                            radius: 4
                            border.color: filterField.activeFocus ? Theme.changeAdded : Theme.border
                        }
                        Codicon { code: 0xEA6D; x: 6; anchors.verticalCenter: parent.verticalCenter }
                    }
                    Rectangle {
                        id: addButton
                        objectName: "projectAddButton"
                        width: addRow.implicitWidth + 16
                        height: 28
                        radius: 4
                        color: Theme.card
                        border.color: Theme.border
                        Row {
                            id: addRow
                            anchors.centerIn: parent
                            spacing: 2
                            Text { text: "Add"; font.pixelSize: 12; color: Theme.text }
                            Text {
                                textFormat: Text.PlainText
                                text: String.fromCharCode(0xEAB4)
                                font.family: "codicon"
                                font.pixelSize: 12
                                color: Theme.secondaryText
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                        TapHandler { onTapped: addMenu.popup(addButton, 0, addButton.height) }
                        AppMenu {
                            id: addMenu
                            ContextMenuItem {
                                objectName: "addMenu:create"
                                text: "Create New Project"
                                onTriggered: { switcher.closeDropdown(); createDialog.openFresh() }
                            }
                            ContextMenuItem {
                                objectName: "addMenu:existing"
                                text: "Add Existing Project"
                                onTriggered: {
                                    switcher.closeDropdown()
                                    // The folder dialog is modal: opened from here it would come up
                                    // while the menu is still drawn behind it.
                                    Qt.callLater(switcher.addExistingFolder)
                                }
                            }
                        }
                    }
                }
                // Invitations to other users' projects wait here for the user's answer.
                AppTreeTile {
                    id: invitationsTile
                    objectName: "projectInvitations"
                    visible: CodingProjects.invitations.count > 0
                    width: parent.width
                    tileHeight: 28
                    indent: 12
                    label: "项目邀请（" + CodingProjects.invitations.count + "）"
                    onTapped: { switcher.closeDropdown(); createDialog.showInvitations() }
                }
                Item {
                    width: parent.width
                    height: parent.height - 45 - 28 - (invitationsTile.visible ? invitationsTile.height : 0)
                    readonly property var rows: CodingProjects.projects
                    Binding { target: CodingProjects; property: "projectFilter"; value: switcher.filterText }
                    Text {
                        visible: parent.rows.count === 0
                        x: 16; y: 16
                        text: "No matching projects"
                        font.pixelSize: 12
                        color: Theme.mutedText
                    }
                    ListView {
                        objectName: "projectList"
                        anchors.fill: parent
                        anchors.topMargin: 10
                        clip: true
                        model: parent.rows
                        delegate: AppTreeTile {
                            required property var model
                            required property int index
                            objectName: "projectRow:" + model.id
                            width: ListView.view.width
                            selected: model.active
                            indent: 10
                            paddingRight: 12
                            paddingTop: 5
                            paddingBottom: 5
                            gap: 8
                            label: model.name
                            leading: Component {
                                Codicon {
                                    code: ({ lock: 0xEA75, people: 0xEA7E, folder: 0xEA83, cloud: 0xEBAA })[model.icon]
                                    anchors.centerIn: parent
                                }
                            }
                            trailing: Component {
                                Row {
                                    spacing: 6
                                    // A cloud project's instruction file, when it changed since the last sync.
                                    Codicon {
                                        objectName: "projectSync:" + model.id
                                        visible: model.cloudBound
                                        code: 0xEA77
                                        color: model.instructionsDirty ? Theme.changeAdded : Theme.mutedText
                                        anchors.verticalCenter: parent.verticalCenter
                                        TapHandler {
                                            enabled: model.instructionsDirty
                                            onTapped: CodingProjects.syncInstructions(model.id)
                                        }
                                        HoverHandler {
                                            cursorShape: model.instructionsDirty ? Qt.PointingHandCursor : Qt.ArrowCursor
                                        }
                                    }
                                    Rectangle {
                                        visible: model.active
                                        width: 8; height: 8; radius: 4
                                        color: Theme.changeAdded
                                        anchors.verticalCenter: parent.verticalCenter
                                    }
                                }
                            }
                            onTapped: {
                                const id = model.id
                                const unsaved = !model.active && TabActions.hasUnsavedTabs()
                                switcher.closeDropdown()
                                if (unsaved) switchConfirm.ask(id)
                                else CodingProjects.setActive(id)
                            }
                            onSecondaryTapped: p => projectMenu.openFor(CodingProjects.projects.get(index), p)
                        }
                    }
                }
            }
        }
    }

    AppMenu {
        id: projectMenu
        property var project: ({})
        enter: null
        exit: null
        // As wide as its widest shown entry, so that no entry is cut.
        width: Math.max(200, widestEntry())
        function widestEntry() {
            let widest = 0
            for (let i = 0; i < count; ++i) {
                const entry = itemAt(i)
                if (entry && entry.visible) widest = Math.max(widest, entry.implicitWidth)
            }
            return widest
        }
        function openFor(p, globalPoint) {
            project = p
            const local = switcher.mapFromGlobal(globalPoint.x, globalPoint.y)
            popup(switcher, local.x, local.y)
        }
        ContextMenuItem {
            objectName: "projectMenu:reveal"
            text: "Show in Explorer"
            enabled: !projectMenu.project.shared
            onTriggered: CodingProjects.contextAction("reveal", projectMenu.project.id)
        }
        ContextMenuItem {
            objectName: "projectMenu:sync_to_cloud"
            visible: !!projectMenu.project.localOnly
            height: visible ? 26 : 0
            text: "同步到云端"
            onTriggered: CodingProjects.contextAction("sync_to_cloud", projectMenu.project.id)
        }
        ContextMenuItem {
            objectName: "projectMenu:remove"
            visible: !!projectMenu.project.localOnly && !projectMenu.project.shared
            height: visible ? 26 : 0
            text: "Remove Project Reference"
            onTriggered: CodingProjects.contextAction("remove", projectMenu.project.id)
        }
        ContextMenuItem {
            objectName: "projectMenu:remove_trash"
            visible: !!projectMenu.project.localOnly && !projectMenu.project.shared
            height: visible ? 26 : 0
            text: "Remove Project and Move to Trash"
            onTriggered: CodingProjects.contextAction("remove_trash", projectMenu.project.id)
        }
        ContextMenuItem {
            objectName: "projectMenu:delete"
            visible: !projectMenu.project.shared
            height: visible ? 26 : 0
            enabled: !projectMenu.project.sandbox
            text: "Delete Project"
            onTriggered: deleteDialog.ask(projectMenu.project)
        }
        // The user's own cloud project is shared from here.
        ContextMenuItem {
            objectName: "projectMenu:manage_members"
            visible: !!projectMenu.project.cloudBound && !projectMenu.project.shared
            height: visible ? 26 : 0
            text: "管理成员"
            onTriggered: createDialog.manageMembers(projectMenu.project)
        }
        // Someone else's project, shared with this user, can be left.
        ContextMenuItem {
            objectName: "projectMenu:leave_project"
            visible: !!projectMenu.project.shared
            height: visible ? 26 : 0
            text: "退出项目"
            onTriggered: leaveDialog.ask(projectMenu.project)
        }
    }

    AppDialogShell {
        id: leaveDialog
        objectName: "leaveProjectDialog"
        title: "退出项目"
        property var project: ({})
        function ask(p) {
            project = p
            open()
        }
        Item { width: 1; height: 12 }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: "退出共享项目「" + leaveDialog.project.name + "」？\n你将不再看到该项目及其项目指令。"
            font.pixelSize: 12
            color: Theme.text
            wrapMode: Text.Wrap
        }
        actions: [
            DialogButton { text: "取消"; onClicked: leaveDialog.finish() },
            DialogButton {
                objectName: "leaveProjectConfirm"
                text: "退出"
                filled: true
                onClicked: {
                    leaveDialog.finish()
                    CodingProjects.contextAction("leave_project", leaveDialog.project.id)
                }
            }
        ]
    }

    AppDialogShell {
        id: deleteDialog
        objectName: "deleteProjectDialog"
        title: "Delete Project"
        property var project: ({})
        function ask(p) {
            project = p
            open()
        }
        Item { width: 1; height: 12 }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: "Delete \"" + deleteDialog.project.name + "\"? This will:\n"
                  + "  • Delete ALL conversations in this project (across all devices)\n"
                  + "  • Remove the local reference\n"
                  + "  • Move the folder to Trash\n"
                  + "  • Remove the project from your synced list across all devices"
            font.pixelSize: 12
            color: Theme.text
            wrapMode: Text.Wrap
        }
        actions: [
            DialogButton { objectName: "deleteProjectCancel"; text: "Cancel"; onClicked: deleteDialog.finish() },
            DialogButton {
                objectName: "deleteProjectConfirm"
                text: "Delete"
                filled: true
                destructive: true
                onClicked: {
                    deleteDialog.finish()
                    CodingProjects.contextAction("delete", deleteDialog.project.id)
                }
            }
        ]
    }

    CcProjectDialogs { id: createDialog }
    Connections {
        target: CodingProjects
        function onLinkCandidatesReady(folder, candidates) { createDialog.askLink(folder, candidates) }
    }

    // Another project replaces the open tabs: unsaved text would go with them.
    AppConfirmDialog {
        id: switchConfirm
        objectName: "switchProjectDiscardDialog"
        property string projectId: ""
        cancelLabel: "Cancel"
        function ask(id) {
            projectId = id
            show("Discard", "Unsaved changes will be lost.", { destructive: true })
        }
        onFinished: result => { if (result && result.confirmed) CodingProjects.setActive(projectId) }
    }
}

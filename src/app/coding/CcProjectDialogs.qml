import QtQuick
import QtQuick.Controls
import Tolvane

// The project dialogs: "创建项目" (name, folder, this-device-only), "关联已有项目" (which
// synced project a picked folder belongs to), a cloud project's members with the invite, and
// the invitations to other users' projects, which the user accepts or declines.
Item {
    id: dialogs

    function openFresh() {
        nameField.text = ""
        createDialog.directory = ""
        createDialog.localOnly = true
        createDialog.open()
    }
    function manageMembers(project) {
        membersDialog.project = project
        membersDialog.members = []
        membersDialog.loaded = false
        CodingProjects.loadMembers(project.id)
    }
    function showInvitations() { invitationsDialog.open() }
    function askLink(folder, candidates) {
        linkDialog.folder = folder
        linkDialog.candidates = candidates
        linkDialog.open()
    }

    AppDialogShell {
        id: createDialog
        objectName: "createProjectDialog"
        title: "创建项目"
        dialogWidth: 420
        property string directory: ""
        property bool localOnly: true
        readonly property bool canCreate: nameField.text.trim().length > 0 && directory.length > 0
        onOpened: nameField.forceInputFocus()
        function create() {
            if (!canCreate) return
            finish()
            CodingProjects.createProject(nameField.text.trim(), directory, localOnly)
        }

        Item { width: 1; height: 12 }
        Text { text: "项目名"; font.pixelSize: 12; color: Theme.secondaryText }
        Item { width: 1; height: 4 }
        AppTextField {
            id: nameField
            objectName: "createProjectName"
            width: parent.width
            hint: "My Project"
            onSubmitted: createDialog.create()
        }
        Item { width: 1; height: 12 }
        Rectangle {
            objectName: "createProjectDirectory"
            width: parent.width
            height: 44
            radius: 10
            color: Theme.transparent
            border.color: Theme.border
            Text {
                textFormat: Text.PlainText
                x: 12
                width: parent.width - pickButton.width - 24
                anchors.verticalCenter: parent.verticalCenter
                text: createDialog.directory.length > 0 ? createDialog.directory : "未选择目录"
                color: createDialog.directory.length > 0 ? Theme.text : Theme.mutedText
                font.pixelSize: 12
                elide: Text.ElideMiddle
            }
            DialogButton {
                id: pickButton
                objectName: "createProjectPick"
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                text: "选择目录"
                onClicked: {
                    const folder = CodingProjects.pickFolder()
                    if (folder.length > 0 && createDialog.visible) createDialog.directory = folder
                }
            }
        }
        Item { width: 1; height: 12 }
        CheckLine {
            objectName: "createProjectLocalOnly"
            label: "仅本机使用（不同步到云端）"
            checked: createDialog.localOnly
            onToggled: value => createDialog.localOnly = !!value
        }
        Text { x: 28; text: "创建后仍可在项目详情中同步到云端"; font.pixelSize: 11; color: Theme.mutedText }
        actions: [
            DialogButton { objectName: "createProjectCancel"; text: "取消"; onClicked: createDialog.finish() },
            DialogButton {
                objectName: "createProjectConfirm"
                text: "创建"
                filled: true
                enabled: createDialog.canCreate
                onClicked: createDialog.create()
            }
        ]
    }

    AppDialogShell {
        id: linkDialog
        objectName: "linkProjectDialog"
        title: "关联已有项目"
        property string folder: ""
        property var candidates: []
        Item { width: 1; height: 8 }
        Repeater {
            model: linkDialog.candidates
            AppTreeTile {
                required property var modelData
                objectName: "linkCandidate:" + modelData.id
                width: linkDialog.availableWidth
                tileHeight: 32
                indent: 8
                label: modelData.name
                onTapped: {
                    linkDialog.finish()
                    CodingProjects.linkFolder(modelData.id, linkDialog.folder)
                }
            }
        }
    }

    Connections {
        target: CodingProjects
        function onMembersReady(projectId, members) {
            if (projectId !== membersDialog.project.id) return
            membersDialog.members = members
            membersDialog.loaded = true
            if (!membersDialog.visible) membersDialog.open()
        }
        function onUsersFound(query, users) {
            if (!inviteDialog.visible) return
            inviteDialog.results = users
            inviteDialog.searched = true
            // The one user a search finds is the one to invite; among several the user picks.
            if (users.length === 1 && inviteDialog.chosen.length === 0) inviteDialog.chosen = users[0].id
        }
    }

    component PersonRow: Row {
        property string name: ""
        property string detail: ""
        spacing: 8
        Text {
            textFormat: Text.PlainText
            text: String.fromCharCode(0xEA67)  // person
            font.family: "codicon"
            font.pixelSize: 14
            color: Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            Text { textFormat: Text.PlainText; text: parent.parent.name; font.pixelSize: 12; color: Theme.text }
            Text { textFormat: Text.PlainText; visible: text.length > 0; text: parent.parent.detail; font.pixelSize: 11; color: Theme.mutedText }
        }
    }

    AppDialogShell {
        id: membersDialog
        objectName: "membersDialog"
        title: "管理成员 — " + (project.name || "")
        dialogWidth: 420
        property var project: ({})
        property var members: []
        property bool loaded: false
        Item { width: 1; height: 8 }
        Text {
            visible: membersDialog.loaded && membersDialog.members.length === 0
            text: "暂无成员"
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Repeater {
            model: membersDialog.members
            Item {
                required property var modelData
                objectName: "member:" + modelData.member_id
                width: membersDialog.availableWidth
                height: 40
                PersonRow {
                    anchors.verticalCenter: parent.verticalCenter
                    name: modelData.display_name || modelData.username || "成员"
                    detail: (modelData.role === "write" ? "可写" : "只读") + (modelData.pending ? " · 已邀请，等待对方接受" : "")
                }
                AppToolButton {
                    objectName: "memberRemove:" + modelData.member_id
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "✕"
                    ToolTip.visible: hovered
                    ToolTip.text: "移除"
                    onClicked: CodingProjects.removeMember(membersDialog.project.id, modelData.member_id)
                }
            }
        }
        actions: [
            DialogButton { text: "关闭"; onClicked: membersDialog.finish() },
            DialogButton {
                objectName: "membersInvite"
                text: "邀请成员"
                filled: true
                onClicked: inviteDialog.openFor(membersDialog.project)
            }
        ]
    }

    AppDialogShell {
        id: invitationsDialog
        objectName: "invitationsDialog"
        title: "项目邀请"
        dialogWidth: 420
        Item { width: 1; height: 8 }
        Text {
            visible: CodingProjects.invitations.count === 0
            text: "暂无邀请"
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Repeater {
            model: CodingProjects.invitations
            Item {
                required property var model
                objectName: "invitation:" + model.ownerId + ":" + model.projectId
                width: invitationsDialog.availableWidth
                height: answers.height + refuseOwner.height + 10
                // The names are the owner's to choose: they keep to the room beside the buttons.
                Item {
                    width: parent.width - answers.width - 8
                    height: answers.height
                    clip: true
                    PersonRow {
                        anchors.verticalCenter: parent.verticalCenter
                        name: model.projectName || model.projectId
                        detail: "来自 " + (model.ownerName || "用户") + " · " + (model.role === "write" ? "可写" : "只读")
                    }
                }
                Row {
                    id: answers
                    anchors.right: parent.right
                    spacing: 4
                    DialogButton {
                        objectName: "invitationDecline:" + model.ownerId + ":" + model.projectId
                        text: "拒绝"
                        onClicked: CodingProjects.answerInvitation(model.ownerId, model.projectId, false, false)
                    }
                    DialogButton {
                        objectName: "invitationAccept:" + model.ownerId + ":" + model.projectId
                        text: "接受"
                        filled: true
                        onClicked: CodingProjects.answerInvitation(model.ownerId, model.projectId, true, false)
                    }
                }
                // Declines this one and every later invitation of its owner.
                Text {
                    id: refuseOwner
                    objectName: "invitationRefuseOwner:" + model.ownerId + ":" + model.projectId
                    anchors.right: parent.right
                    anchors.top: answers.bottom
                    anchors.topMargin: 4
                    text: "不再接受此人的邀请"
                    font.pixelSize: 11
                    font.underline: refuseArea.containsMouse
                    color: Theme.mutedText
                    MouseArea {
                        id: refuseArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: CodingProjects.answerInvitation(model.ownerId, model.projectId, false, true)
                    }
                }
            }
        }
        actions: [
            DialogButton { text: "关闭"; onClicked: invitationsDialog.finish() }
        ]
    }

    AppDialogShell {
        id: inviteDialog
        objectName: "inviteMemberDialog"
        title: "邀请成员"
        dialogWidth: 420
        property var project: ({})
        property var results: []
        property bool searched: false
        property string chosen: ""
        property string role: "read"
        // Opened from the members dialog, it does not darken the page a second time.
        dim: !membersDialog.visible
        function openFor(p) {
            project = p
            results = []
            searched = false
            chosen = ""
            role = "read"
            searchField.text = ""
            open()
        }
        onOpened: searchField.forceInputFocus()
        Item { width: 1; height: 8 }
        Row {
            width: parent.width
            spacing: 8
            AppTextField {
                id: searchField
                objectName: "inviteSearch"
                width: parent.width - searchButton.width - 8
                hint: "输入完整用户名（全匹配）"
                onSubmitted: CodingProjects.searchUsers(text)
            }
            DialogButton {
                id: searchButton
                objectName: "inviteSearchButton"
                text: "搜索"
                anchors.verticalCenter: parent.verticalCenter
                onClicked: CodingProjects.searchUsers(searchField.text)
            }
        }
        Text {
            objectName: "inviteNoMatch"
            visible: inviteDialog.searched && inviteDialog.results.length === 0
            topPadding: 8
            text: "未找到该用户"
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Repeater {
            model: inviteDialog.results
            AppTreeTile {
                required property var modelData
                objectName: "inviteUser:" + modelData.id
                width: inviteDialog.availableWidth
                tileHeight: 32
                indent: 8
                selected: modelData.id === inviteDialog.chosen
                label: modelData.display_name || modelData.username || "用户"
                onTapped: inviteDialog.chosen = modelData.id
            }
        }
        Text {
            objectName: "inviteChooseHint"
            visible: inviteDialog.results.length > 1 && inviteDialog.chosen.length === 0
            topPadding: 4
            text: "点选要邀请的用户"
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Item { width: 1; height: 8 }
        Row {
            spacing: 8
            Text { text: "权限："; font.pixelSize: 12; color: Theme.text; anchors.verticalCenter: parent.verticalCenter }
            RadioButton {
                text: "只读"
                checked: inviteDialog.role === "read"
                onClicked: inviteDialog.role = "read"
            }
            RadioButton {
                text: "可写"
                checked: inviteDialog.role === "write"
                onClicked: inviteDialog.role = "write"
            }
        }
        actions: [
            DialogButton { text: "取消"; onClicked: inviteDialog.finish() },
            DialogButton {
                objectName: "inviteConfirm"
                text: "邀请"
                filled: true
                enabled: inviteDialog.chosen.length > 0
                onClicked: {
                    inviteDialog.finish()
                    CodingProjects.inviteMember(inviteDialog.project.id, inviteDialog.chosen, inviteDialog.role)
                }
            }
        ]
    }
}

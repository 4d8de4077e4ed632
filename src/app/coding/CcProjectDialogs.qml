import QtQuick
import QtQuick.Controls
import Tolvane

// The project dialogs: "创建项目" (name, folder, this-device-only) and "关联已有项目" (which
// synced project a picked folder belongs to).
Item {
    id: dialogs

    function openFresh() {
        nameField.text = ""
        createDialog.directory = ""
        createDialog.localOnly = true
        createDialog.open()
    }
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
}

import QtQuick
import QtQuick.Controls
import Tolvane

// The danger zone of the tree page's edit mode: one button that deletes the whole tree after a
// confirmation. The tree goes first; its photos follow only when that worked. On success the
// page shows the message and goes back; a failure is shown and the button works again.
Rectangle {
    id: section
    objectName: "deleteTreeSection"
    property var treeDetail: null
    /// The tree is gone (its message is on the window's overlay): the page goes back.
    signal deleted()
    width: parent ? parent.width : 300
    height: column.implicitHeight + 32
    radius: OrchardTheme.cardRadius
    color: OrchardTheme.card
    border.width: 1
    border.color: OrchardTheme.red

    DeleteTreeModel {
        id: model
        context: OrchardContext
        detail: section.treeDetail
        onDeleted: section.deleted()
    }
    Component.onDestruction: model.markGone()
    onVisibleChanged: if (!visible) { confirm.close(); model.markGone() }

    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 10
        Row {
            spacing: 6
            MaterialIcon { name: "warning"; size: 18; color: OrchardTheme.red; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "危险操作"; font.pixelSize: 15; font.bold: true; color: OrchardTheme.red; anchors.verticalCenter: parent.verticalCenter }
        }
        Text { objectName: "deleteTreeNote"; width: parent.width; wrapMode: Text.Wrap; text: model.note; font.pixelSize: 13; color: OrchardTheme.grey }
        Button {
            id: deleteButton
            objectName: "deleteTreeButton"
            width: parent.width
            enabled: !model.deleting
            onClicked: confirm.open()
            background: Rectangle { radius: 8; border.width: 1; border.color: OrchardTheme.red; color: deleteButton.hovered ? Qt.rgba(OrchardTheme.red.r, OrchardTheme.red.g, OrchardTheme.red.b, 0.06) : "transparent" }
            contentItem: Item {
                implicitHeight: 22
                Row {
                    anchors.centerIn: parent
                    spacing: 6
                    BusyIndicator { visible: model.deleting; running: visible; width: 16; height: 16; padding: 0; anchors.verticalCenter: parent.verticalCenter }
                    MaterialIcon { visible: !model.deleting; name: "delete"; size: 18; color: OrchardTheme.red; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        objectName: "deleteTreeButtonText"
                        text: model.deleting ? "正在删除…" : "删除整棵植物"
                        color: OrchardTheme.red
                        font.pixelSize: 14
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }

    Dialog {
        id: confirm
        objectName: "deleteTreeDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(420, parent ? parent.width - 48 : 420)
        title: "删除整棵植物"
        Text {
            objectName: "deleteTreeConfirmText"
            width: confirm.availableWidth
            wrapMode: Text.Wrap
            text: model.confirmText
            font.pixelSize: 14
            color: Theme.text
        }
        footer: DialogButtonBox {
            Button { objectName: "deleteTreeCancel"; text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "deleteTreeConfirm"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                contentItem: Text { text: "删除"; color: OrchardTheme.red; font.pixelSize: 14; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            }
        }
        onAccepted: if (section.visible) model.remove()
    }
}

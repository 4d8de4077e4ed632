import QtQuick
import QtQuick.Controls
import Tolvane

// A remote device asks to run something here: allowed or refused once.
Item {
    required property Item bar
    Dialog {
        objectName: "remoteConfirmationDialog"
        // One dialog: the pane of the layout on show asks.
        visible: bar.list.pendingRemoteConfirmation !== "" && bar.visible
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        title: "远程控制"
        closePolicy: Popup.NoAutoClose
        Text {
            width: 320
            wrapMode: Text.Wrap
            text: bar.list.pendingRemoteConfirmation
            color: Theme.text
        }
        footer: DialogButtonBox {
            Button { text: "拒绝"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "remoteConfirmAllow"; text: "允许"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: bar.list.answerRemoteConfirmation(true)
        onRejected: bar.list.answerRemoteConfirmation(false)
    }
}

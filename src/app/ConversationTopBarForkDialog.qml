import QtQuick
import QtQuick.Controls
import Tolvane

// A conversation of another device whose project exists here: continue it as a fork, or only
// look at it.
Item {
    required property Item bar
    readonly property alias dialog: forkDialog
    Dialog {
        id: forkDialog
        objectName: "forkOfferDialog"
        property string conversationId: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "来自其他设备的对话"
        Text {
            width: 300
            wrapMode: Text.Wrap
            text: "这个对话属于另一台设备，只能在那台设备上继续。要在本机分支一份继续聊吗？"
            color: Theme.text
        }
        footer: DialogButtonBox {
            Button { text: "仅查看"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "forkAccept"; text: "分支继续"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: bar.list.forkAndOpen(forkDialog.conversationId)
        onRejected: bar.list.showConversation(forkDialog.conversationId)
    }
}

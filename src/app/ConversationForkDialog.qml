import QtQuick
import Tolvane

// A conversation recorded on another device: continue it as a branch, or only view it.
AppConfirmDialog {
    objectName: "conversationForkDialog"
    property string conversationId: ""
    title: "该对话来自其他设备"
    showTitle: true
    cancelLabel: "只读查看"
    onFinished: result => {
        if (result && result.confirmed) ConversationList.forkAndOpen(conversationId)
        else ConversationList.showConversation(conversationId)
    }
}

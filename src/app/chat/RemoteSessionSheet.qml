import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The controlling device's view of a conversation that runs on another device: 70% of the
// window from the bottom, the status, the streamed transcript, an input row, and the host's
// permission cards as dialogs.
Drawer {
    id: sheet
    objectName: "remoteSessionSheet"
    edge: Qt.BottomEdge
    parent: Overlay.overlay
    width: parent ? parent.width : 0
    height: parent ? parent.height * 0.7 : 0
    modal: true
    interactive: false

    function openFor(conversationId) {
        input.text = ""
        session.open(conversationId)
        sheet.open()
    }
    onClosed: session.close()

    RemoteSessionSheetModel { id: session }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.padding
            spacing: Theme.gap
            Text { text: "▭"; font.pixelSize: Theme.titleSize; color: Theme.text }
            Column {
                Layout.fillWidth: true
                Text { text: "远程会话"; font.pixelSize: Theme.titleSize; font.weight: Font.DemiBold; color: Theme.text }
                Text {
                    objectName: "remoteSessionStatus"
                    width: parent.width
                    text: session.statusText
                    elide: Text.ElideRight
                    font.pixelSize: Theme.smallSize
                    color: Theme.secondaryText
                }
            }
            AppToolButton {
                objectName: "remoteSessionClose"
                text: "×"
                focusPolicy: Qt.NoFocus
                font.pixelSize: Theme.titleSize
                onClicked: sheet.close()
            }
        }
        Rectangle { Layout.fillWidth: true; height: Theme.divider; color: Theme.border }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Text {
                objectName: "remoteSessionEmpty"
                anchors.centerIn: parent
                visible: session.emptyText !== ""
                text: session.emptyText
                color: Theme.secondaryText
            }
            ListView {
                id: transcript
                objectName: "remoteSessionTranscript"
                anchors.fill: parent
                anchors.margins: Theme.padding
                visible: session.emptyText === ""
                clip: true
                spacing: Theme.gap
                model: session.messages
                onCountChanged: positionViewAtEnd()
                delegate: Item {
                    id: message
                    required property bool isUser
                    required property string text
                    width: transcript.width
                    height: bubble.height
                    Rectangle {
                        id: bubble
                        anchors.right: message.isUser ? parent.right : undefined
                        anchors.left: message.isUser ? undefined : parent.left
                        width: Math.min(320, bubbleText.implicitWidth + 2 * Theme.padding)
                        height: bubbleText.implicitHeight + Theme.padding
                        radius: 10
                        color: message.isUser ? Theme.userBubble : Theme.otherBubble
                        Text {
                            id: bubbleText
                            textFormat: Text.PlainText
                            x: Theme.padding
                            y: Theme.padding / 2
                            width: Math.min(implicitWidth, 320 - 2 * Theme.padding)
                            text: message.text
                            wrapMode: Text.Wrap
                            color: Theme.text
                        }
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: Theme.divider; color: Theme.border }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.padding
            spacing: Theme.gap
            ScrollView {
                Layout.fillWidth: true
                Layout.maximumHeight: input.font.pixelSize * 4.5
                TextArea {
                    id: input
                    objectName: "remoteSessionInput"
                    placeholderText: "发送到远程会话…"
                    wrapMode: TextArea.Wrap
                    Keys.onReturnPressed: (event) => {
                        if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                        sheet.submit()
                    }
                }
            }
            AppToolButton {
                objectName: "remoteSessionStop"
                text: "■"
                focusPolicy: Qt.NoFocus
                ToolTip.visible: hovered
                ToolTip.text: "停止运行"
                onClicked: session.cancelTurn()
            }
            AppToolButton {
                objectName: "remoteSessionSend"
                text: "➤"
                focusPolicy: Qt.NoFocus
                ToolTip.visible: hovered
                ToolTip.text: "发送"
                onClicked: sheet.submit()
            }
        }
    }

    function submit() {
        if (session.sendInput(input.text)) input.text = ""
    }

    // The host's permission cards: a confirmation, or one choice question at a time.
    Connections {
        target: session
        function onDialogChanged() {
            if (session.dialog.kind === "confirm") confirmDialog.open(); else confirmDialog.close()
            if (session.dialog.kind === "choice") choiceDialog.open(); else choiceDialog.close()
        }
    }
    Dialog {
        id: confirmDialog
        objectName: "remoteConfirmCard"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        title: session.dialog.title || ""
        Text {
            textFormat: Text.PlainText
            width: 320
            wrapMode: Text.Wrap
            text: session.dialog.description || ""
            color: Theme.text
        }
        footer: DialogButtonBox {
            Button { objectName: "remoteCardCancel"; text: session.dialog.cancelLabel || ""; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "remoteCardConfirm"; text: session.dialog.confirmLabel || ""; highlighted: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: session.answerConfirm(true)
        onRejected: session.answerConfirm(false)
    }
    Dialog {
        id: choiceDialog
        objectName: "remoteChoiceCard"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: session.dialog.title || ""
        // Closing without a pick dismisses the whole question set.
        onClosed: if (session.dialog.kind === "choice") session.answerChoice("")
        Column {
            width: 320
            Repeater {
                model: session.dialog.labels || []
                delegate: ItemDelegate {
                    required property string modelData
                    width: 320
                    text: modelData
                    onClicked: session.answerChoice(modelData)
                }
            }
        }
    }
}

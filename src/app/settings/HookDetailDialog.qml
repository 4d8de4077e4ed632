import QtQuick
import QtQuick.Controls
import Tolvane

// Every field of one hook (header values hidden), and a button that asks the assistant to
// change exactly this hook. Shows the hook as it was when opened.
HookDialogFrame {
    id: dialog
    objectName: "hookDetailDialog"
    maxHeight: 560
    property var pageModel: null
    property var askAi: null
    property var info: ({})
    property string prompt: ""

    function openFor(event, group, index) {
        info = pageModel.hookDetail(event, group, index)
        prompt = pageModel.editPrompt(event, group, index)
        open()
    }

    contentItem: Column {
        HookDialogHeader {
            id: header
            title: "Hook 详情"
            subtitle: dialog.info.subtitle || ""
            onCloseClicked: dialog.close()
        }
        // The fields scroll when they are taller than the window has room for (a long command,
        // a low window); the header and the ask button stay in view.
        Flickable {
            id: scroller
            objectName: "hookDetailScroll"
            width: parent.width
            height: Math.min(fields.implicitHeight, dialog.roomHeight - header.height - 1 - footer.height)
            contentHeight: fields.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: fields
                x: 20
                width: scroller.width - 40
                topPadding: 4
                bottomPadding: 12
                spacing: 12
                Repeater {
                    model: dialog.info.fields || []
                    delegate: Row {
                        required property var modelData
                        objectName: "hookField_" + modelData.label
                        spacing: 0
                        Text { textFormat: Text.PlainText; width: 84; text: modelData.label; font.pixelSize: 12; color: Theme.mutedText }
                        TextEdit {
                            objectName: "hookFieldValue"
                            width: fields.width - 84
                            text: modelData.value
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: 12
                            color: Theme.text
                        }
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.border }
        Item {
            id: footer
            width: parent.width
            height: editButton.implicitHeight + 12
            Button {
                id: editButton
                objectName: "hookDetailAsk"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: "✦ 让 AI 修改这条"
                onClicked: {
                    const text = dialog.prompt
                    dialog.close()
                    dialog.askAi(text)
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// A question that a running command hook puts to the user: its message, one button per
// option and "Skip". `request` is ChatSession.hookPrompt; `answered(key)` passes the chosen
// option's key, or null for "Skip". Every tap is passed on; the owner decides what counts.
Rectangle {
    id: root
    objectName: "hookPromptCard"
    property var request: null
    signal answered(var key)

    readonly property string sourceLabel: request && request.source ? request.source : ""
    readonly property string title: sourceLabel !== "" ? sourceLabel.replace("command:", "") + " is asking" : "A hook is asking"

    implicitHeight: column.implicitHeight + 2 * Theme.padding
    radius: 12
    color: Qt.rgba(Theme.highestContainer.r, Theme.highestContainer.g, Theme.highestContainer.b, 0.5)
    border.width: 1
    border.color: Theme.border

    Column {
        id: column
        x: Theme.padding
        y: Theme.padding
        width: root.width - 2 * Theme.padding

        Row {
            width: parent.width
            spacing: 6
            Text { text: "?"; font.pixelSize: 16; font.bold: true; color: Theme.primary }
            Text {
                objectName: "hookPromptTitle"
                width: parent.width - 22
                text: root.title
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.bodySize
                font.bold: true
                color: Theme.text
                textFormat: Text.PlainText
            }
        }
        Item { width: 1; height: 8 }
        Text {
            objectName: "hookPromptMessage"
            width: parent.width
            text: root.request ? root.request.message : ""
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodySize
            color: Theme.text
            textFormat: Text.PlainText
        }
        Item { width: 1; height: 10 }
        Column {
            width: parent.width
            spacing: 6
            Repeater {
                model: root.request && root.request.options ? root.request.options : []
                delegate: Rectangle {
                    id: option
                    objectName: "hookPromptOption"
                    required property var modelData
                    width: parent.width
                    implicitHeight: optionText.implicitHeight + 16
                    radius: 8
                    color: optionArea.containsMouse ? Theme.tileHovered : Theme.transparent
                    border.width: 1
                    border.color: Theme.border
                    Column {
                        id: optionText
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 24
                        Text {
                            width: parent.width
                            text: option.modelData.label
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.bodySize
                            color: Theme.text
                            textFormat: Text.PlainText
                        }
                        Text {
                            objectName: "hookPromptOptionDescription"
                            visible: (option.modelData.description || "") !== ""
                            width: parent.width
                            text: option.modelData.description || ""
                            wrapMode: Text.Wrap
                            font.pixelSize: Theme.cardLabelSize
                            color: Theme.mutedText
                            textFormat: Text.PlainText
                        }
                    }
                    MouseArea {
                        id: optionArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.answered(option.modelData.key)
                    }
                }
            }
        }
        Item {
            width: parent.width
            height: skip.implicitHeight
            Button {
                id: skip
                objectName: "hookPromptSkip"
                anchors.right: parent.right
                flat: true
                text: "Skip"
                onClicked: root.answered(null)
            }
        }
    }
}

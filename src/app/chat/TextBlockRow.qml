import QtQuick
import QtQuick.Controls
import Tolvane

// An assistant text block, or the text still streaming, with 8 px above and below. An answer
// that was cut off says so under its text, a failure that stands in for an answer is marked as
// one; either offers 重试 while it ends the conversation.
Item {
    id: row
    property string text: ""
    property bool interrupted: false
    property bool failed: false
    property bool retryable: false
    signal retry()
    readonly property bool marked: interrupted || failed
    implicitHeight: prose.implicitHeight + 16 + (marked ? mark.height + 4 : 0)
    MarkdownProse {
        id: prose
        objectName: "textBlockProse"
        y: 8
        width: row.width
        source: row.text
    }
    Row {
        id: mark
        visible: row.marked
        y: prose.y + prose.implicitHeight + 4
        spacing: Theme.unit
        height: Math.max(cutOff.implicitHeight, retryButton.visible ? retryButton.implicitHeight : 0)
        Text {
            id: cutOff
            objectName: row.failed ? "failedAnswerMark" : "interruptedAnswerMark"
            anchors.verticalCenter: parent.verticalCenter
            text: row.failed ? "未收到回答" : "回答在此中断，未完成"
            color: row.failed ? Theme.error : Theme.mutedText
            font.pixelSize: Theme.smallSize
        }
        Button {
            id: retryButton
            objectName: "retryAnswerButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: row.retryable
            flat: true
            text: "重试"
            font.pixelSize: Theme.smallSize
            onClicked: row.retry()
        }
    }
}

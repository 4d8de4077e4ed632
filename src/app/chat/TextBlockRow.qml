import QtQuick
import QtQuick.Controls
import Tolvane

// An assistant text block, or the text still streaming, with 8 px above and below. An answer
// that did not end as answers do says so under its text: cut off ("interrupted"), a failure
// that stands in for an answer ("error"), or an answer lost because the disk did not take it
// ("unsaved"); each offers 重试 while it ends the conversation.
Item {
    id: row
    property string text: ""
    property string mark: ""
    property bool retryable: false
    signal retry()
    readonly property bool marked: mark !== ""
    implicitHeight: prose.implicitHeight + 16 + (marked ? markRow.height + 4 : 0)
    MarkdownProse {
        id: prose
        objectName: "textBlockProse"
        y: 8
        width: row.width
        source: row.text
    }
    Row {
        id: markRow
        visible: row.marked
        y: prose.y + prose.implicitHeight + 4
        spacing: Theme.unit
        height: Math.max(markText.implicitHeight, retryButton.visible ? retryButton.implicitHeight : 0)
        Text {
            id: markText
            objectName: row.mark === "error" ? "failedAnswerMark" : row.mark === "unsaved" ? "unsavedAnswerMark" : "interruptedAnswerMark"
            anchors.verticalCenter: parent.verticalCenter
            text: row.mark === "error" ? "未收到回答" : row.mark === "unsaved" ? "回答未能保存" : "回答在此中断，未完成"
            color: row.mark === "interrupted" ? Theme.mutedText : Theme.error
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

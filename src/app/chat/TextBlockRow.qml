import QtQuick
import Tolvane

// An assistant text block, or the text still streaming, with 8 px above and below; an answer
// that was cut off says so under its text.
Item {
    id: row
    property string text: ""
    property bool interrupted: false
    implicitHeight: prose.implicitHeight + 16 + (cutOff.visible ? cutOff.implicitHeight + 4 : 0)
    MarkdownProse {
        id: prose
        objectName: "textBlockProse"
        y: 8
        width: row.width
        source: row.text
    }
    Text {
        id: cutOff
        objectName: "interruptedAnswerMark"
        visible: row.interrupted
        y: prose.y + prose.implicitHeight + 4
        text: "回答在此中断，未完成"
        color: Theme.mutedText
        font.pixelSize: Theme.smallSize
    }
}

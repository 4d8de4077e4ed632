import QtQuick
import Tolvane

// One fenced code block of an answer: a framed box on the code background, with the block's
// language at the top left, a copy button at the top right (a check mark for 2 s after a copy)
// and the code below, selectable.
Rectangle {
    id: block
    objectName: "markdownCodeBlock"
    property string code: ""
    property string html: ""
    property string language: ""
    property bool copied: false
    implicitHeight: header.height + body.implicitHeight + 8
    radius: 6
    color: Theme.highestContainer
    border.width: 1
    border.color: Theme.border

    Item {
        id: header
        width: parent.width
        height: 26
        Text {
            objectName: "codeLanguage"
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - copy.width - 24
            text: block.language
            elide: Text.ElideRight
            font.family: Theme.codeFont
            font.pixelSize: 11
            color: Theme.mutedText
        }
        MessageCopyButton {
            id: copy
            objectName: "codeCopyButton"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            glyph: block.copied ? "✓" : "⧉"
            onClicked: {
                MessageActions.copyText(block.code)
                block.copied = true
                copiedTimer.restart()
            }
        }
        Timer { id: copiedTimer; interval: 2000; onTriggered: block.copied = false }
    }
    TextEdit {
        id: body
        objectName: "codeText"
        x: 10
        y: header.height
        width: parent.width - 20
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        textFormat: TextEdit.RichText
        text: block.html
        font.family: Theme.codeFont
        font.pixelSize: 11
        color: Theme.secondaryText
    }
}

import QtQuick

// An assistant text block, or the text still streaming, with 8 px above and below.
Item {
    id: row
    property string text: ""
    implicitHeight: prose.implicitHeight + 16
    MarkdownProse {
        id: prose
        objectName: "textBlockProse"
        y: 8
        width: row.width
        source: row.text
    }
}

import QtQuick
import Tolvane

// One diff row: gutter number, marker and text on the kind's background.
Rectangle {
    id: root
    property var line: ({ kind: "context", gutter: "     ", text: "" })
    readonly property string kind: line ? line.kind : "context"
    width: parent ? parent.width : implicitWidth
    implicitHeight: label.implicitHeight + 4
    color: kind === "addition" ? Theme.diffAdditionFill : kind === "deletion" ? Theme.diffDeletionFill : Theme.page

    function esc(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
    readonly property string marker: kind === "addition" ? "+ " : kind === "deletion" ? "- " : kind === "truncation" ? "... " : "  "
    readonly property color markerColor: kind === "addition" ? Theme.strongGreen : kind === "deletion" ? Theme.diffDeletionMark : Theme.mutedText
    readonly property color textColor: kind === "truncation" ? Theme.mutedText : Theme.text

    Text {
        id: label
        x: 8
        y: 2
        width: root.width - 16
        textFormat: Text.StyledText
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        font.family: Theme.monoFont
        font.pixelSize: Theme.monoSize
        lineHeight: 1.5
        color: root.textColor
        text: "<font color='" + Theme.mutedText + "'>" + root.esc(root.line.gutter || "     ").replace(/ /g, "&nbsp;")
              + "</font><font color='" + root.markerColor + "'>" + root.esc(root.marker).replace(/ /g, "&nbsp;")
              + "</font>" + root.esc(root.line.text || "").replace(/ /g, "&nbsp;")
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// The model's thinking behind a collapsible "Thinking" header. Live thinking shows open and
// keeps its newest line in view; it folds away once a later block of the turn arrives (unless
// the display is verbose, where it starts open and stays as the user leaves it).
Item {
    id: row
    property string text: ""
    property bool live: false
    property bool verbose: false
    property bool expanded: verbose ? true : live
    property bool hovered: hover.hovered
    implicitHeight: header.height + (body.visible ? 2 + body.height : 0)

    onLiveChanged: if (!verbose && !live) expanded = false
    onTextChanged: if (live && expanded) Qt.callLater(followEnd)
    function followEnd() {
        if (flick.contentHeight > flick.height) flick.contentY = flick.contentHeight - flick.height
    }

    HoverHandler { id: hover }

    Row {
        id: header
        objectName: "thinkingHeader"
        spacing: 2
        height: label.implicitHeight
        Text { id: label; text: "Thinking"; font.pixelSize: 13; font.italic: true; color: Theme.mutedText }
        Text {
            visible: row.verbose || row.hovered || row.expanded
            text: row.expanded ? "⌃" : "⌄"
            font.pixelSize: 14
            color: Theme.mutedText
        }
        TapHandler { onTapped: row.expanded = !row.expanded }
    }

    Rectangle {
        id: body
        objectName: "thinkingBody"
        visible: row.expanded && row.text.length > 0
        y: header.height + 2
        width: row.width
        height: Math.min(200, thought.implicitHeight + 8 + 2)
        radius: 6
        border.width: 1
        border.color: Theme.border
        color: Theme.transparent
        clip: true
        Flickable {
            id: flick
            anchors.fill: parent
            anchors.margins: 1
            contentHeight: thought.implicitHeight + 8
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            MarkdownProse {
                id: thought
                x: 12
                y: 4
                width: flick.width - 24
                source: row.text
                linkPaths: false
                handleLinks: false
                sheet: Shell.markdown.compactMuted
                color: Theme.mutedText
            }
        }
    }
}

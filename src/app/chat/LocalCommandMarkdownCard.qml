import QtQuick
import Tolvane

// The output of a local slash command that asked to be shown as Markdown, in a light card with
// a green bar on its left edge. Its links are not handled.
Item {
    id: card
    property string content: ""
    implicitHeight: box.height + 8
    Rectangle {
        id: box
        x: 8
        y: 4
        width: card.width - 16
        height: prose.implicitHeight + 16
        radius: 10
        color: Theme.chip
        clip: true
        Rectangle { width: 3; height: parent.height; color: Theme.accent }
        MarkdownProse {
            id: prose
            x: 12
            y: 8
            width: box.width - 24
            source: ChatViews.localCommandText(card.content)
            linkPaths: false
            handleLinks: false
        }
    }
}

import QtQuick
import Tolvane

// The plan a sub-agent was asked to implement, in a green-edged box.
Rectangle {
    id: card
    property string plan: ""
    implicitHeight: col.implicitHeight + 16
    radius: 6
    color: Theme.transparent
    border.width: 1
    border.color: Theme.primary
    Column {
        id: col
        x: 8
        y: 8
        width: card.width - 16
        spacing: 4
        Text { text: "Plan to implement"; font.pixelSize: 12; font.weight: Font.Bold; color: Theme.strongGreen }
        MarkdownProse { width: parent.width; source: card.plan; linkPaths: false; handleLinks: false }
    }
}

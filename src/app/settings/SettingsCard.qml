import QtQuick
import Tolvane

// A plain card of the general settings pages: an inset of 16, a faint border, corner radius 12.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing
    width: parent ? parent.width : implicitWidth
    height: column.height + 32
    radius: 12
    color: "transparent"
    border.width: 1
    border.color: Theme.settingsCardEdge
    Column {
        id: column
        x: 16
        y: 16
        width: card.width - 32
    }
}

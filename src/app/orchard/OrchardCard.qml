import QtQuick
import Tolvane

// A white card with a light border, 16 rounded corners and 16 of inner space; the optional title
// stands above the content.
Rectangle {
    id: card
    property string title: ""
    default property alias content: body.data
    width: parent ? parent.width : 300
    height: column.implicitHeight + 32
    radius: OrchardTheme.cardRadius
    color: OrchardTheme.card
    border.width: 1
    border.color: OrchardTheme.line
    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        Text { visible: card.title.length > 0; text: card.title; font.pixelSize: 15; font.bold: true; color: Theme.text }
        Column { id: body; width: parent.width }
    }
}

import QtQuick
import Tolvane

// A small rounded label beside an MCP server's name: the scope badge, or the official badge
// in the primary container colours.
Rectangle {
    id: badge
    property string text: ""
    property bool official: false
    width: label.implicitWidth + 12
    height: label.implicitHeight + 2
    radius: 4
    color: official ? Theme.primaryContainer : Theme.highestContainer
    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        font.pixelSize: 10
        color: badge.official ? Theme.text : Theme.secondaryText
    }
}

import QtQuick
import Tolvane

// A 20 by 20 button that copies its text to the clipboard.
Rectangle {
    id: button
    property string text: ""
    property string glyph: "⧉"
    signal clicked()
    width: 20
    height: 20
    radius: 4
    color: area.containsMouse ? Theme.chip : Theme.transparent
    Text { anchors.centerIn: parent; text: button.glyph; font.pixelSize: 14; color: Theme.secondaryText }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}

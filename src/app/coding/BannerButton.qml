import QtQuick
import Tolvane

// A small green text label of an editor banner that acts on a tap.
Text {
    id: button
    property string label
    signal tapped()
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    text: label
    font.pixelSize: 12
    font.bold: true
    color: Theme.strongGreen
    TapHandler { onTapped: button.tapped() }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}

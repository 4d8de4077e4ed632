import QtQuick
import Tolvane

// A choice chip: a pill with a check mark, green text and a light green fill when selected.
Rectangle {
    id: chip
    property string text: ""
    property bool selected: false
    signal clicked()
    width: label.implicitWidth + 28
    height: 34
    radius: 17
    color: selected ? OrchardTheme.lightGreen : OrchardTheme.white
    border.width: selected ? 1.5 : 1
    border.color: selected ? OrchardTheme.green : OrchardTheme.line
    Text {
        id: label
        anchors.centerIn: parent
        text: (chip.selected ? "✓ " : "") + chip.text
        color: chip.selected ? OrchardTheme.green : Theme.text
        font.weight: chip.selected ? Font.Bold : Font.Normal
        font.pixelSize: 13
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: chip.clicked() }
}

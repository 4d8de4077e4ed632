import QtQuick
import QtQuick.Controls
import Tolvane

// A tappable line with a compact checkbox and its label; the line and the box both flip it.
Rectangle {
    id: line
    property string label: ""
    property bool checked: false
    signal toggled(bool value)
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight + 4
    radius: 4
    color: area.containsMouse ? Theme.surface : Theme.transparent
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: line.toggled(!line.checked)
    }
    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        CheckBox {
            objectName: "checkLineBox"
            padding: 0
            checked: line.checked
            onToggled: line.toggled(checked)
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: line.label
            font.pixelSize: 12
            color: Theme.text
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}

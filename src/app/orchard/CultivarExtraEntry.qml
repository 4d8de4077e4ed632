import QtQuick
import Tolvane

// One of the cultivar picker's entries below the dictionary: an icon, a title and a subtitle.
Rectangle {
    id: entry
    property string icon: ""
    property string title: ""
    property string subtitle: ""
    property color titleColor: Theme.text
    signal clicked()
    width: parent ? parent.width : 300
    height: visible ? 60 : 0
    color: mouse.containsMouse ? OrchardTheme.strip : OrchardTheme.white
    Row {
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        spacing: 12
        Text { anchors.verticalCenter: parent.verticalCenter; text: entry.icon; font.pixelSize: 16 }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            Text { text: entry.title; font.pixelSize: 14; color: entry.titleColor }
            Text { visible: entry.subtitle.length > 0; text: entry.subtitle; font.pixelSize: 12; color: OrchardTheme.grey }
        }
    }
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: OrchardTheme.line }
    MouseArea { id: mouse; anchors.fill: parent; hoverEnabled: true; onClicked: entry.clicked() }
}

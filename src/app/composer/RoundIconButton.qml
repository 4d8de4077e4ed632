import QtQuick
import Tolvane

// A 36 by 36 round target with a centred glyph; greyed and inert while disabled.
Item {
    id: button
    property string icon: ""
    property color color: Theme.secondaryText
    signal clicked()
    width: 36
    height: 36
    Text {
        anchors.centerIn: parent
        text: button.icon
        font.pixelSize: 21
        color: button.enabled ? button.color : Theme.mutedText
    }
    MouseArea {
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.clicked()
    }
}

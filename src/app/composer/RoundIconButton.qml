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
    // The stop glyph is drawn: a ring around a small square.
    property bool stopGlyph: false
    Rectangle {
        visible: button.stopGlyph
        anchors.centerIn: parent
        width: 19; height: 19; radius: 9.5
        color: Theme.transparent
        border.width: 1.8
        border.color: button.enabled ? button.color : Theme.mutedText
        Rectangle {
            anchors.centerIn: parent
            width: 7; height: 7; radius: 1
            color: button.enabled ? button.color : Theme.mutedText
        }
    }
    Text {
        visible: !button.stopGlyph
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

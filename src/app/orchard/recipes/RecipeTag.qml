import QtQuick
import Tolvane

// A small label in its colour on the same colour at 10 % opacity.
Rectangle {
    property string text: ""
    property color tone: OrchardTheme.grey
    property int radiusSize: 6
    width: label.implicitWidth + 12
    height: label.implicitHeight + 4
    radius: radiusSize
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.1)
    Text { id: label; anchors.centerIn: parent; text: parent.text; color: parent.tone; font.pixelSize: 11; font.weight: Font.DemiBold }
}

import QtQuick
import Tolvane

// A small coloured label: the text in its colour on the same colour, faintly.
Rectangle {
    id: pill
    property string text: ""
    property color tint: OrchardTheme.grey
    property real fillOpacity: 0.12
    property int fontSize: 10
    implicitWidth: label.implicitWidth + 10
    implicitHeight: label.implicitHeight + 4
    radius: 4
    color: Qt.rgba(tint.r, tint.g, tint.b, fillOpacity)
    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        font.pixelSize: pill.fontSize
        font.weight: Font.DemiBold
        color: pill.tint
    }
}

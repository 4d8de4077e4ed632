import QtQuick
import Tolvane

// A framed grey hint where a list has nothing to show.
Rectangle {
    id: hint
    property alias text: label.text
    width: parent ? parent.width : implicitWidth
    height: visible ? label.implicitHeight + 32 : 0
    radius: 8
    color: Theme.transparent
    border.width: 1
    border.color: Theme.border
    Text {
        id: label
        x: 16
        y: 16
        width: parent.width - 32
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: Theme.mutedText
    }
}

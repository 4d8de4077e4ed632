import QtQuick
import QtQuick.Controls
import Tolvane

// A tall flat button as wide as its column.
Button {
    id: control
    property color fill: Theme.card
    property color textColor: Theme.friendAccentBlue
    height: 54
    font.pixelSize: Theme.bodySize
    font.weight: Font.Medium
    contentItem: Text {
        textFormat: Text.PlainText
        text: control.text
        font: control.font
        color: control.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle { radius: 10; color: control.fill; opacity: control.down ? 0.8 : 1 }
}

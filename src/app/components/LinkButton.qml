import QtQuick
import QtQuick.Controls
import Tolvane

// A text button that reads as a link: the label alone in the accent colour, underlined while
// hovered or focused from the keyboard, without the toolkit's box or focus frame.
Button {
    id: control
    flat: true
    hoverEnabled: true
    font.pixelSize: Theme.bodySize
    leftPadding: 8
    rightPadding: 8
    topPadding: 6
    bottomPadding: 6
    contentItem: Text {
        textFormat: Text.PlainText
        text: control.text
        font.pixelSize: control.font.pixelSize
        font.underline: control.enabled && (control.hovered || control.visualFocus)
        color: control.enabled ? Theme.primary : Theme.mutedText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Item {
        implicitWidth: 40
        implicitHeight: 28
    }
    HoverHandler { cursorShape: control.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// The one button style of the shared dialogs: outlined (cancel and neutral choices) or filled,
// red when destructive.
Button {
    id: control
    property bool filled: false
    property bool destructive: false
    readonly property color fill: destructive ? Theme.error : Theme.primary
    font.pixelSize: 14
    font.weight: Font.Medium
    leftPadding: 24
    rightPadding: 24
    topPadding: 14
    bottomPadding: 14
    hoverEnabled: true
    contentItem: Text {
        textFormat: Text.PlainText
        text: control.text
        font: control.font
        color: control.filled ? Theme.onAccent : Theme.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 110
        implicitHeight: 26
        radius: 10
        color: control.filled ? control.fill : (control.hovered ? Theme.surface : Theme.page)
        border.width: control.filled ? 0 : 1
        border.color: Qt.rgba(Theme.mutedText.r, Theme.mutedText.g, Theme.mutedText.b, 0.5)
        opacity: control.enabled ? 1 : 0.5
    }
}

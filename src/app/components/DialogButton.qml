import QtQuick
import QtQuick.Controls
import Tolvane

// The one button style of the shared dialogs: outlined (cancel and neutral choices) or filled,
// red when destructive.
Button {
    id: control
    property bool filled: false
    property bool destructive: false
    readonly property color fill: destructive ? "#EF4444" : Theme.primary
    font.pixelSize: 14
    font.weight: Font.Medium
    leftPadding: 24
    rightPadding: 24
    topPadding: 14
    bottomPadding: 14
    hoverEnabled: true
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.filled ? "white" : "#4E5067"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 110
        implicitHeight: 26
        radius: 10
        color: control.filled ? control.fill : (control.hovered ? "#F8FAFC" : "white")
        border.width: control.filled ? 0 : 1
        border.color: Qt.rgba(0.58, 0.64, 0.72, 0.5)
        opacity: control.enabled ? 1 : 0.5
    }
}

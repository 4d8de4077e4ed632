import QtQuick
import QtQuick.Controls
import Tolvane

// The theme's filled button: fully rounded, flat, primary colour with white semibold text.
Button {
    id: control
    font.weight: Font.DemiBold
    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.onAccent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 96
        implicitHeight: 40
        radius: height / 2
        color: Theme.primary
        opacity: control.enabled ? 1 : 0.5
    }
}

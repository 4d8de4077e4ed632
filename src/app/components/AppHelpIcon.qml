import QtQuick
import QtQuick.Controls
import Tolvane

// A question mark that shows its help text in a tooltip when tapped (not on hover).
Item {
    id: icon
    property string message: ""
    property real size: 14
    property color iconColor: Theme.secondaryText
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Theme.transparent
        border.width: 1
        border.color: icon.iconColor
        Text {
            anchors.centerIn: parent
            text: "?"
            font.pixelSize: icon.size * 0.7
            font.weight: Font.DemiBold
            color: icon.iconColor
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: tip.open()
    }
    // Below the icon and centred on it; the popup keeps itself inside the window. The position
    // is taken from the bounded width, not from the unwrapped text's, which would throw a long
    // help text far to the left.
    ToolTip {
        id: tip
        objectName: "helpTooltip"
        x: (icon.width - width) / 2
        y: icon.height + 4
        padding: 12
        width: Math.min(380, implicitContentWidth + 24)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle { objectName: "helpTooltipBox"; color: Theme.syncBanner; radius: 6 }
        contentItem: Text {
            text: icon.message
            font.pixelSize: 12
            lineHeight: 1.5
            wrapMode: Text.Wrap
            color: Theme.page
        }
    }
}

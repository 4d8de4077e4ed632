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
    ToolTip {
        id: tip
        objectName: "helpTooltip"
        y: icon.height + 4
        padding: 12
        width: Math.min(380, implicitContentWidth + 24)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        contentItem: Text {
            text: icon.message
            font.pixelSize: 12
            lineHeight: 1.5
            wrapMode: Text.Wrap
            color: Theme.page
        }
    }
}

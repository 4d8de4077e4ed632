import QtQuick
import QtQuick.Controls
import Tolvane

// The pill that tells where a care-profile value comes from; its tooltip shows once the pointer
// has rested on it for 600 ms. `style` is {icon, label, color, fill, tooltip}.
Rectangle {
    id: badge
    objectName: "sourceBadge"
    property var style: ({})
    readonly property string label: style.label || ""
    implicitWidth: row.implicitWidth + 12
    implicitHeight: row.implicitHeight + 4
    width: implicitWidth
    height: implicitHeight
    radius: 14
    color: style.fill || OrchardTheme.shimmer
    border.width: 1
    border.color: Qt.rgba(textColor.r, textColor.g, textColor.b, 0.25)
    readonly property color textColor: style.color || OrchardTheme.slate
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Text { text: badge.style.icon || ""; font.pixelSize: 11; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "sourceBadgeLabel"
            text: badge.label
            color: badge.textColor
            font.pixelSize: 11
            font.weight: Font.Medium
            lineHeight: 1.1
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: style.tooltip || ""
}

import QtQuick
import QtQuick.Controls
import Tolvane

// A red banner with the tree's most severe open seasonal alert and how many there are; it takes
// no space without one. A tap runs `tapped`; the close button dismisses the top alert.
Rectangle {
    id: banner
    objectName: "seasonalPestAlertBanner"
    property string treeId: ""
    signal tapped()

    SeasonalPestAlertModel { id: alerts; context: OrchardContext; treeId: banner.treeId }

    visible: alerts.shown
    width: parent ? parent.width : 300
    height: visible ? Math.max(56, texts.implicitHeight + 20) : 0
    radius: 12
    color: OrchardTheme.paleRed
    border.width: 1
    border.color: OrchardTheme.red

    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: banner.tapped() }
    Text { x: 12; anchors.verticalCenter: parent.verticalCenter; text: "⚠"; font.pixelSize: 20; color: OrchardTheme.red }
    Column {
        id: texts
        x: 44
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 44 - dismiss.width - 8
        spacing: 2
        Text { objectName: "alertReason"; width: parent.width; text: alerts.reason; elide: Text.ElideRight; font.pixelSize: 14; font.bold: true; color: OrchardTheme.red }
        Text { objectName: "alertSubtitle"; text: alerts.subtitle; font.pixelSize: 12; color: OrchardTheme.grey }
    }
    AppToolButton {
        id: dismiss
        objectName: "alertDismiss"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: "✕"
        ToolTip.visible: hovered
        ToolTip.text: "忽略"
        onClicked: alerts.dismissTop()
    }
}

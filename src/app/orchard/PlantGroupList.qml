import QtQuick
import QtQuick.Controls
import Tolvane

// The plant library's group view: the user's plant groups as synced to this device, one card
// each, and the button back to all plants.
Item {
    id: root
    objectName: "plantGroupList"
    property var groups: []
    signal showAllPlants()

    Row {
        id: header
        x: 16
        y: 12
        width: parent.width - 32
        height: 40
        Text {
            objectName: "groupCount"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - allButton.width
            text: "共 " + root.groups.length + " 个分组"
            font.pixelSize: 13
            color: Theme.secondaryText
        }
        ToolButton {
            id: allButton
            objectName: "allPlantsButton"
            text: "▦"
            font.pixelSize: 16
            ToolTip.visible: hovered
            ToolTip.text: "所有植物"
            onClicked: root.showAllPlants()
        }
    }
    Column {
        anchors.centerIn: parent
        visible: root.groups.length === 0
        spacing: 6
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📁"; font.pixelSize: 40 }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有分组"; font.pixelSize: 16; color: Theme.text }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "点击右上角 + 创建第一个分组"; font.pixelSize: 13; color: OrchardTheme.lightGrey }
    }
    ListView {
        anchors.top: header.bottom
        anchors.topMargin: 4
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8
        clip: true
        model: root.groups
        footer: Item { width: 1; height: 96 }
        delegate: Rectangle {
            objectName: "groupCard"
            width: ListView.view.width
            height: 68
            radius: OrchardTheme.cardRadius
            color: OrchardTheme.card
            border.width: 1
            border.color: OrchardTheme.line
            Row {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12
                Rectangle {
                    width: 44
                    height: 44
                    radius: 12
                    color: OrchardTheme.lightGreen
                    Text { anchors.centerIn: parent; text: "📁"; font.pixelSize: 20; color: OrchardTheme.green }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 44 - 24 - 24
                    text: modelData.name
                    elide: Text.ElideRight
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Text { anchors.verticalCenter: parent.verticalCenter; text: "›"; font.pixelSize: 20; color: OrchardTheme.lightGrey }
            }
        }
    }
}

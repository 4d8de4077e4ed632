import QtQuick
import QtQuick.Controls
import Tolvane

// The plant library's group view: the user's plant groups, one card each with its member count
// and first avatars; a card opens the group's page, a long press (or right click) offers rename
// and delete; the header creates a group and goes back to all plants.
Item {
    id: root
    objectName: "plantGroupList"
    signal showAllPlants()

    PlantGroupListModel { context: OrchardContext; id: groups }
    PlantGroupDialogs { id: dialogs }

    Row {
        id: header
        x: 16
        y: 12
        width: parent.width - 32
        height: 40
        Text {
            objectName: "groupCount"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - allButton.width - newButton.width
            text: groups.state === "ready" ? "共 " + groups.groups.count + " 个分组" : ""
            font.pixelSize: 13
            color: Theme.secondaryText
        }
        AppToolButton {
            id: allButton
            objectName: "allPlantsButton"
            text: "▦"
            font.pixelSize: 16
            ToolTip.visible: hovered
            ToolTip.text: "所有植物"
            onClicked: root.showAllPlants()
        }
        AppToolButton {
            id: newButton
            objectName: "newGroupButton"
            text: "📁+"
            font.pixelSize: 15
            palette.buttonText: OrchardTheme.green
            ToolTip.visible: hovered
            ToolTip.text: "新建分组"
            onClicked: dialogs.create()
        }
    }
    Item {
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        BusyIndicator { anchors.centerIn: parent; running: groups.state === "loading"; visible: running }
        Text {
            anchors.centerIn: parent
            visible: groups.state === "error"
            text: "加载失败: " + groups.errorText
            color: OrchardTheme.red
        }
        Column {
            objectName: "groupEmptyState"
            anchors.centerIn: parent
            visible: groups.state === "ready" && groups.groups.count === 0
            spacing: 6
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📁"; font.pixelSize: 40 }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有分组"; font.pixelSize: 16; color: Theme.text }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "点击右上角 + 创建第一个分组"; font.pixelSize: 13; color: OrchardTheme.lightGrey }
        }
        ListView {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 4
            visible: groups.state === "ready"
            spacing: 8
            clip: true
            model: groups.groups
            footer: Item { width: 1; height: 96 }
            delegate: Rectangle {
                id: card
                required property var model
                required property int index
                objectName: "groupCard_" + card.model.name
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
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 44 - avatars.width - 24 - 36
                        spacing: 2
                        Text {
                            width: parent.width
                            text: card.model.name
                            elide: Text.ElideRight
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: Theme.text
                        }
                        Text {
                            objectName: "groupMemberCount"
                            text: card.model.memberCount + " 株植物"
                            font.pixelSize: 12
                            color: OrchardTheme.grey
                        }
                    }
                    Row {
                        id: avatars
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Repeater {
                            model: card.model.avatars
                            PlantAvatar { item: modelData; mode: "circle"; size: 28 }
                        }
                        Rectangle {
                            objectName: "groupMoreDisc"
                            visible: card.model.more > 0
                            width: 28
                            height: 28
                            radius: 14
                            color: OrchardTheme.chipFill
                            Text { anchors.centerIn: parent; text: "+" + card.model.more; font.pixelSize: 11; color: OrchardTheme.grey }
                        }
                    }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: "›"; font.pixelSize: 20; color: OrchardTheme.lightGrey }
                }
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    cursorShape: Qt.PointingHandCursor
                    onClicked: mouse => {
                        if (mouse.button === Qt.RightButton) groupActions.showFor(groups.groups.get(card.index))
                        else Shell.router.push("/orchard/groups/" + encodeURIComponent(card.model.id))
                    }
                    onPressAndHold: groupActions.showFor(groups.groups.get(card.index))
                }
            }
        }
    }

    PlantSheet {
        id: groupActions
        objectName: "groupActionsSheet"
        property var group: ({})
        function showFor(g) { group = g; open() }
        Column {
            width: parent.width
            ContextMenuItem {
                objectName: "groupRename"
                width: parent.width
                text: "✎  重命名"
                onTriggered: { groupActions.close(); dialogs.rename(groupActions.group.id, groupActions.group.name) }
            }
            ContextMenuItem {
                objectName: "groupDelete"
                width: parent.width
                text: "🗑  删除分组"
                textColor: OrchardTheme.red
                onTriggered: { groupActions.close(); dialogs.confirmDelete(groupActions.group.id, groupActions.group.name) }
            }
        }
    }
}

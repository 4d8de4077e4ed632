import QtQuick
import QtQuick.Controls
import Tolvane

// One plant group: its member trees as a searchable grid of cards, the member editor (the edit
// button and "添加植物"), and the menu that renames or deletes the group.
PageFrame {
    id: page
    objectName: "plantGroupDetailPage"
    property string groupId: ""
    title: group.found ? group.name : "分组"

    PlantGroupDetailModel { id: group; context: OrchardContext; groupId: page.groupId }
    PlantGroupDialogs {
        id: dialogs
        onDeleted: id => { if (id === page.groupId) Shell.router.back() }
    }
    GroupMemberEditorSheet { id: memberEditor }

    Row {
        z: 3
        parent: page
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: (Theme.topBarHeight - height) / 2
        AppToolButton {
            objectName: "manageMembersButton"
            text: "✎"
            font.pixelSize: 16
            ToolTip.visible: hovered
            ToolTip.text: "管理成员"
            onClicked: memberEditor.show(page.groupId, group.name)
        }
        AppToolButton {
            objectName: "groupMenuButton"
            text: "⋮"
            font.pixelSize: 18
            onClicked: groupMenu.popup()
            AppMenu {
                id: groupMenu
                ContextMenuItem {
                    objectName: "groupMenuRename"
                    text: "重命名"
                    onTriggered: if (group.found) dialogs.rename(page.groupId, group.name)
                }
                ContextMenuItem {
                    objectName: "groupMenuDelete"
                    text: "删除分组"
                    textColor: OrchardTheme.red
                    onTriggered: if (group.found) dialogs.confirmDelete(page.groupId, group.name)
                }
            }
        }
    }

    Item {
        anchors.fill: parent
        TextField {
            id: search
            objectName: "groupSearchField"
            x: 16
            y: 12
            width: parent.width - 32
            placeholderText: "搜索植物…"
            leftPadding: 30
            onTextEdited: group.query = text
            Text { x: 8; anchors.verticalCenter: parent.verticalCenter; text: "🔍"; font.pixelSize: 13; color: OrchardTheme.grey }
        }
        Text {
            id: count
            objectName: "groupPlantCount"
            anchors.top: search.bottom
            anchors.topMargin: 8
            x: 16
            text: "共 " + group.members.count + " 株植物"
            font.pixelSize: 13
            color: Theme.secondaryText
        }
        Item {
            anchors.top: count.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom

            BusyIndicator { anchors.centerIn: parent; running: group.state === "loading"; visible: running }
            Text {
                anchors.centerIn: parent
                visible: group.state === "error"
                text: "加载失败: " + group.errorText
                color: OrchardTheme.red
            }
            Column {
                anchors.centerIn: parent
                visible: group.state === "ready" && group.members.count === 0
                spacing: 6
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "🍃"; font.pixelSize: 36 }
                Text {
                    objectName: "groupEmptyText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: group.hasMembers ? "未找到匹配的植物" : "该分组暂无植物"
                    font.pixelSize: 15
                    color: Theme.text
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: !group.hasMembers
                    text: "点击右上角编辑按钮添加植物"
                    font.pixelSize: 13
                    color: OrchardTheme.lightGrey
                }
            }
            GridView {
                id: grid
                objectName: "groupGrid"
                anchors.fill: parent
                anchors.leftMargin: 16 - OrchardTheme.cellGap / 2
                anchors.rightMargin: 16 - OrchardTheme.cellGap / 2
                anchors.topMargin: 8
                visible: group.state === "ready" && group.members.count > 0
                clip: true
                readonly property int columns: Math.max(1, Math.ceil(width / (OrchardTheme.cellMaxWidth + OrchardTheme.cellGap)))
                cellWidth: width / columns
                cellHeight: (cellWidth - OrchardTheme.cellGap) / OrchardTheme.cellRatio + OrchardTheme.cellGap
                footer: Item { width: 1; height: 96 }
                model: group.members
                delegate: Item {
                    id: memberCard
                    required property var model
                    width: grid.cellWidth
                    height: grid.cellHeight
                    Rectangle {
                        objectName: "groupPlantCard"
                        anchors.fill: parent
                        anchors.margins: OrchardTheme.cellGap / 2
                        radius: OrchardTheme.cardRadius
                        color: OrchardTheme.card
                        border.width: 1
                        border.color: OrchardTheme.line
                        clip: true
                        PlantAvatar {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.bottom: strip.top
                            anchors.margins: 1
                            item: memberCard.model
                            mode: "cover"
                        }
                        Rectangle {
                            id: strip
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            anchors.margins: 1
                            height: 52
                            color: OrchardTheme.strip
                            radius: OrchardTheme.cardRadius - 1
                            Rectangle { anchors.top: parent.top; width: parent.width; height: OrchardTheme.cardRadius; color: OrchardTheme.strip }
                            Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: OrchardTheme.line }
                            Column {
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 10
                                anchors.topMargin: 6
                                spacing: 2
                                Text {
                                    objectName: "groupPlantTitle"
                                    width: parent.width
                                    text: memberCard.model.title || ""
                                    elide: Text.ElideRight
                                    font.pixelSize: 14
                                    font.weight: Font.DemiBold
                                    color: Theme.text
                                }
                                Text {
                                    width: parent.width
                                    text: memberCard.model.speciesName || ""
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    color: OrchardTheme.grey
                                }
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: Shell.router.push("/trees/" + encodeURIComponent(memberCard.model.id))
                        }
                    }
                }
            }
        }
        RoundButton {
            objectName: "addPlantsButton"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 20
            text: "＋ 添加植物"
            padding: 14
            palette.button: OrchardTheme.green
            palette.buttonText: OrchardTheme.white
            onClicked: memberEditor.show(page.groupId, group.name)
        }
    }
}

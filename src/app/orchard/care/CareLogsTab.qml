import QtQuick
import QtQuick.Controls
import Tolvane

// The orchard's record page: the newest care logs in date groups (today, yesterday, this week,
// then month by month); an entry of a known tree opens its detail page.
PageFrame {
    id: page
    objectName: "careLogsTab"
    title: "病害诊断"

    CareLogsModel { context: OrchardContext; id: logs }

    BusyIndicator { anchors.centerIn: parent; running: logs.state === "loading"; visible: running }

    Column {
        objectName: "careLogsError"
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 10
        visible: logs.state === "error"
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "error_outline"; font.family: Theme.iconFont; font.pixelSize: 40; color: OrchardTheme.red }
        TextEdit {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            readOnly: true
            selectByMouse: true
            text: logs.errorText
            color: OrchardTheme.red
        }
        Button {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "⟳ 重试"
            highlighted: true
            onClicked: logs.reload()
        }
    }

    Column {
        objectName: "careLogsEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 10
        visible: logs.state === "empty"
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📝"; font.pixelSize: 44 }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有护理记录"; font.pixelSize: 17; font.bold: true; color: Theme.text }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "打勾今日待办 / 用 Durevud 下指令 / 去植物详情页 \n都会把动作写入这里"
            font.pixelSize: 13
            color: OrchardTheme.grey
        }
    }

    ListView {
        objectName: "careLogsList"
        anchors.fill: parent
        anchors.margins: 16
        visible: logs.state === "ready"
        spacing: 6
        model: logs.groups
        footer: Item { height: 96 }
        onDragEnded: if (contentY < -60) logs.reload()
        delegate: Column {
            id: group
            required property var model
            width: ListView.view.width
            spacing: 8
            Text {
                objectName: "careLogGroupTitle"
                topPadding: 8
                text: group.model.title
                font.pixelSize: 12
                font.bold: true
                font.letterSpacing: 0.6
                color: OrchardTheme.grey
            }
            Repeater {
                model: group.model.logs
                delegate: Rectangle {
                    id: tile
                    objectName: "careLogTile"
                    required property var modelData
                    width: group.width
                    height: Math.max(66, body.implicitHeight + 24)
                    radius: 12
                    color: OrchardTheme.card
                    border.color: OrchardTheme.line
                    PlantAvatar {
                        id: avatar
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        visible: tile.modelData.treeKnown
                        item: tile.modelData.tree
                        mode: "circle"
                        size: 42
                        showStageBadge: true
                    }
                    Rectangle {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !tile.modelData.treeKnown
                        width: 42
                        height: 42
                        radius: 10
                        color: OrchardTheme.strip
                        Text { anchors.centerIn: parent; text: "help_outline"; font.family: Theme.iconFont; font.pixelSize: 22; color: OrchardTheme.lightGrey }
                    }
                    Column {
                        id: body
                        x: 66
                        width: parent.width - 78
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Item {
                            width: parent.width
                            height: 22
                            Rectangle {
                                id: pill
                                width: pillRow.implicitWidth + 12
                                height: 22
                                radius: 11
                                color: "transparent"
                                // The action's colour at 12 %.
                                Rectangle { anchors.fill: parent; radius: parent.radius; color: tile.modelData.color; opacity: 0.12 }
                                Row {
                                    id: pillRow
                                    anchors.centerIn: parent
                                    spacing: 3
                                    Text { text: tile.modelData.icon; font.family: Theme.iconFont; font.pixelSize: 14; color: tile.modelData.color; anchors.verticalCenter: parent.verticalCenter }
                                    Text { text: tile.modelData.action; font.pixelSize: 12; color: tile.modelData.color; anchors.verticalCenter: parent.verticalCenter }
                                }
                            }
                            Text {
                                anchors.left: pill.right
                                anchors.leftMargin: 8
                                anchors.right: time.left
                                anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                text: tile.modelData.treeLabel
                                font.bold: true
                                font.pixelSize: 14
                                elide: Text.ElideRight
                                color: Theme.text
                            }
                            Text {
                                id: time
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: tile.modelData.time
                                font.pixelSize: 12
                                color: OrchardTheme.lightGrey
                            }
                        }
                        Text {
                            width: parent.width
                            visible: tile.modelData.notes !== ""
                            text: tile.modelData.notes
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                            font.pixelSize: 13
                            color: Theme.text
                        }
                        Text {
                            objectName: "careLogMetrics"
                            width: parent.width
                            visible: tile.modelData.metrics !== ""
                            text: tile.modelData.metrics
                            elide: Text.ElideRight
                            font.pixelSize: 11
                            color: OrchardTheme.grey
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: tile.modelData.treeKnown
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: Shell.router.push("/trees/" + encodeURIComponent(tile.modelData.treeId))
                    }
                }
            }
        }
    }
}

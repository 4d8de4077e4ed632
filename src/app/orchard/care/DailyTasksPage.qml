import QtQuick
import QtQuick.Controls
import Tolvane

// The plant-care feature's main screen: the user's care tasks by due state (overdue, today,
// upcoming), each entry ticked off, skipped, edited or deleted; an empty state that starts a
// custom task, or points to adding a plant first.
PageFrame {
    id: page
    objectName: "dailyTasksPage"
    title: "日常护理"

    DailyTasksModel {
        id: tasks
        context: OrchardContext
        onEditTask: task => editorSheet.show(task)
    }

    BusyIndicator { anchors.centerIn: parent; running: tasks.state === "loading"; visible: running }
    Text {
        objectName: "dailyTasksError"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: tasks.state === "error"
        text: "加载失败: " + tasks.errorText
        color: OrchardTheme.red
    }

    Column {
        objectName: "dailyTasksEmpty"
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 10
        visible: tasks.state === "ready" && tasks.sections.count === 0
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📅"; font.pixelSize: 44 }
        Text {
            objectName: "dailyEmptyTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: tasks.hasTrees ? "今天没有待办" : "从一株植物开始"
            font.pixelSize: 17
            font.bold: true
            color: Theme.text
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: tasks.hasTrees ? "采用 Protocol 方案或添加自定义任务，\n当日应执行的事项会自动出现在这里。"
                                 : "先添加一株植物，再采用栽培方案，\n系统会自动排出每日待办。"
            font.pixelSize: 13
            color: OrchardTheme.grey
        }
        Button {
            objectName: "addCustomTask"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: tasks.hasTrees
            text: "＋ 添加自定义任务"
            flat: false
            onClicked: editorSheet.show(null)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: !tasks.hasTrees
            text: "在聊天里告诉 AI 想登记的植物即可。"
            font.pixelSize: 12
            color: OrchardTheme.lightGrey
        }
    }

    ListView {
        id: list
        objectName: "dailyTasksList"
        anchors.fill: parent
        anchors.margins: 16
        visible: tasks.state === "ready" && tasks.sections.count > 0
        spacing: 16
        model: tasks.sections
        footer: Item { height: 96 }
        // Pulling past the top refreshes the list.
        onDragEnded: if (contentY < -60) tasks.refresh()
        delegate: Column {
            id: block
            objectName: "taskSection_" + model.bucket
            required property var model
            width: ListView.view.width
            spacing: 8
            Row {
                spacing: 6
                Text { text: block.model.symbol; font.pixelSize: 15 }
                Text { text: block.model.label; font.pixelSize: 15; font.bold: true; color: Theme.text }
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: countText.implicitWidth + 12
                    height: 18
                    radius: 9
                    color: OrchardTheme.chipFill
                    Text { id: countText; anchors.centerIn: parent; text: block.model.items.count; font.pixelSize: 11; color: OrchardTheme.grey }
                }
            }
            Rectangle {
                width: parent.width
                height: tiles.height
                radius: 12
                color: OrchardTheme.card
                border.color: OrchardTheme.line
                Column {
                    id: tiles
                    width: parent.width
                    Repeater {
                        model: block.model.items
                        delegate: Column {
                            id: entry
                            required property var model
                            required property int index
                            width: tiles.width
                            Rectangle { visible: entry.index > 0; x: 50; width: parent.width - 50; height: 1; color: OrchardTheme.line }
                            DailyTaskTile {
                                width: parent.width
                                item: entry.model
                                bucket: block.model.bucket
                                onToggle: tasks.toggle(entry.model.key)
                                onToggleSkip: tasks.toggleSkip(entry.model.key)
                                onOpen: tasks.openTask(entry.model.key)
                                onMenu: actionMenu.openFor(entry.model.key)
                            }
                        }
                    }
                }
            }
        }
    }

    PlantSheet {
        id: actionMenu
        objectName: "manualActionSheet"
        // The entry's key, not its place: the list may be computed again while the menu is open.
        property string entryKey: ""
        function openFor(key) { entryKey = key; open() }
        Column {
            width: parent.width
            ItemDelegate {
                objectName: "editTaskAction"
                width: parent.width
                contentItem: Row {
                    spacing: 12
                    Text { text: "edit"; font.family: Theme.iconFont; font.pixelSize: 20; color: Theme.text }
                    Text { text: "编辑任务"; font.pixelSize: 14; color: Theme.text }
                }
                onClicked: { actionMenu.close(); tasks.openTask(actionMenu.entryKey) }
            }
            ItemDelegate {
                objectName: "deleteTaskAction"
                width: parent.width
                contentItem: Row {
                    spacing: 12
                    Text { text: "delete"; font.family: Theme.iconFont; font.pixelSize: 20; color: OrchardTheme.red }
                    Text { text: "删除任务"; font.pixelSize: 14; color: OrchardTheme.red }
                }
                onClicked: { actionMenu.close(); tasks.deleteTask(actionMenu.entryKey) }
            }
        }
    }

    ManualTaskEditorSheet { id: editorSheet }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// The floating task panel above the pill row: the plan notice, the task list or the background
// tasks, whichever pill opened it. Nothing (and no pointer handling) while it is closed.
Item {
    id: overlay
    objectName: "taskPanelOverlay"
    readonly property string view: TaskViews.panelView
    readonly property alias model: state_
    readonly property bool shown: view !== "none" && state_.hasContent
    visible: shown
    enabled: shown

    TaskPanelOverlayModel { id: state_ }

    // Escape closes the panel first, wherever the keyboard focus is (the composer's Escape, which
    // stops a running answer, waits for the next press).
    Shortcut {
        sequence: "Escape"
        enabled: overlay.shown
        onActivated: TaskViews.closePanel()
    }

    TaskPanelShell {
        id: shell
        objectName: "taskPanelShell"
        x: 12
        y: overlay.height - 32 - height
        maxWidth: TaskViews.panelMaxWidth(overlay.width)
        maxHeight: TaskViews.panelMaxHeight(overlay.height)
        contentHeight: panelColumn.implicitHeight + 24

        Column {
            id: panelColumn
            x: 12
            y: 12
            width: shell.width - 24
            spacing: 8
            TaskPanelHeader {
                id: header
                width: parent.width
                icon: overlay.view === "plan" || overlay.view === "mode" ? "editNote" : (overlay.view === "tasks" ? "checklist" : "bolt")
                title: overlay.view === "plan" ? "Plan mode"
                     : overlay.view === "mode" ? (TaskViews.sessionMode === "bypassPermissions" ? "Bypass" : "Accept Edits")
                     : (overlay.view === "tasks" ? "Tasks" : "Background tasks")
                subtitle: overlay.view === "plan" ? "只读规划中 — 模型只探索分析，不修改文件"
                        : overlay.view === "mode" ? (TaskViews.sessionMode === "bypassPermissions" ? "本会话什么都不问，全部放行"
                                                                                                  : "本会话修改文件不再逐次询问")
                        : (overlay.view === "tasks" ? state_.todoSubtitle : TaskViews.backgroundLabel)
            }
            Text {
                visible: overlay.view === "plan"
                width: parent.width
                wrapMode: Text.Wrap
                text: "批准计划（ExitPlanMode 批准卡）后才会开始实现。"
                font.pixelSize: 12
                color: Theme.mutedText
            }
            Flickable {
                id: scroller
                objectName: "taskPanelScroller"
                visible: overlay.view !== "plan" && overlay.view !== "mode"
                width: parent.width
                height: Math.min(contentHeight, Math.max(0, shell.maxHeight - 24 - header.height - 8))
                contentHeight: listLoader.height
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                // Keyed by the view and the opening: a fresh column (and entrance) per opening.
                Loader {
                    id: listLoader
                    width: scroller.width
                    height: item ? item.implicitHeight : 0
                    property string key: overlay.view + "#" + state_.openGeneration
                    onKeyChanged: { active = false; active = true }
                    sourceComponent: overlay.view === "tasks" ? tasksColumn : (overlay.view === "background" ? backgroundColumn : null)
                }
            }
        }
    }

    Component {
        id: tasksColumn
        Column {
            objectName: "tasks#" + state_.openGeneration
            spacing: 0
            Repeater {
                model: state_.todoRows
                delegate: StaggeredIn {
                    required property var model
                    required property int index
                    width: listLoader.width
                    TodoTaskRow { objectName: "todoRow_" + model.id; width: listLoader.width; entry: model; showOwner: state_.showOwners }
                }
            }
            Text {
                objectName: "todoOverflow"
                visible: state_.overflowText !== ""
                topPadding: 8
                text: state_.overflowText
                font.pixelSize: 12
                color: Theme.mutedText
            }
        }
    }
    Component {
        id: backgroundColumn
        Column {
            objectName: "background#" + state_.openGeneration
            Repeater {
                model: TaskViews.backgroundTasks
                delegate: StaggeredIn {
                    id: entry
                    required property var model
                    required property int index
                    readonly property string taskId: model.id
                    width: listLoader.width
                    Column {
                        width: listLoader.width
                        readonly property bool expanded: TaskViews.expandedTaskId === entry.taskId
                        BackgroundTaskRow {
                            objectName: "backgroundRow_" + entry.taskId
                            width: parent.width
                            task: entry.model
                            expanded: parent.expanded
                            onTapped: TaskViews.toggleExpanded(entry.taskId)
                        }
                        Loader {
                            objectName: "backgroundDetailLoader_" + entry.taskId
                            width: parent.width
                            active: parent.expanded
                            height: item ? item.implicitHeight : 0
                            sourceComponent: BackgroundTaskDetailBody { taskId: entry.taskId; sessionId: entry.model.sessionId || "" }
                        }
                    }
                }
            }
        }
    }
}

import QtQuick
import Tolvane

// The pills at the foot of the transcript: plan mode, the task list and the background tasks
// of the open conversation. Empty (and no height) when there is nothing to sum up.
Item {
    id: row
    objectName: "taskPillRow"
    // The dismiss layer above the pills: a press that just closed a pill's own panel must not
    // open it again on release.
    property var dismissLayer: null
    readonly property var pills: TaskViews.pills
    implicitHeight: pills.count > 0 ? pillRow.implicitHeight : 0
    height: implicitHeight
    visible: pills.count > 0
    Row {
        id: pillRow
        x: 12
        spacing: 8
        Repeater {
            model: row.pills
            delegate: TaskPill {
                id: pill
                required property var model
                objectName: "taskPill_" + pill.model.kind
                icon: pill.model.kind === "plan" || pill.model.kind === "mode" ? "editNote" : (pill.model.kind === "tasks" ? "checklist" : "bolt")
                label: pill.model.label
                accent: pill.model.accent
                active: TaskViews.panelView === pill.model.view
                // Set when the same press already closed this pill's panel through the layer.
                property bool closedByThisPress: false
                onPressedDown: closedByThisPress = !!row.dismissLayer && row.dismissLayer.lastDismissed === pill.model.view
                onTapped: {
                    if (closedByThisPress) {
                        closedByThisPress = false
                        return
                    }
                    TaskViews.toggle(pill.model.view)
                }
            }
        }
    }
}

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
    implicitHeight: pills.length > 0 ? pillRow.implicitHeight : 0
    height: implicitHeight
    visible: pills.length > 0
    Row {
        id: pillRow
        x: 12
        spacing: 8
        Repeater {
            model: row.pills
            delegate: TaskPill {
                required property var modelData
                objectName: "taskPill_" + modelData.kind
                icon: modelData.kind === "plan" ? "editNote" : (modelData.kind === "tasks" ? "checklist" : "bolt")
                label: modelData.label
                accent: modelData.accent
                active: TaskViews.panelView === modelData.view
                // Set when the same press already closed this pill's panel through the layer.
                property bool closedByThisPress: false
                onPressedDown: closedByThisPress = !!row.dismissLayer && row.dismissLayer.lastDismissed === modelData.view
                onTapped: {
                    if (closedByThisPress) {
                        closedByThisPress = false
                        return
                    }
                    TaskViews.toggle(modelData.view)
                }
            }
        }
    }
}

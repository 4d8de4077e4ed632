import QtQuick
import Tolvane

// While the task panel is open, a transparent layer over the chat that closes it on the first
// press anywhere; the press still reaches what lies beneath.
MouseArea {
    id: layer
    objectName: "taskPanelDismissLayer"
    property string lastDismissed: ""
    property double dismissedAt: 0
    enabled: TaskViews.panelView !== "none"
    visible: enabled
    onPressed: mouse => {
        lastDismissed = TaskViews.panelView
        dismissedAt = Date.now()
        TaskViews.closePanel()
        mouse.accepted = false
    }
}

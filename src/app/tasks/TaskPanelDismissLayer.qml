import QtQuick
import Tolvane

// While the task panel is open, a transparent layer over the chat that closes it on the first
// press anywhere; the press still reaches what lies beneath.
MouseArea {
    id: layer
    objectName: "taskPanelDismissLayer"
    // The view the current press closed, for the pills beneath it; cleared once the press has
    // been delivered.
    property string lastDismissed: ""
    enabled: TaskViews.panelView !== "none"
    visible: enabled
    onPressed: mouse => {
        lastDismissed = TaskViews.panelView
        Qt.callLater(() => { layer.lastDismissed = "" })
        TaskViews.closePanel()
        mouse.accepted = false
    }
}

import QtQuick
import Tolvane

// One background task: type icon, description, status, a stop target while it runs and the
// chevron of its details.
Rectangle {
    id: row
    property var task: ({})
    property bool expanded: false
    signal tapped()
    readonly property bool running: !!task.running
    implicitHeight: content.implicitHeight + 16
    radius: 6
    color: hover.hovered ? Theme.highestContainer : Theme.transparent
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    MouseArea { anchors.fill: parent; onClicked: row.tapped() }
    Row {
        id: content
        x: 8
        y: 8
        width: row.width - 16
        spacing: 8
        TaskGlyph { name: row.task.icon || "circle"; size: 16; tint: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "backgroundTaskDescription"
            width: content.width - 16 - statusText.implicitWidth - tail.width - 3 * 8
            anchors.verticalCenter: parent.verticalCenter
            text: row.task.description || ""
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 11
            color: Theme.secondaryText
        }
        Text {
            id: statusText
            objectName: "backgroundTaskStatus"
            anchors.verticalCenter: parent.verticalCenter
            text: row.task.statusLabel || ""
            font.pixelSize: 12
            color: row.running ? Theme.strongGreen : Theme.mutedText
        }
        Row {
            id: tail
            spacing: 4
            anchors.verticalCenter: parent.verticalCenter
            TaskKillButton {
                objectName: "taskKillButton"
                visible: row.running
                taskId: row.task.id || ""
                sessionId: row.task.sessionId || ""
            }
            TaskGlyph { name: row.expanded ? "chevronUp" : "chevronDown"; size: 16; tint: Theme.mutedText; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}

import QtQuick
import Tolvane

// The stop target of a running background task: a close mark while hovered, an empty box of
// the same size otherwise (still clickable).
Rectangle {
    id: button
    property string taskId: ""
    property string sessionId: ""
    implicitWidth: 22
    implicitHeight: 22
    radius: 4
    color: Theme.transparent
    TaskGlyph {
        anchors.centerIn: parent
        name: "close"
        size: 14
        tint: Theme.mutedText
        visible: hover.hovered
    }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    MouseArea {
        anchors.fill: parent
        onClicked: TaskViews.stopTask(button.taskId, button.sessionId)
    }
}

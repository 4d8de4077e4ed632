import QtQuick
import Tolvane

// The task panel's header: icon, title and close button, the subtitle on one line, a divider.
Column {
    id: header
    property string icon: "circle"
    property string title: ""
    property string subtitle: ""
    spacing: 2
    Item {
        width: header.width
        height: Math.max(titleText.implicitHeight, 16)
        TaskGlyph { name: header.icon; size: 16; tint: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
        Text {
            id: titleText
            x: 24
            anchors.verticalCenter: parent.verticalCenter
            text: header.title
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Theme.text
        }
        TaskGlyph {
            objectName: "taskPanelClose"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            name: "close"
            size: 16
            tint: Theme.mutedText
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: TaskViews.closePanel() }
        }
    }
    Text {
        objectName: "taskPanelSubtitle"
        width: header.width
        text: header.subtitle
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 12
        color: Theme.mutedText
    }
    Item { width: 1; height: 4 }
    Rectangle { width: header.width; height: 1; color: Theme.border }
}

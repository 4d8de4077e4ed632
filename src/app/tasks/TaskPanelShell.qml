import QtQuick
import Tolvane

// The floating panel's frame: rounded, clipped, opaque white (nothing blurs what lies behind, so
// any transparency lets the conversation's text show through), a thin border and a soft drop
// shadow; as tall as its content up to the limit.
Item {
    id: shell
    property real maxWidth: 460
    property real maxHeight: 380
    default property alias content: body.data
    property real contentHeight: body.childrenRect.height
    width: maxWidth
    height: Math.min(maxHeight, contentHeight)
    Rectangle {
        // The shadow: black at 14 %, 8 px down, spread like a 24 px blur.
        x: -4; y: 8 - 4
        width: parent.width + 8; height: parent.height + 8
        radius: 20
        color: Theme.panelShadow
    }
    Rectangle {
        x: -2; y: 8 - 2
        width: parent.width + 4; height: parent.height + 4
        radius: 18
        color: Theme.panelShadow
    }
    Rectangle {
        objectName: "taskPanelBackground"
        anchors.fill: parent
        radius: 16
        color: Theme.page
        border.width: 1
        border.color: Theme.border
        clip: true
        Item {
            id: body
            anchors.fill: parent
        }
    }
}

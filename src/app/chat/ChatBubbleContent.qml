import QtQuick
import Tolvane

// A chat bubble's frame: at most 70 % of the window (220 to 680 px), and never wider than the
// room its row leaves it (a chat pane narrower than that, as beside the coding workspace, would
// cut the start of every line off); green for the user's own messages with a sharp bottom-right
// corner, light slate for the other side with a sharp bottom-left one. An optional row follows
// 4 px below.
Item {
    id: frame
    property bool isOwn: true
    property real windowWidth: Window.window ? Window.window.width : 800
    // The width the row has for the bubble; unbounded unless the row says.
    property real availableWidth: Number.POSITIVE_INFINITY
    readonly property real maxWidth: Math.max(24, Math.min(ChatViews.bubbleMaxWidth(windowWidth), availableWidth))
    default property alias content: inner.data
    property Item underRow: null
    implicitWidth: Math.min(maxWidth, inner.childrenRect.width + 24)
    implicitHeight: bubble.height + (underRow ? 4 + underRow.height : 0)

    Rectangle {
        id: bubble
        objectName: "bubbleFrame"
        anchors.right: frame.isOwn ? parent.right : undefined
        anchors.left: frame.isOwn ? undefined : parent.left
        width: frame.implicitWidth
        height: inner.childrenRect.height + 16
        radius: 18
        color: frame.isOwn ? Theme.userBubble : Theme.otherBubble
        // The one sharp corner: a small square with a 4 px radius over the big one.
        Rectangle {
            width: 18
            height: 18
            radius: 4
            color: parent.color
            anchors.bottom: parent.bottom
            anchors.right: frame.isOwn ? parent.right : undefined
            anchors.left: frame.isOwn ? undefined : parent.left
        }
        Item {
            id: inner
            x: 12
            y: 8
            width: frame.maxWidth - 24
            height: childrenRect.height
        }
    }
    onUnderRowChanged: if (underRow) {
        underRow.parent = frame
        underRow.y = Qt.binding(() => bubble.height + 4)
    }
}

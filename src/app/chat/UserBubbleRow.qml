import QtQuick
import Tolvane

// A user's message in the transcript: the bubble, with its copy and rewind actions under it.
Column {
    id: row
    property var bubble: ({})
    property string content: ""
    property string rowKey: ""
    property bool rewindable: false
    property bool hovered: false
    signal photoTapped(var ref)

    MessageBubble {
        width: row.width
        bubble: row.bubble
        onPhotoTapped: ref => row.photoTapped(ref)
    }
    UserMessageActions {
        width: row.width
        content: row.content
        rowKey: row.rowKey
        rewindable: row.rewindable
        hovered: row.hovered
    }
}

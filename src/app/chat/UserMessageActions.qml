import QtQuick
import Tolvane

// The bar under a user's message: copy and rewind, right-aligned, revealed while the pointer is
// over the message. It keeps its height when hidden so rows do not jump; a message that cannot
// be rewound has no bar at all.
Item {
    id: bar
    objectName: "userMessageActions"
    property string content: ""
    property string rowKey: ""
    property bool rewindable: false
    property bool hovered: false
    implicitHeight: rewindable ? buttons.height + 8 : 0
    visible: rewindable
    Row {
        id: buttons
        objectName: "userMessageButtons"
        y: 4
        anchors.right: parent.right
        anchors.rightMargin: 8
        spacing: 4
        opacity: bar.hovered ? 1 : 0
        enabled: bar.hovered
        Behavior on opacity { NumberAnimation { duration: 120 } }
        MessageCopyButton {
            objectName: "copyButton"
            onClicked: MessageActions.copyText(bar.content)
        }
        MessageCopyButton {
            objectName: "rewindButton"
            glyph: "↶"
            // The rewind card asks the user; the row key of a user message is its uuid.
            onClicked: if (typeof ChatSession.requestRewind === "function") ChatSession.requestRewind(bar.rowKey)
        }
    }
}

import QtQuick
import Tolvane

// Where the conversation was compacted: a rule on both sides of a centred label.
Item {
    implicitHeight: label.implicitHeight + 32
    Rectangle { anchors.verticalCenter: label.verticalCenter; anchors.left: parent.left; anchors.right: label.left; anchors.rightMargin: 8; height: 1; color: Theme.border }
    Rectangle { anchors.verticalCenter: label.verticalCenter; anchors.left: label.right; anchors.leftMargin: 8; anchors.right: parent.right; height: 1; color: Theme.border }
    Text {
        id: label
        objectName: "systemLineText"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 16
        text: "Conversation compacted"
        font.pixelSize: 12
        color: Theme.mutedText
    }
}

import QtQuick
import Tolvane

// A floating pill over the message list ("N条未读", "N条新消息"); it fades in and out and
// takes no input while hidden.
Rectangle {
    id: capsule
    property bool shown: false
    property string label: ""
    property string icon: ""
    signal tapped()
    opacity: shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 160 } }
    enabled: shown
    width: row.implicitWidth + 24
    height: row.implicitHeight + 14
    radius: height / 2
    color: Theme.card
    border.width: 1
    border.color: Theme.friendCapsuleBorder
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Text { textFormat: Text.PlainText; text: capsule.icon; font.pixelSize: 15; color: Theme.friendGreen }
        Text { textFormat: Text.PlainText; objectName: capsule.objectName + "Label"; text: capsule.label; font.pixelSize: 13; font.weight: Font.Medium; color: Theme.friendGreen }
    }
    MouseArea { anchors.fill: parent; enabled: capsule.shown; onClicked: capsule.tapped() }
}

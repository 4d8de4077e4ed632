import QtQuick
import QtQuick.Controls
import Tolvane

// One person in a friend list: avatar, title and subtitle on one line each, and an optional
// trailing status.
Item {
    id: item
    property string title: ""
    property string subtitle: ""
    property string avatarUrl: ""
    property string trailingText: ""
    signal tapped()
    implicitHeight: 62
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 2
        anchors.bottomMargin: 2
        radius: 10
        color: area.containsMouse ? Theme.tileHovered : Theme.card
        FriendAvatar {
            id: avatar
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            url: item.avatarUrl
            size: 42
        }
        Column {
            anchors.left: avatar.right
            anchors.leftMargin: 12
            anchors.right: trailing.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: item.title
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.bodySize
                color: Theme.text
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                visible: text !== ""
                text: item.subtitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.smallSize
                color: Theme.secondaryText
            }
        }
        FriendRequestStatusText {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: item.trailingText
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: item.tapped()
        }
    }
}

import QtQuick
import Tolvane

// A friend's picture, or a light box with a person mark; an optional red unread dot at the top
// right corner.
Item {
    id: avatar
    property string url: ""
    property int size: 42
    property real radius: 6
    property int iconSize: 20
    property bool showDot: false
    signal tapped()
    property bool tappable: false
    width: size
    height: size

    Rectangle {
        id: box
        anchors.fill: parent
        radius: avatar.radius
        color: Theme.friendPlaceholder
        clip: true
        Text {
            anchors.centerIn: parent
            visible: avatar.url.trim() === ""
            text: "👤"
            font.pixelSize: avatar.iconSize
            color: Theme.friendGrey
        }
        CachedPhoto {
            anchors.fill: parent
            visible: avatar.url.trim() !== ""
            url: avatar.url.trim()
            backgroundColor: Theme.friendPlaceholder
        }
    }
    Rectangle {
        visible: avatar.showDot
        width: 10
        height: 10
        radius: 5
        color: Theme.friendRed
        border.width: 1.5
        border.color: Theme.friendDotBorder
        x: avatar.width - width + 1
        y: -1
    }
    MouseArea {
        anchors.fill: parent
        enabled: avatar.tappable
        onClicked: avatar.tapped()
    }
}

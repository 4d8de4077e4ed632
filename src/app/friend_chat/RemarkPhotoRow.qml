import QtQuick
import QtQuick.Controls
import Tolvane

// A remark's photos: thumbnails with a close mark, then a spinner tile while one uploads or the
// add tile while there are fewer than five.
Flow {
    id: row
    property var photos: []
    property bool uploading: false
    signal addRequested()
    signal removeRequested(string url)
    spacing: 12
    Repeater {
        model: row.photos
        delegate: Item {
            required property string modelData
            width: 80
            height: 80
            CachedPhoto { anchors.fill: parent; url: FriendPages.photoLink(modelData, FriendPages.mediaLinksRevision); errorIcon: "▨" }
            Rectangle {
                width: 20; height: 20; radius: 10
                x: parent.width - 14; y: -6
                color: Theme.friendMenu
                Text { anchors.centerIn: parent; text: "×"; color: Theme.onAccent; font.pixelSize: 12 }
                MouseArea { anchors.fill: parent; onClicked: row.removeRequested(modelData) }
            }
        }
    }
    Rectangle {
        visible: row.uploading
        width: 80; height: 80; radius: 8
        color: Theme.friendPlaceholder
        BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; running: parent.visible }
    }
    Rectangle {
        objectName: "addPhotoTile"
        visible: !row.uploading && row.photos.length < 5
        width: 80; height: 80; radius: 8
        color: Theme.friendPlaceholder
        Column {
            anchors.centerIn: parent
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "+"; font.pixelSize: 24; color: Theme.friendGrey }
            Text { text: "添加照片"; font.pixelSize: 11; color: Theme.friendGrey }
        }
        MouseArea { anchors.fill: parent; onClicked: row.addRequested() }
    }
}

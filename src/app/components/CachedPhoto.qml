import QtQuick
import QtQuick.Controls
import Tolvane

// A photo from its address, kept in the image cache: the background (with an optional spinner)
// while it loads, the photo fading in when it is there, and an error view (icon, and a label
// when there are at least 80 px for it) when it cannot be loaded.
Item {
    id: photo
    property url url
    property int fit: Image.PreserveAspectCrop
    property string errorIcon: "▨"
    property color errorColor: Theme.mutedText
    property string errorLabel: ""
    property color backgroundColor: Theme.chip
    property bool showSpinner: false
    property int fadeInMs: 120
    readonly property int status: image.status

    Rectangle {
        id: placeholder
        objectName: "cachedPhotoPlaceholder"
        anchors.fill: parent
        color: photo.backgroundColor
        opacity: image.status === Image.Ready ? 0 : 1
        Behavior on opacity { NumberAnimation { duration: 1000; easing.type: Easing.OutQuad } }
        BusyIndicator {
            objectName: "cachedPhotoSpinner"
            anchors.centerIn: parent
            width: 18
            height: 18
            visible: photo.showSpinner && image.status === Image.Loading
            running: visible
            palette.dark: Theme.secondaryText
        }
    }
    Image {
        id: image
        objectName: "cachedPhotoImage"
        anchors.fill: parent
        // Network images come through the image cache; local and bundled ones directly.
        source: /^https?:/i.test(photo.url.toString())
            ? "image://tolvanecache/" + encodeURIComponent(photo.url.toString())
            : photo.url
        cache: true
        asynchronous: true
        fillMode: photo.fit
        opacity: status === Image.Ready ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: photo.fadeInMs; easing.type: Easing.InQuad } }
    }
    Rectangle {
        objectName: "cachedPhotoError"
        anchors.fill: parent
        visible: image.status === Image.Error
        color: photo.backgroundColor
        Column {
            anchors.centerIn: parent
            width: parent.width - 8
            spacing: 4
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: photo.errorIcon
                color: photo.errorColor
                font.pixelSize: 18
            }
            Text {
                objectName: "cachedPhotoErrorLabel"
                visible: photo.errorLabel !== "" && photo.width >= 80
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: photo.errorLabel
                color: photo.errorColor
                font.pixelSize: 11
                font.weight: Font.Medium
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// The first photo of an owner (a recipe, say) as a square avatar with rounded corners, or the
// fallback when there is none. When editable, a green camera badge sits on the corner and a tap
// asks to pick a new photo; while an upload runs the badge spins and taps do nothing.
Item {
    id: avatar
    property string ownerType: "recipe_avatar"
    property string ownerId: ""
    // The owner's photos: null while loading or on error, else a list of { thumbnailUrl, storageUrl }.
    property var photos: null
    property Component fallback: null
    property real size: 86
    property bool editable: false
    property real cornerRadius: 12
    property bool uploading: false
    signal pickRequested(string ownerType, string ownerId)

    readonly property var firstPhoto: photos && photos.length > 0 ? photos[0] : null
    width: size
    height: size

    Loader {
        objectName: "avatarFallback"
        anchors.fill: parent
        active: avatar.firstPhoto === null
        sourceComponent: avatar.fallback
    }
    Rectangle {
        anchors.fill: parent
        visible: avatar.firstPhoto !== null
        radius: avatar.cornerRadius
        clip: true
        color: Theme.transparent
        CachedPhoto {
            objectName: "avatarPhoto"
            anchors.fill: parent
            url: avatar.firstPhoto ? (avatar.firstPhoto.thumbnailUrl || avatar.firstPhoto.storageUrl || "") : ""
            fit: Image.PreserveAspectCrop
            errorIcon: "▨"
            showSpinner: false
        }
    }
    Rectangle {
        objectName: "avatarBadge"
        visible: avatar.editable
        width: 24
        height: 24
        radius: 12
        x: avatar.width - width - 2
        y: avatar.height - height - 2
        color: Theme.accent
        border.color: Theme.onAccent
        border.width: 1.5
        BusyIndicator {
            anchors.fill: parent
            anchors.margins: 5
            visible: avatar.uploading
            running: visible
            palette.dark: Theme.onAccent
        }
        Text {
            anchors.centerIn: parent
            visible: !avatar.uploading
            text: "◉"
            color: Theme.onAccent
            font.pixelSize: 12
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: avatar.editable
        cursorShape: avatar.editable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (!avatar.uploading) avatar.pickRequested(avatar.ownerType, avatar.ownerId)
    }
}

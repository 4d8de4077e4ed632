import QtQuick
import Tolvane

// One tree in the library grid: its picture above, title (with the dot that tells a cultivar's
// own picture) and species below. A click opens the tree's page; files dragged over it tint it
// green, and dropped files go to the tree's photo album.
Item {
    id: card
    objectName: "plantCard"
    property var item: ({})
    property bool dragging: false
    property bool uploading: false
    /// Hidden title text for lookups.
    readonly property string title: item.title || ""
    signal dropped(var urls)

    Rectangle {
        id: surface
        anchors.fill: parent
        radius: OrchardTheme.cardRadius
        color: OrchardTheme.card
        border.width: card.dragging ? 1.5 : 1
        border.color: card.dragging ? OrchardTheme.green : OrchardTheme.line
        clip: true

        PlantAvatar {
            id: picture
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: strip.top
            anchors.margins: 1
            item: card.item
            mode: "cover"
            showStageBadge: true
        }
        Rectangle {
            id: strip
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 1
            // One height for every card, whatever its texts, so that the pictures line up.
            height: 52
            color: OrchardTheme.strip
            radius: OrchardTheme.cardRadius - 1
            Rectangle { anchors.top: parent.top; width: parent.width; height: OrchardTheme.cardRadius; color: OrchardTheme.strip }
            Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: OrchardTheme.line }
            Column {
                id: texts
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 6
                spacing: 2
                Row {
                    width: parent.width
                    spacing: 5
                    Text {
                        objectName: "plantCardTitle"
                        width: Math.min(implicitWidth, parent.width - 12)
                        text: card.item.title || ""
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Theme.text
                    }
                    Rectangle {
                        objectName: "cultivarAssetDot"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 7
                        height: 7
                        radius: 3.5
                        color: card.item.cultivarPicture ? OrchardTheme.green : OrchardTheme.line
                    }
                }
                Text {
                    width: parent.width
                    text: card.item.speciesName || ""
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: OrchardTheme.grey
                }
            }
        }
        Rectangle {
            anchors.fill: parent
            visible: card.dragging
            color: OrchardTheme.greenTint
        }
    }
    Rectangle {
        objectName: "dropOverlay"
        anchors.fill: parent
        radius: OrchardTheme.cardRadius
        visible: card.dragging
        color: OrchardTheme.greenOverlay
        Column {
            anchors.centerIn: parent
            spacing: 4
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📷"; font.pixelSize: 22; color: OrchardTheme.green }
            Text { text: "放开上传"; font.bold: true; color: OrchardTheme.green }
        }
    }
    Rectangle {
        objectName: "uploadOverlay"
        anchors.fill: parent
        radius: OrchardTheme.cardRadius
        visible: card.uploading
        color: OrchardTheme.uploadShade
        SpinnerGlyph { anchors.centerIn: parent; size: 20; tint: OrchardTheme.white }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: Shell.router.push("/trees/" + encodeURIComponent(card.item.id))
    }
    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: card.dragging = true
        onExited: card.dragging = false
        onDropped: drop => {
            card.dragging = false
            drop.acceptProposedAction()
            card.dropped(drop.urls)
        }
    }
}

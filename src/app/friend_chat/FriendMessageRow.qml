import QtQuick
import QtQuick.Controls
import QtMultimedia
import Tolvane

// One message of a friend conversation: the time label when due, then the bubble of its kind
// (text, photo, sticker, voice clip) with the friend's avatar and the sending or failed mark.
// Call signals draw nothing but their time label.
Column {
    id: row
    required property string messageId
    required property string senderId
    required property bool isMe
    required property string kind
    required property string text
    required property string mediaUrl
    required property int status
    required property string avatarUrl
    required property bool showTime
    required property var time
    required property int boxWidth
    required property int boxHeight
    required property int duration
    required property bool isAnchor
    property var chat
    width: ListView.view ? ListView.view.width : 400

    ChatCenteredTimestampLabel { width: row.width; visible: row.showTime; height: visible ? implicitHeight : 0; time: row.time }

    Item {
        id: line
        visible: row.kind !== "none"
        width: row.width
        height: visible ? Math.max(content.height, row.isMe ? 0 : 36) + 12 : 0
        FriendAvatar {
            id: avatar
            visible: !row.isMe
            x: 10
            y: 6
            size: 36
            iconSize: 16
            url: row.avatarUrl
            tappable: true
            onTapped: row.chat.openProfile(row.senderId)
        }
        Item {
            id: content
            y: 6
            x: row.isMe ? row.width - 10 - width : avatar.x + avatar.width + 8
            width: loader.width + (mark.visible ? mark.width + 6 : 0)
            height: loader.height + (row.kind === "sticker" && mark.visible ? mark.height + 4 : 0)
            Loader {
                id: loader
                x: row.isMe && mark.visible && row.kind !== "sticker" ? mark.width + 6 : 0
                sourceComponent: row.kind === "text" ? textBubble : row.kind === "audio" ? voiceBubble
                               : row.kind === "sticker" ? stickerBox : row.kind === "image" ? photoBubble : null
            }
            Item {
                id: mark
                objectName: "statusMark"
                visible: row.status !== 0
                width: 14
                height: 14
                x: row.kind === "sticker" ? (row.isMe ? loader.width - width : 0) : (row.isMe ? 0 : loader.width + 6)
                y: row.kind === "sticker" ? loader.height + 4 : (loader.height - height) / 2
                BusyIndicator { anchors.fill: parent; visible: row.status === 1; running: visible }
                Text {
                    objectName: "resendMark"
                    anchors.centerIn: parent
                    visible: row.status === 2
                    text: "⚠"
                    font.pixelSize: 14
                    color: Theme.friendRed
                    MouseArea { anchors.fill: parent; onClicked: row.chat.resend(row.messageId) }
                }
            }
        }
    }

    Component {
        id: textBubble
        ChatBubbleContent {
            objectName: "textBubble"
            isOwn: row.isMe
            // The row less the avatar's side, the sending mark's and the margin: a pane narrower
            // than the window's share for a bubble would cut the line's start off.
            availableWidth: row.width - 84
            Text {
                width: Math.min(implicitWidth, parent.width)
                text: row.text
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: Theme.bodySize
            }
        }
    }
    Component {
        id: photoBubble
        Rectangle {
            objectName: "photoBubble"
            width: row.boxWidth
            height: row.boxHeight
            radius: 10
            clip: true
            color: Theme.friendPlaceholder
            Text { anchors.centerIn: parent; visible: row.mediaUrl === ""; text: "▨"; color: Theme.friendGrey }
            CachedPhoto { anchors.fill: parent; visible: row.mediaUrl !== ""; url: row.mediaUrl }
            MouseArea { anchors.fill: parent; enabled: row.mediaUrl !== ""; onClicked: viewer.open() }
            Popup {
                id: viewer
                parent: Overlay.overlay
                width: parent ? parent.width : 800
                height: parent ? parent.height : 600
                modal: true
                background: Rectangle { color: Theme.friendViewer }
                AppToolButton { z: 2; text: "←"; palette.buttonText: Theme.onAccent; onClicked: viewer.close() }
                Flickable {
                    anchors.fill: parent
                    contentWidth: width * big.scale
                    contentHeight: height * big.scale
                    Image {
                        id: big
                        width: parent.width
                        height: parent.height
                        fillMode: Image.PreserveAspectFit
                        source: viewer.visible ? row.mediaUrl : ""
                        PinchHandler { target: big; minimumScale: 1; maximumScale: 5 }
                    }
                }
            }
        }
    }
    Component {
        id: stickerBox
        Item {
            objectName: "stickerBubble"
            width: row.boxWidth
            height: row.boxHeight
            Image {
                anchors.fill: parent
                fillMode: Image.PreserveAspectFit
                source: row.mediaUrl
                asynchronous: true
            }
            Text { anchors.centerIn: parent; visible: row.mediaUrl === ""; text: "▨"; color: Theme.friendGrey }
            MouseArea {
                anchors.fill: parent
                pressAndHoldInterval: 500
                onPressAndHold: mouse => stickerMenu.popup()
            }
            AppMenu {
                id: stickerMenu
                background: Rectangle { implicitWidth: 120; radius: 14; color: Theme.friendMenu }
                MenuItem {
                    contentItem: Text { text: "😀 添加到收藏"; color: Theme.onAccent; horizontalAlignment: Text.AlignHCenter }
                    onTriggered: row.chat.addStickerToFavorites(row.messageId)
                }
            }
        }
    }
    Component {
        id: voiceBubble
        ChatBubbleContent {
            id: voice
            objectName: "voiceBubble"
            isOwn: row.isMe
            property bool playing: false
            MediaPlayer {
                id: player
                audioOutput: AudioOutput {}
                onMediaStatusChanged: if (mediaStatus === MediaPlayer.EndOfMedia) voice.playing = false
            }
            Item {
                width: row.boxWidth - 24
                height: 24
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    Text { textFormat: Text.PlainText; text: voice.playing ? "❚❚" : "▶"; font.pixelSize: 16; color: Theme.friendVoiceGreen }
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        Repeater {
                            model: 6
                            delegate: Rectangle {
                                required property int index
                                anchors.verticalCenter: parent.verticalCenter
                                width: 4
                                height: voice.playing ? (index % 4) * 3 + 6 : 6
                                radius: 2
                                color: Theme.friendVoiceGreen
                                opacity: 0.8
                                x: 1
                            }
                        }
                    }
                    Text { textFormat: Text.PlainText; leftPadding: 2; text: row.duration + "s"; color: Theme.text; font.pixelSize: Theme.smallSize }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        if (voice.playing) { player.pause(); voice.playing = false; return }
                        if (row.mediaUrl === "") return
                        if (player.source.toString() !== row.mediaUrl) player.source = row.mediaUrl
                        player.play()
                        voice.playing = true
                    }
                }
            }
        }
    }
}

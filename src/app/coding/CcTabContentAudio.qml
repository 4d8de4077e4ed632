import QtQuick
import QtQuick.Controls
import QtMultimedia
import Tolvane

// An audio tab: the file's name, a play/pause button and a position slider with its times.
Item {
    id: root
    objectName: "ccTabContentAudio"
    property string filePath
    property string fileName
    property bool ready: false
    property bool playing: false
    property string error: ""
    readonly property int durationMs: player.duration

    MediaPlayer {
        id: player
        audioOutput: AudioOutput {}
        source: PreviewTabs.fileUrl(root.filePath)
        onMediaStatusChanged: {
            if (mediaStatus === MediaPlayer.LoadedMedia || mediaStatus === MediaPlayer.BufferedMedia) root.ready = true
            else if (mediaStatus === MediaPlayer.EndOfMedia) root.playing = false
            else if (mediaStatus === MediaPlayer.InvalidMedia && root.error.length === 0)
                root.error = player.errorString.length > 0 ? player.errorString : "Cannot play this file"
        }
        onErrorOccurred: (code, text) => root.error = text.length > 0 ? text : "Cannot play this file"
    }
    Component.onDestruction: player.stop()

    function togglePlay() {
        if (playing) { player.pause(); playing = false }
        else { player.play(); playing = true }
    }
    function seek(value) {
        const ms = Math.round(value)
        player.setPosition(ms)
        slider.value = ms
    }
    // The slider follows the player except while the user holds it.
    Connections {
        target: player
        function onPositionChanged() { if (!slider.pressed) slider.value = Math.max(0, Math.min(player.position, slider.to)) }
    }

    PreviewMessage { objectName: "audioError"; visible: root.error.length > 0; text: root.error }
    SpinnerGlyph { anchors.centerIn: parent; visible: root.error.length === 0 && !root.ready; size: 16 }

    Column {
        objectName: "audioPlayer"
        visible: root.error.length === 0 && root.ready
        anchors.centerIn: parent
        width: Math.min(440, parent.width - 40)
        spacing: 16
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.fileName
            font.pixelSize: 14
            font.bold: true
            elide: Text.ElideRight
            color: Theme.text
        }
        Rectangle {
            objectName: "audioPlayButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64; height: 64; radius: 32
            color: playHover.hovered ? Theme.tileHovered : Theme.highestContainer
            Text {
                anchors.centerIn: parent
                text: root.playing ? "\u23F8" : "\u25B6"
                font.pixelSize: 28
                color: Theme.text
            }
            HoverHandler { id: playHover; cursorShape: Qt.PointingHandCursor }
            TapHandler { onTapped: root.togglePlay() }
        }
        Row {
            width: parent.width
            spacing: 8
            Text {
                objectName: "audioPosition"
                anchors.verticalCenter: parent.verticalCenter
                text: PreviewTabs.formatTime(slider.value)
                font.pixelSize: 11
                color: Theme.mutedText
            }
            Slider {
                id: slider
                objectName: "audioSlider"
                width: parent.width - 100
                from: 0
                to: root.durationMs < 1 ? 1 : root.durationMs
                enabled: root.durationMs >= 1
                onMoved: root.seek(value)
            }
            Text {
                objectName: "audioDuration"
                anchors.verticalCenter: parent.verticalCenter
                text: PreviewTabs.formatTime(root.durationMs)
                font.pixelSize: 11
                color: Theme.mutedText
            }
        }
    }
}

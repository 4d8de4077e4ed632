import QtQuick
import Tolvane

// The hold-to-talk pill of voice mode: hold to record, release to send, drag away to cancel.
Rectangle {
    id: button
    objectName: "holdToTalk"
    property bool recording: false
    property bool busy: false
    signal pressStarted()
    signal pressEnded()
    signal pressCancelled()
    height: 36
    radius: 17
    color: recording ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12) : Theme.chip
    border.color: recording ? Theme.accent : Theme.border
    Text {
        anchors.centerIn: parent
        text: button.busy ? "发送中…" : button.recording ? "松开发送" : "按住 说话"
        font.pixelSize: 14
        font.weight: Font.Medium
        font.family: Theme.bodyFont
        color: button.recording ? Theme.accent : Theme.secondaryText
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: !button.busy
        property bool started: false
        pressAndHoldInterval: 300
        onPressAndHold: { started = true; button.pressStarted() }
        onReleased: {
            if (!started) return
            started = false
            if (containsMouse || (mouseX >= 0 && mouseY >= 0 && mouseX <= width && mouseY <= height)) button.pressEnded()
            else button.pressCancelled()
        }
        onCanceled: { if (started) { started = false; button.pressCancelled() } }
    }
}

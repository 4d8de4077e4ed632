import QtQuick
import Tolvane

// A button of the answer cards: a text button, an outlined one or a filled one on its colour;
// a filled button shows a small white spinner while its card delivers an answer.
Rectangle {
    id: root
    property string text: ""
    property string kind: "text"   // "text", "outlined" or "filled"
    property color accent: Theme.accent
    property bool busy: false
    property bool enabled: true
    signal clicked()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: 32
    radius: 8
    color: kind === "filled" ? accent : Theme.transparent
    border.width: kind === "outlined" ? 1 : 0
    border.color: accent
    opacity: enabled ? 1 : 0.5

    Text {
        id: label
        anchors.centerIn: parent
        visible: !(root.busy && root.kind === "filled")
        text: root.text
        font.family: Theme.bodyFont
        font.pixelSize: Theme.smallSize
        color: root.kind === "filled" ? Theme.card : root.accent
    }
    CardSpinner {
        anchors.centerIn: parent
        visible: root.busy && root.kind === "filled"
        size: 14
        color: Theme.card
    }
    TapHandler {
        enabled: root.enabled
        onTapped: root.clicked()
    }
}

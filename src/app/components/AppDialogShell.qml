import QtQuick
import QtQuick.Controls
import Tolvane

// The frame of the small modal questions: a title, the body and a row of buttons at the end.
// Closes on a press outside it; `dismissed` then tells the caller there is no answer.
Popup {
    id: shell
    property string title: ""
    property real dialogWidth: 420
    /// The body's controls.
    default property alias content: body.data
    /// The buttons, left to right (a cancel button first).
    property alias actions: actionRow.data
    property bool showTitle: true
    property bool answered: false
    signal dismissed()

    parent: Overlay.overlay
    modal: true
    dim: true
    // The page behind is dimmed clearly, so that the question stands apart from what it covers.
    Overlay.modal: Rectangle { color: Theme.scrim }
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(dialogWidth, (parent ? parent.width : dialogWidth + 80) - 80)
    padding: 20
    onAboutToShow: answered = false
    onClosed: if (!answered) dismissed()

    /// Closes with an answer (no `dismissed`).
    function finish() {
        answered = true
        close()
    }

    background: Rectangle {
        color: Theme.page
        radius: 14
    }
    contentItem: Column {
        spacing: 0
        Text {
            textFormat: Text.PlainText
            visible: shell.showTitle && shell.title.length > 0
            width: parent.width
            text: shell.title
            font.pixelSize: 13
            font.weight: Font.DemiBold
            lineHeight: 1.4
            color: Theme.text
            wrapMode: Text.Wrap
        }
        Column {
            id: body
            width: parent.width
        }
        Item { width: 1; height: 20 }
        Row {
            id: actionRow
            objectName: "dialogActions"
            anchors.right: parent.right
            spacing: 8
        }
    }
}

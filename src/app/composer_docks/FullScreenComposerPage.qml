import QtQuick
import QtQuick.Controls
import Tolvane

// The full-screen composer: the unsent text in a page that covers the window. Every way out
// (the chevron, Escape) hands the edited text back; there is no discard.
Popup {
    id: page
    objectName: "fullScreenComposer"
    property string initialText: ""
    property string hintText: "输入消息..."
    property bool left: false
    signal finished(string text)

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    focus: true
    padding: 0
    // The page is never popped by the system directly: every attempt leaves with the text.
    closePolicy: Popup.NoAutoClose
    background: Rectangle { color: Theme.card }

    function leave() {
        if (left) return
        left = true
        finished(editor.text)
        close()
    }
    onOpened: { left = false; editor.text = initialText; editor.cursorPosition = editor.length; editor.forceActiveFocus() }

    contentItem: Item {
        Keys.onEscapePressed: page.leave()
        Rectangle {
            id: topBar
            width: parent.width
            height: 52
            color: Theme.card
            Text {
                objectName: "fullScreenChevron"
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "⌄"
                font.pixelSize: 28
                color: Theme.secondaryText
                MouseArea { anchors.fill: parent; anchors.margins: -8; cursorShape: Qt.PointingHandCursor; onClicked: page.leave() }
            }
        }
        Flickable {
            id: flick
            x: 16
            y: topBar.height + 8
            width: parent.width - 32
            height: parent.height - topBar.height - 8 - 16
            contentHeight: editor.implicitHeight
            clip: true
            TextArea.flickable: TextArea {
                id: editor
                objectName: "fullScreenEditor"
                wrapMode: TextEdit.Wrap
                background: null
                placeholderText: page.hintText
                placeholderTextColor: Theme.mutedText
                font.pixelSize: 15
                font.family: Theme.bodyFont
                color: Theme.text
                selectByMouse: true
                Keys.onEscapePressed: page.leave()
            }
        }
    }
}

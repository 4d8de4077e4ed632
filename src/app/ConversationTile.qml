import QtQuick
import QtQuick.Controls
import Tolvane

// One conversation of the history list: its title (a pin mark when pinned), the selection tint,
// and a menu to pin, rename or delete it.
ItemDelegate {
    id: tile
    objectName: "conversationTile"
    required property string conversationId
    required property string title
    required property bool pinned
    required property bool selected
    signal opened()
    focusPolicy: Qt.NoFocus
    height: 44
    highlighted: selected
    background: Rectangle {
        radius: Theme.radius
        color: tile.selected ? Theme.tileSelected : (tile.hovered ? Theme.tileHovered : Theme.transparent)
    }
    contentItem: Text {
        objectName: "conversationTileTitle"
        text: (tile.pinned ? "▴ " : "") + (tile.title.trim() === "" ? "新对话" : tile.title)
        elide: Text.ElideRight
        maximumLineCount: 1
        verticalAlignment: Text.AlignVCenter
        color: Theme.text
        font.pixelSize: Theme.bodySize
        font.weight: tile.selected ? Font.Medium : Font.Normal
    }
    onClicked: {
        ConversationList.openConversation(conversationId)
        opened()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
    Menu {
        id: menu
        MenuItem { text: tile.pinned ? "取消置顶" : "置顶"; onTriggered: ConversationList.togglePin(tile.conversationId) }
        MenuItem { text: "重命名"; onTriggered: renameDialog.open() }
        MenuItem { text: "删除"; onTriggered: ConversationList.remove(tile.conversationId) }
    }
    Dialog {
        id: renameDialog
        title: "重命名"
        modal: true
        standardButtons: Dialog.Ok | Dialog.Cancel
        parent: Overlay.overlay
        anchors.centerIn: parent
        TextField { id: renameField; text: tile.title; width: 240 }
        onAccepted: ConversationList.rename(tile.conversationId, renameField.text)
    }
}

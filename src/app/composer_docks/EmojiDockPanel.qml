import QtQuick
import QtQuick.Controls
import Tolvane

// The emoji panel: a row of mode buttons (emoji, and the sticker favourites where the host
// allows stickers), then the recent and all emoji, or the favourites with their add tile.
Item {
    id: panel
    objectName: "emoji-panel"
    property var docks            // ComposerDocksModel
    property var stickers: null   // a list model of {id, url}
    property bool stickersAvailable: false
    signal emojiChosen(string emoji)
    signal addStickerRequested()
    signal stickerChosen(string id)
    signal stickerMoveRequested(string id)
    signal stickerDeleteRequested(string id)

    readonly property int tab: docks ? docks.emojiTab : 0
    // The colour emoji font, where the system has it.
    readonly property string emojiFont: "Noto Color Emoji"

    Row {
        x: 16
        y: 8
        spacing: 6
        Repeater {
            model: panel.docks && panel.docks.stickersEnabled ? ["☺", "♡"] : ["☺"]
            Rectangle {
                required property string modelData
                required property int index
                objectName: "emojiMode_" + index
                width: 44; height: 44; radius: 8
                color: panel.tab === index ? Theme.card : Theme.transparent
                Text {
                    anchors.centerIn: parent
                    text: modelData
                    font.pixelSize: 22
                    color: panel.tab === index ? Theme.text : Theme.mutedText
                }
                TapHandler { onTapped: if (panel.docks) panel.docks.setEmojiTab(index) }
            }
        }
    }
    Rectangle { y: 60; width: parent.width; height: 1; color: Theme.border }

    Flickable {
        objectName: "emojiRegular"
        visible: panel.tab === 0
        y: 61
        width: parent.width
        height: parent.height - 61
        clip: true
        contentHeight: emojiColumn.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: emojiColumn
            y: 12
            width: parent.width
            Text { x: 16; text: "最近使用"; font.pixelSize: 12; font.weight: Font.Medium; font.family: Theme.bodyFont; color: Theme.mutedText }
            Item { width: 1; height: 8 }
            Flow {
                objectName: "recentEmojiRow"
                x: 16
                width: parent.width - 32
                spacing: 12
                Repeater { model: panel.docks ? panel.docks.recentTopSeven : []; delegate: emojiCell }
            }
            Item { width: 1; height: 16 }
            Text { x: 16; text: "所有表情"; font.pixelSize: 12; font.weight: Font.Medium; font.family: Theme.bodyFont; color: Theme.mutedText }
            Item { width: 1; height: 8 }
            Flow {
                x: 16
                width: parent.width - 32
                spacing: 12
                Repeater { model: panel.docks ? panel.docks.defaultEmoji : []; delegate: emojiCell }
            }
        }
    }
    Component {
        id: emojiCell
        Item {
            required property string modelData
            width: 36; height: 36
            Text { anchors.centerIn: parent; text: modelData; font.pixelSize: 26; font.family: panel.emojiFont }
            TapHandler { onTapped: panel.emojiChosen(modelData) }
        }
    }

    // The sticker favourites: the add tile, then one tile per favourite.
    Flickable {
        objectName: "stickerFavorites"
        visible: panel.tab === 1
        y: 61
        width: parent.width
        height: parent.height - 61
        clip: true
        contentHeight: stickerFlow.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds
        Flow {
            id: stickerFlow
            x: 16
            y: 12
            width: parent.width - 32
            spacing: 12
            Rectangle {
                objectName: "stickerAddTile"
                width: 64; height: 64; radius: 10
                color: Theme.chip
                border.color: Theme.border
                Text { anchors.centerIn: parent; text: "+"; font.pixelSize: 26; color: Theme.secondaryText }
                TapHandler { onTapped: panel.addStickerRequested() }
            }
            Repeater {
                model: panel.stickers
                Rectangle {
                    required property var model
                    required property int index
                    objectName: "stickerTile_" + index
                    width: 64; height: 64; radius: 10
                    clip: true
                    color: Theme.chip
                    Image {
                        id: stickerImage
                        anchors.fill: parent
                        source: model.url
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                    }
                    Text {
                        visible: stickerImage.status === Image.Error
                        anchors.centerIn: parent
                        text: "⊘"
                        font.pixelSize: 22
                        color: Theme.mutedText
                    }
                    TapHandler { onTapped: panel.stickerChosen(model.id); onLongPressed: actions.openFor(panel.stickers.get(index)) }
                }
            }
        }
    }

    // The long-press sheet of a sticker: the image, "移至最前" and "删除".
    Popup {
        id: actions
        property var sticker: null
        function openFor(s) { sticker = s; open() }
        parent: Overlay.overlay
        modal: true
        width: parent ? Math.min(parent.width, 420) : 420
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        padding: 0
        background: Rectangle { color: Theme.card; radius: 16 }
        contentItem: Column {
            spacing: 0
            Item { width: parent.width; height: 20; Rectangle { anchors.centerIn: parent; width: 44; height: 4; radius: 2; color: Theme.border } }
            Item {
                width: parent.width; height: 176
                Rectangle {
                    anchors.centerIn: parent
                    width: 160; height: 160
                    color: sheetImage.status === Image.Error ? Theme.chip : Theme.transparent
                    Image { id: sheetImage; anchors.fill: parent; fillMode: Image.PreserveAspectFit; source: actions.sticker ? actions.sticker.url : "" }
                    Text { visible: sheetImage.status === Image.Error; anchors.centerIn: parent; text: "⊘"; font.pixelSize: 28; color: Theme.mutedText }
                }
            }
            ItemDelegate {
                objectName: "stickerMoveToFront"
                width: parent.width
                text: "⤒  移至最前"
                font.family: Theme.bodyFont
                onClicked: { const id = actions.sticker.id; actions.close(); panel.stickerMoveRequested(id) }
            }
            ItemDelegate {
                objectName: "stickerDelete"
                width: parent.width
                contentItem: Text { text: "🗑  删除"; color: Theme.error; font.family: Theme.bodyFont; font.pixelSize: 14; verticalAlignment: Text.AlignVCenter }
                onClicked: { const id = actions.sticker.id; actions.close(); panel.stickerDeleteRequested(id) }
            }
        }
    }
}

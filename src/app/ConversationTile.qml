import QtQuick
import QtQuick.Controls
import Tolvane

// One conversation of the history list: what it is doing (running, pinned, recorded on another
// device that is on- or offline) and its title. Wide windows offer pin, rename and delete in a
// menu behind a button that shows on hover; narrow ones in a sheet on long press.
Item {
    id: tile
    objectName: "conversationTile"
    required property string conversationId
    required property string title
    required property bool pinned
    required property bool selected
    required property bool running
    required property string deviceState
    signal opened()

    readonly property bool wide: (Window.window ? Window.window.width : 1000) >= Theme.narrowThreshold
    readonly property color accent: selected ? Theme.strongGreen : Theme.secondaryText
    readonly property string shownTitle: title.trim() === "" ? "新对话" : title
    property bool hovered: false

    height: 44
    activeFocusOnTab: false

    Rectangle {
        id: box
        objectName: "conversationTileBox"
        anchors.fill: parent
        anchors.topMargin: 2
        anchors.bottomMargin: 2
        radius: 10
        color: tile.selected ? Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g, Theme.primaryContainer.b, 0.3)
                             : tile.hovered ? Theme.highestContainer : Theme.transparent

        HoverHandler {
            enabled: tile.wide
            onHoveredChanged: tile.hovered = hovered
        }
        TapHandler {
            onTapped: tile.open()
            onLongPressed: if (!tile.wide) tile.make(sheetComponent).open()
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            enabled: tile.wide
            onTapped: tile.make(menuComponent).popup()
        }

        Row {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 8
            Item {
                id: leading
                objectName: "conversationTileLeading"
                width: 15
                height: 15
                anchors.verticalCenter: parent.verticalCenter
                readonly property string kind: tile.running ? "running" : tile.pinned ? "pinned" : tile.deviceState
                // Most rows show no mark: only the one a row shows is made.
                Loader {
                    active: leading.kind === "running" || leading.kind === "pinned" || leading.kind === "remoteOnline"
                            || leading.kind === "remoteOffline"
                    sourceComponent: leading.kind === "running" ? spinnerMark : iconMark
                }
                Component {
                    id: spinnerMark
                    SpinnerGlyph { objectName: "conversationTileMark"; size: 15; tint: tile.accent }
                }
                Component {
                    id: iconMark
                    IconGlyph {
                        objectName: "conversationTileMark"
                        name: leading.kind === "pinned" ? "pin" : leading.kind === "remoteOnline" ? "cloudDone" : "cloudOff"
                        size: 15
                        tint: leading.kind === "pinned" ? tile.accent : leading.kind === "remoteOnline" ? Theme.strongGreen : Theme.mutedText
                    }
                }
            }
            Text {
                objectName: "conversationTileTitle"
                // Titles arrive with synced rows and from the model: text, never markup.
                textFormat: Text.PlainText
                width: parent.width - 15 - 8 - (moreButton.visible ? moreButton.width + 8 : 0)
                height: parent.height
                verticalAlignment: Text.AlignVCenter
                text: tile.shownTitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 13
                color: Theme.text
                font.weight: tile.selected ? Font.DemiBold : Font.Normal
            }
            RoundButton {
                id: moreButton
                objectName: "conversationTileMore"
                visible: tile.wide
                width: 40
                height: 40
                flat: true
                padding: 0
                anchors.verticalCenter: parent.verticalCenter
                opacity: tile.hovered || tile.selected ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 100 } }
                // The dots are made while the button shows (hovered or selected), not for every
                // row of the list.
                contentItem: Item {
                    Loader {
                        anchors.centerIn: parent
                        active: moreButton.opacity > 0
                        sourceComponent: IconGlyph { name: "dots"; size: 18; tint: Theme.secondaryText }
                    }
                }
                onClicked: tile.make(menuComponent).popup(moreButton, 0, moreButton.height)
            }
        }
    }

    // The menu, the sheet and the dialogs are made when they open and go once they close: the
    // list shows many rows, and these are most of a row's objects.
    function make(component) {
        const popup = component.createObject(tile)
        popup.closed.connect(popup.destroy)
        return popup
    }
    function open() {
        ConversationList.openConversation(conversationId)
        opened()
    }
    function act(action) {
        if (action === "togglePin") ConversationList.togglePin(conversationId)
        else if (action === "rename") make(renameComponent).show("确定", "对话标题", "重命名对话", tile.title)
        else if (action === "delete")
            make(deleteComponent).show("删除", "确定删除 \"" + tile.title + "\" 吗？此操作不可撤销。", { destructive: true })
    }

    Component {
        id: menuComponent
        AppMenu {
            id: menu
            objectName: "conversationTileMenu"
            // The chosen entry's action runs once the menu has gone, so that a dialog it opens does
            // not compete with the closing menu for the pointer and the focus.
            property string chosen: ""
            onClosed: {
                const action = chosen
                chosen = ""
                if (action !== "") tile.act(action)
            }
            padding: 4
            background: Rectangle { implicitWidth: 160; color: Theme.page; radius: 16; border.width: 1; border.color: Theme.border }
            ContextMenuItem {
                objectName: "tileMenuPin"
                text: tile.pinned ? "取消置顶" : "置顶"
                glyph: tile.pinned ? "pinOutline" : "pin"
                onTriggered: menu.chosen = "togglePin"
            }
            ContextMenuItem { objectName: "tileMenuRename"; text: "重命名"; glyph: "pencil"; onTriggered: menu.chosen = "rename" }
            MenuSeparator {
                topPadding: 7
                bottomPadding: 8
                contentItem: Rectangle { implicitHeight: 1; color: Theme.border }
            }
            ContextMenuItem {
                objectName: "tileMenuDelete"
                text: "删除"
                glyph: "bin"
                glyphTint: Theme.error
                textColor: Theme.error
                onTriggered: menu.chosen = "delete"
            }
        }
    }

    Component {
        id: sheetComponent
        Drawer {
            id: sheet
            objectName: "conversationTileSheet"
            edge: Qt.BottomEdge
            parent: Overlay.overlay
            width: parent ? parent.width : 360
            background: Rectangle { color: Theme.page; radius: 20 }
            Column {
                width: parent.width
                bottomPadding: 8
                Repeater {
                    model: [
                        { action: "togglePin", text: tile.pinned ? "取消置顶" : "置顶", icon: tile.pinned ? "pinOutline" : "pin", color: Theme.secondaryText },
                        { action: "rename", text: "重命名", icon: "pencil", color: Theme.secondaryText },
                        { action: "delete", text: "删除", icon: "bin", color: Theme.error }
                    ]
                    delegate: ItemDelegate {
                        required property var modelData
                        width: parent.width
                        contentItem: Row {
                            spacing: 16
                            IconGlyph { name: modelData.icon; size: 20; tint: modelData.color; anchors.verticalCenter: parent.verticalCenter }
                            Text { text: modelData.text; color: modelData.color; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                        }
                        onClicked: { sheet.close(); tile.act(modelData.action) }
                    }
                }
            }
        }
    }

    Component {
        id: renameComponent
        AppTextInputDialog {
            objectName: "renameConversationDialog"
            cancelLabel: "取消"
            onFinished: text => {
                if (text === null || text === undefined) return
                const title = text.trim()
                if (title.length === 0 || title === tile.title) return
                ConversationList.rename(tile.conversationId, title)
            }
        }
    }
    Component {
        id: deleteComponent
        AppConfirmDialog {
            objectName: "deleteConversationDialog"
            title: "删除对话"
            showTitle: true
            cancelLabel: "取消"
            onFinished: result => { if (result && result.confirmed) ConversationList.remove(tile.conversationId) }
        }
    }
}

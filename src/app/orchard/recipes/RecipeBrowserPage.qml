import QtQuick
import QtQuick.Controls
import Tolvane

// The recipes of one kind for one tree: the community's that fit it, or the user's own (drafts
// first). A card opens the recipe; "创建" opens the editor; an own draft goes by swiping it to
// the left or through its context menu, after a confirmation.
PageFrame {
    id: page
    objectName: "recipeBrowserPage"
    property string kind: ""
    property string treeId: ""
    title: browser.pageTitle

    RecipeBrowserModel { id: browser; context: OrchardContext; kind: page.kind; treeId: page.treeId }

    Row {
        id: scopes
        objectName: "scopeButtons"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 10
        spacing: 0
        Repeater {
            model: [{ scope: "community", label: "👥 社区" }, { scope: "mine", label: "👤 我的" }]
            Button {
                objectName: "scope_" + modelData.scope
                checkable: true
                checked: browser.scope === modelData.scope
                text: modelData.label
                width: 110
                contentItem: Text { text: parent.text; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 13; color: parent.checked ? OrchardTheme.white : Theme.text }
                background: Rectangle { radius: 8; color: parent.checked ? OrchardTheme.green : OrchardTheme.chipFill; border.width: 1; border.color: OrchardTheme.line }
                onClicked: browser.scope = modelData.scope
            }
        }
    }
    AppToolButton {
        objectName: "refreshButton"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: scopes.verticalCenter
        visible: browser.state === "ready"
        text: "⟳"
        font.pixelSize: 18
        ToolTip.visible: hovered
        ToolTip.text: "刷新"
        onClicked: browser.refresh()
    }

    Item {
        id: content
        anchors.top: scopes.bottom
        anchors.topMargin: 10
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        BusyIndicator { anchors.centerIn: parent; running: browser.state === "loading"; visible: running }
        Text {
            objectName: "browserError"
            anchors.centerIn: parent
            visible: browser.state === "error"
            text: "加载失败: " + browser.errorText
            color: OrchardTheme.red
        }
        Column {
            objectName: "browserEmpty"
            anchors.centerIn: parent
            visible: browser.state === "empty"
            spacing: 8
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: browser.scope === "mine" ? "📝" : "🧱"; font.pixelSize: 40 }
            Text { objectName: "emptyTitle"; anchors.horizontalCenter: parent.horizontalCenter; text: browser.emptyTitle; font.pixelSize: 15; color: Theme.text }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "你可以创建第一份，或 AI 帮你起草"; font.pixelSize: 12; color: OrchardTheme.grey }
        }

        ListView {
            id: list
            objectName: "recipeList"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            visible: browser.state === "ready"
            clip: true
            spacing: 10
            model: browser.items
            footer: Item { width: 1; height: 80 }
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                id: slot
                required property var model
                required property int index
                objectName: "my-recipe-" + slot.model.id
                width: list.width
                height: card.height
                readonly property bool deletable: slot.model.deletable
                // What shows behind a draft while it is swiped away.
                Rectangle {
                    objectName: "dismissBackground"
                    anchors.fill: parent
                    visible: card.x < 0
                    radius: OrchardTheme.cardRadius
                    color: Qt.rgba(OrchardTheme.red.r, OrchardTheme.red.g, OrchardTheme.red.b, 0.12)
                    Text { anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "🗑 删除草稿"; color: OrchardTheme.red; font.pixelSize: 13 }
                }
                OrchardRecipeCard {
                    id: card
                    width: slot.width
                    item: slot.model
                    onTapped: Shell.router.push("/orchard/recipe/" + encodeURIComponent(slot.model.id) + "?treeId=" + encodeURIComponent(page.treeId) + "&kind=" + page.kind)
                    onContextRequested: (mx, my) => { if (slot.deletable) { menu.popup(card, mx, my) } }
                    Behavior on x { enabled: !swipe.active; NumberAnimation { duration: 150 } }
                    DragHandler {
                        id: swipe
                        enabled: slot.deletable
                        yAxis.enabled: false
                        xAxis.minimum: -slot.width
                        xAxis.maximum: 0
                        onActiveChanged: {
                            if (active) return
                            if (card.x < -slot.width * 0.35) page.askDelete(browser.items.get(slot.index), card)
                            else card.x = 0
                        }
                    }
                }
                AppMenu {
                    id: menu
                    ContextMenuItem { objectName: "deleteDraftMenu"; text: "删除草稿"; textColor: OrchardTheme.red; onTriggered: page.askDelete(browser.items.get(slot.index), card) }
                }
            }
        }
    }

    Button {
        objectName: "createRecipeButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        text: "＋ 创建"
        contentItem: Text { text: parent.text; color: OrchardTheme.white; font.pixelSize: 14; horizontalAlignment: Text.AlignHCenter }
        background: Rectangle { implicitWidth: 96; implicitHeight: 40; radius: 20; color: OrchardTheme.green }
        onClicked: Shell.router.push("/orchard/recipe_editor?kind=" + page.kind + "&treeId=" + encodeURIComponent(page.treeId))
    }

    property var pendingCard: null
    property var pendingItem: null
    function askDelete(item, card) {
        pendingItem = item
        pendingCard = card
        confirm.show("删除", "确定删除 \"" + item.title + "\" 吗？此操作不可撤销。", { destructive: true })
    }
    AppConfirmDialog {
        id: confirm
        showTitle: true
        title: "删除草稿"
        cancelLabel: "取消"
        onFinished: result => {
            if (result && result.confirmed) browser.deleteDraft(page.pendingItem.id, page.pendingItem.title)
            else if (page.pendingCard) page.pendingCard.x = 0   // the card comes back
            page.pendingCard = null
        }
    }
}

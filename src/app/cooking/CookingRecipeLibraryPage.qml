import QtQuick
import QtQuick.Controls
import Tolvane

// The cooking features' page: the recipe collection as a grid of cards ("recipes"), or the
// kitchen appliances or condiments from the inventory. The landing tab comes from the route.
PageFrame {
    id: page
    objectName: "cookingLibraryPage"
    property string tab: "recipes"
    readonly property var titles: ({ recipes: "菜谱库", appliances: "厨房电器", condiments: "调料库存" })
    readonly property string category: tab === "appliances" ? "appliance" : tab === "condiments" ? "condiment" : ""
    title: titles[tab] || "菜谱库"

    // Opened (or rebuilt for another tab): the inventory of the tab is read anew.
    onCategoryChanged: if (category !== "") Cooking.loadInventory(category)
    Component.onCompleted: if (category !== "") Cooking.loadInventory(category)

    Loader {
        anchors.fill: parent
        sourceComponent: page.tab === "recipes" ? recipesTab : inventoryTab
    }

    Component {
        id: recipesTab
        Item {
            BusyIndicator { anchors.centerIn: parent; running: visible; visible: Cooking.recipesLoading }
            Text {
                anchors.centerIn: parent
                visible: Cooking.recipesError !== ""
                text: "加载失败: " + Cooking.recipesError
                color: Theme.error
            }
            Column {
                objectName: "recipesEmpty"
                anchors.centerIn: parent
                spacing: Theme.gap
                visible: !Cooking.recipesLoading && Cooking.recipesError === "" && Cooking.recipeCards.count === 0
                MaterialIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "restaurant"; size: 64; color: Theme.mutedText }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有收集菜谱哦"; font.pixelSize: Theme.titleSize; color: Theme.text }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "快去和烹饪专家聊天，让它帮你录入菜谱吧！"; color: Theme.secondaryText }
            }
            GridView {
                id: grid
                objectName: "recipeGrid"
                anchors.fill: parent
                // Each cell carries the gap at its right and bottom, so the right margin is in the cells.
                anchors.leftMargin: Theme.padding
                anchors.topMargin: Theme.padding
                clip: true
                visible: Cooking.recipeCards.count > 0
                model: Cooking.recipeCards
                // Tiles at most 300 wide, 16 apart, width to height 0.85.
                readonly property real available: width - Theme.padding
                readonly property int columns: Math.max(1, Math.ceil((available + Theme.padding) / (300 + Theme.padding)))
                readonly property real tileWidth: (available - (columns - 1) * Theme.padding) / columns
                cellWidth: tileWidth + Theme.padding
                cellHeight: tileWidth / 0.85 + Theme.padding
                delegate: Item {
                    required property var model
                    width: grid.cellWidth
                    height: grid.cellHeight
                    RecipeCard {
                        width: grid.tileWidth
                        height: grid.tileWidth / 0.85
                        recipe: model
                        onOpened: Shell.router.push("/cooking/recipes/" + encodeURIComponent(model.id))
                    }
                }
            }
        }
    }

    Component {
        id: inventoryTab
        Item {
            readonly property var state: Cooking.inventory[page.category] || ({ loading: true })
            readonly property var rows: state.rows || []
            BusyIndicator { anchors.centerIn: parent; running: visible; visible: !!parent.state.loading }
            Text {
                anchors.centerIn: parent
                visible: !!parent.state.error
                text: "加载失败: " + (parent.state.error || "")
                color: Theme.error
            }
            Column {
                objectName: "inventoryEmpty"
                anchors.centerIn: parent
                spacing: Theme.gap
                visible: !parent.state.loading && !parent.state.error && parent.rows.length === 0
                MaterialIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "inventory_2"; size: 64; color: Theme.mutedText }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.tab === "appliances" ? "还没有厨房电器" : "还没有调料库存"
                    font.pixelSize: Theme.titleSize
                    color: Theme.text
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.tab === "appliances" ? "去对话里告诉烹饪专家你拥有哪些设备吧" : "去对话里让烹饪专家帮你录入调料吧"
                    color: Theme.secondaryText
                }
            }
            ListView {
                objectName: "inventoryList"
                anchors.fill: parent
                anchors.margins: Theme.padding
                spacing: Theme.gap
                clip: true
                visible: parent.rows.length > 0
                model: parent.rows
                delegate: Rectangle {
                    required property var modelData
                    width: ListView.view.width
                    height: 60
                    radius: Theme.radius
                    color: Theme.card
                    MaterialIcon {
                        id: rowIcon
                        anchors.left: parent.left
                        anchors.leftMargin: Theme.padding
                        anchors.verticalCenter: parent.verticalCenter
                        name: page.tab === "appliances" ? "kitchen" : "liquor"
                        color: Theme.noteGreen
                    }
                    Column {
                        anchors.left: rowIcon.right
                        anchors.leftMargin: Theme.padding
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text { text: modelData.name; font.pixelSize: Theme.bodySize; color: Theme.text }
                        Text { objectName: "stockText"; text: modelData.stock; font.pixelSize: Theme.smallSize; color: Theme.secondaryText }
                    }
                    MaterialIcon {
                        objectName: "lowStockMark"
                        anchors.right: parent.right
                        anchors.rightMargin: Theme.padding
                        anchors.verticalCenter: parent.verticalCenter
                        visible: modelData.lowStock
                        name: "error"
                        color: Theme.error
                    }
                }
            }
        }
    }
}

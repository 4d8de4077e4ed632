import QtQuick
import QtQuick.Controls
import Tolvane

// The plant library: the user's trees as a grid of cards that the search field and the sort
// menu shape, with a count row; the folder button switches to the plant groups.
PageFrame {
    id: page
    objectName: "plantLibraryPage"
    title: "植物库"

    PlantLibraryModel { context: OrchardContext; id: library }

    Item {
        anchors.fill: parent
        visible: !library.groupsView

        Row {
            id: tools
            x: 16
            y: 12
            width: parent.width - 32
            spacing: 8
            TextField {
                id: search
                objectName: "plantSearchField"
                width: parent.width - sortButton.width - viewButton.width - 16
                placeholderText: "搜索植物…"
                leftPadding: 30
                text: library.query
                onTextEdited: library.query = text
                Text { x: 8; anchors.verticalCenter: parent.verticalCenter; text: "🔍"; font.pixelSize: 13; color: OrchardTheme.grey }
            }
            AppToolButton {
                id: sortButton
                objectName: "plantSortButton"
                text: "⇅"
                font.pixelSize: 18
                onClicked: sortMenu.popup()
                AppMenu {
                    id: sortMenu
                    objectName: "plantSortMenu"
                    // Each order with its own icon; the current one ticked and heavier.
                    ContextMenuItem {
                        objectName: "sortEntry0"
                        text: (library.sortMode === 0 ? "✓" : "🕒") + "  " + library.sortLabels[0]
                        selected: library.sortMode === 0
                        onTriggered: library.sortMode = 0
                    }
                    ContextMenuItem {
                        objectName: "sortEntry1"
                        text: (library.sortMode === 1 ? "✓" : "🌿") + "  " + library.sortLabels[1]
                        selected: library.sortMode === 1
                        onTriggered: library.sortMode = 1
                    }
                    ContextMenuItem {
                        objectName: "sortEntry2"
                        text: (library.sortMode === 2 ? "✓" : "📅") + "  " + library.sortLabels[2]
                        selected: library.sortMode === 2
                        onTriggered: library.sortMode = 2
                    }
                    ContextMenuItem {
                        objectName: "sortEntry3"
                        text: (library.sortMode === 3 ? "✓" : "📆") + "  " + library.sortLabels[3]
                        selected: library.sortMode === 3
                        onTriggered: library.sortMode = 3
                    }
                }
            }
            AppToolButton {
                id: viewButton
                objectName: "plantGroupsButton"
                text: "📁"
                font.pixelSize: 16
                ToolTip.visible: hovered
                ToolTip.text: "按组查看"
                onClicked: library.groupsView = true
            }
        }
        Row {
            id: countRow
            objectName: "plantCountRow"
            anchors.top: tools.bottom
            anchors.topMargin: 8
            x: 16
            spacing: 6
            height: library.state === "ready" ? implicitHeight : 4
            visible: library.state === "ready"
            Text {
                objectName: "plantCount"
                text: "共 " + library.totalCount + " 株植物"
                font.pixelSize: 13
                color: Theme.secondaryText
            }
            Text {
                objectName: "plantSortNote"
                visible: library.sortNote.length > 0
                text: library.sortNote
                font.pixelSize: 12
                color: OrchardTheme.lightGrey
            }
        }
        Item {
            id: body
            anchors.top: countRow.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom

            BusyIndicator { anchors.centerIn: parent; running: library.state === "loading"; visible: running }
            Text {
                anchors.fill: parent
                anchors.margins: 24
                visible: library.state === "error"
                text: "加载失败: " + library.errorText
                color: OrchardTheme.red
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            Column {
                objectName: "plantEmptyState"
                anchors.centerIn: parent
                visible: library.state === "ready" && library.emptyKind === "noTrees"
                spacing: 6
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "🌸"; font.pixelSize: 40 }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有植物"; font.pixelSize: 16; color: Theme.text }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "点击右下角 + 添加第一株植物"; font.pixelSize: 13; color: OrchardTheme.lightGrey }
            }
            Text {
                objectName: "plantNotFound"
                anchors.centerIn: parent
                visible: library.state === "ready" && library.emptyKind === "notFound"
                text: library.notFoundText
                color: Theme.secondaryText
            }
            GridView {
                id: grid
                objectName: "plantGrid"
                anchors.fill: parent
                anchors.leftMargin: 16 - OrchardTheme.cellGap / 2
                anchors.rightMargin: 16 - OrchardTheme.cellGap / 2
                anchors.topMargin: 8
                visible: library.state === "ready" && library.emptyKind === ""
                clip: true
                // Cells at most 160 wide: as many columns as that allows.
                readonly property int columns: Math.max(1, Math.ceil(width / (OrchardTheme.cellMaxWidth + OrchardTheme.cellGap)))
                cellWidth: width / columns
                cellHeight: (cellWidth - OrchardTheme.cellGap) / OrchardTheme.cellRatio + OrchardTheme.cellGap
                footer: Item { width: 1; height: 96 }
                model: library.trees
                delegate: Item {
                    required property var model
                    width: grid.cellWidth
                    height: grid.cellHeight
                    PlantCard {
                        anchors.fill: parent
                        anchors.margins: OrchardTheme.cellGap / 2
                        item: model
                        uploading: library.uploadingIds.indexOf(model.id) >= 0
                        onDropped: urls => library.dropFiles(model.id, urls)
                    }
                }
            }
        }
    }

    PlantGroupList {
        anchors.fill: parent
        visible: library.groupsView
        onShowAllPlants: library.groupsView = false
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// "🌱 栽培方案" on the tree page: the tree's recipe of each kind with a preview; in edit mode
// each kind can be chosen, replaced or removed; the bundle library and the task proposals
// open from here. With nothing selected the card stays folded until its header is tapped.
Rectangle {
    id: card
    objectName: "selectedRecipesCard"
    property string treeId: ""
    property bool editMode: false
    property bool expandedFlag: false
    /// The user asked for near-term tasks from the recipes (the tree page opens the proposals).
    signal taskProposalsRequested()
    readonly property bool expanded: !selection.empty || expandedFlag
    width: parent ? parent.width : 400
    height: column.implicitHeight + 32
    radius: OrchardTheme.cardRadius
    color: OrchardTheme.card
    border.width: 1
    border.color: OrchardTheme.line

    SelectedRecipesModel { id: selection; context: OrchardContext; treeId: card.treeId }

    component BrowseBundleButton: Button {
        objectName: "browseBundlesButton"
        flat: true
        text: "📚 浏览方案库"
        contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.deepGreen; font.pixelSize: 13 }
        onClicked: Shell.router.push("/orchard/bundles?treeId=" + encodeURIComponent(card.treeId))
    }

    Component { id: browseButton; BrowseBundleButton {} }

    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 0

        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; visible: selection.state === "loading"; running: visible }
        Text { textFormat: Text.PlainText; visible: selection.state === "error"; text: "加载失败: " + selection.errorText; color: OrchardTheme.red; width: parent.width; wrapMode: Text.Wrap }

        Item {
            objectName: "selectedRecipesHeader"
            visible: selection.state === "ready"
            width: parent.width
            height: 32
            Text { anchors.verticalCenter: parent.verticalCenter; text: "🌱 栽培方案"; font.pixelSize: 15; font.bold: true; color: Theme.text }
            Loader { anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; active: !selection.empty && card.editMode; sourceComponent: browseButton }
            Text { textFormat: Text.PlainText; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; visible: selection.empty; text: card.expanded ? "▲" : "▼"; color: OrchardTheme.grey }
            MouseArea { anchors.fill: parent; enabled: selection.empty; onClicked: card.expandedFlag = !card.expandedFlag }
        }

        Column {
            visible: selection.state === "ready" && card.expanded
            width: parent.width
            spacing: 0
            Item { width: 1; height: 4 }
            Rectangle {
                objectName: "bundleBadge"
                visible: selection.bundleBadge.length > 0
                width: badgeText.implicitWidth + 16
                height: 22
                radius: 11
                color: Qt.rgba(OrchardTheme.blue.r, OrchardTheme.blue.g, OrchardTheme.blue.b, 0.12)
                Text { textFormat: Text.PlainText; id: badgeText; objectName: "bundleBadgeText"; anchors.centerIn: parent; text: selection.bundleBadge; font.pixelSize: 11; color: OrchardTheme.blue }
            }
            Item { width: 1; height: 10; visible: selection.bundleBadge.length > 0 }
            Loader { active: selection.empty && card.editMode; visible: active; sourceComponent: browseButton }
            Repeater {
                model: selection.rows
                Column {
                    id: recipeRow
                    required property var model
                    required property int index
                    objectName: "recipeRow_" + recipeRow.model.kind
                    width: parent.width
                    Rectangle { visible: recipeRow.index > 0; width: parent.width; height: 1; color: OrchardTheme.line; y: 0 }
                    Item { width: 1; height: recipeRow.index > 0 ? 8 : 0 }
                    Item {
                        width: parent.width
                        height: 32
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Text { textFormat: Text.PlainText; text: recipeRow.model.emoji; font.pixelSize: 20 }
                            Text { textFormat: Text.PlainText; text: recipeRow.model.label; font.pixelSize: 13; font.bold: true; color: Theme.text; anchors.verticalCenter: parent.verticalCenter }
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            visible: card.editMode
                            Button {
                                objectName: "chooseRecipe_" + recipeRow.model.kind
                                visible: !recipeRow.model.selected
                                flat: true
                                text: "+ 选择配方"
                                contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.deepGreen; font.pixelSize: 13 }
                                onClicked: card.openBrowser(recipeRow.model.kind)
                            }
                            Button {
                                objectName: "replaceRecipe_" + recipeRow.model.kind
                                visible: recipeRow.model.selected
                                flat: true
                                text: "替换"
                                contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.grey; font.pixelSize: 13 }
                                onClicked: card.openBrowser(recipeRow.model.kind)
                            }
                            Button {
                                objectName: "unselectRecipe_" + recipeRow.model.kind
                                visible: recipeRow.model.selected
                                flat: true
                                text: "取消"
                                contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.red; font.pixelSize: 13 }
                                onClicked: card.askUnselect(recipeRow.model)
                            }
                        }
                    }
                    Rectangle {
                        objectName: "selectedRecipe_" + recipeRow.model.kind
                        visible: recipeRow.model.selected
                        x: 30
                        width: parent.width - 30
                        height: selectedColumn.implicitHeight + 8
                        radius: 6
                        color: pick.containsMouse ? OrchardTheme.strip : "transparent"
                        Column {
                            id: selectedColumn
                            y: 4
                            width: parent.width
                            Text { textFormat: Text.PlainText; objectName: "selectedTitle_" + recipeRow.model.kind; width: parent.width; text: recipeRow.model.title; color: OrchardTheme.deepGreen; font.pixelSize: 13; font.weight: Font.DemiBold; elide: Text.ElideRight }
                            Text {
                                textFormat: Text.PlainText
                                objectName: "selectedPreview_" + recipeRow.model.kind
                                width: parent.width
                                text: recipeRow.model.preview
                                font.pixelSize: 12
                                lineHeight: 1.4
                                color: OrchardTheme.grey
                                wrapMode: Text.Wrap
                                maximumLineCount: recipeRow.model.previewLines
                                elide: Text.ElideRight
                            }
                        }
                        MouseArea {
                            id: pick
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: Shell.router.push("/orchard/recipe/" + encodeURIComponent(recipeRow.model.recipeId) + "?treeId=" + encodeURIComponent(card.treeId) + "&kind=" + recipeRow.model.kind)
                        }
                    }
                    Text {
                        visible: !recipeRow.model.selected
                        x: 30
                        text: "尚未选择配方 — 选用社区方案或自己起草一份"
                        font.pixelSize: 12
                        color: OrchardTheme.lightGrey
                    }
                    Item { width: 1; height: 9 }
                }
            }
            Item { width: 1; height: 16 }
            Button {
                objectName: "proposeTasksButton"
                width: parent.width
                text: "⚡ 根据配方生成近期任务"
                contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.white; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 14 }
                background: Rectangle { implicitHeight: 40; radius: 10; color: OrchardTheme.green }
                onClicked: card.taskProposalsRequested()
            }
        }
    }

    function openBrowser(kind) {
        Shell.router.push("/orchard/recipes/" + kind + "?treeId=" + encodeURIComponent(card.treeId))
    }
    property var pendingKind: ""
    function askUnselect(row) {
        pendingKind = row.kind
        unselectDialog.show("取消选用", "确定从这棵树移除" + row.label + "配方吗？配方本身不会被删除。", { destructive: true })
    }
    AppConfirmDialog {
        id: unselectDialog
        showTitle: true
        title: "取消选用"
        cancelLabel: "算了"
        onFinished: result => { if (result && result.confirmed) selection.unselect(card.pendingKind) }
    }
}

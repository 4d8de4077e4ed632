import QtQuick
import QtQuick.Controls
import Tolvane

// The bundles the user authored, drafts and published alike: a tile opens the bundle in the
// editor, "新建方案" starts a new one, and drafts can be deleted (published bundles cannot).
PageFrame {
    id: page
    objectName: "myBundlesPage"
    title: "我的方案"

    MyProtocolBundlesModel { context: OrchardContext; id: mine }

    function askDelete(bundle) {
        deleteDialog.pending = bundle.id
        deleteDialog.show("删除", "确定删除 \"" + bundle.title + "\" 吗？此操作不可撤销。", { destructive: true })
    }

    Item {
        y: -Theme.topBarHeight
        width: parent.width
        height: Theme.topBarHeight
        AppToolButton {
            objectName: "refreshMyBundles"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: "⟳"
            font.pixelSize: 18
            ToolTip.visible: hovered
            ToolTip.text: "刷新"
            onClicked: mine.reload()
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: mine.state === "loading"; visible: running }
    TextEdit {
        anchors.centerIn: parent
        visible: mine.state === "error"
        readOnly: true
        selectByMouse: true
        text: "加载失败: " + mine.errorText
        color: OrchardTheme.red
    }
    Column {
        objectName: "myBundlesEmpty"
        anchors.centerIn: parent
        spacing: 8
        visible: mine.state === "ready" && mine.bundles.count === 0
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📦"; font.pixelSize: 48 }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有自己的方案"; font.pixelSize: 15; color: Theme.text }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            text: "点右下角 \"+ 新建方案\" 开始组合配方，\n也可以从植物详情页的方案库用 AI 起草"
            font.pixelSize: 12
            color: OrchardTheme.grey
        }
    }

    ListView {
        id: list
        objectName: "myBundleList"
        anchors.fill: parent
        anchors.margins: 16
        visible: mine.state === "ready" && mine.bundles.count > 0
        clip: true
        spacing: 10
        model: mine.bundles
        footer: Item { width: 1; height: 96 }
        ScrollBar.vertical: ScrollBar {}
        delegate: Rectangle {
            id: tile
            required property var model
            required property int index
            objectName: "myBundleTile"
            width: list.width
            height: tileRow.implicitHeight + 28
            radius: 12
            color: tileMouse.containsMouse ? OrchardTheme.strip : OrchardTheme.card
            border.width: 1
            border.color: OrchardTheme.line
            MouseArea {
                id: tileMouse
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                cursorShape: Qt.PointingHandCursor
                onClicked: mouse => {
                    if (mouse.button === Qt.RightButton) {
                        if (!tile.model.isPublished) tileMenu.popup()
                    } else {
                        Shell.router.push("/orchard/bundle_editor?bundleId=" + encodeURIComponent(tile.model.id))
                    }
                }
            }
            AppMenu {
                id: tileMenu
                ContextMenuItem { text: "删除草稿"; onTriggered: page.askDelete(mine.bundles.get(tile.index)) }
            }
            Row {
                id: tileRow
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 12
                Text { text: tile.model.coverEmoji; font.pixelSize: 26 }
                Column {
                    width: parent.width - 90
                    spacing: 4
                    Text {
                        objectName: "myBundleTitle"
                        width: parent.width
                        text: tile.model.title
                        font.pixelSize: 15
                        font.bold: true
                        elide: Text.ElideRight
                        color: Theme.text
                    }
                    Text {
                        visible: tile.model.description.length > 0
                        width: parent.width
                        text: tile.model.description
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        color: OrchardTheme.grey
                    }
                    Row {
                        spacing: 6
                        BundlePill {
                            objectName: "myBundleState"
                            text: tile.model.isPublished ? "已发布" : "草稿"
                            tint: tile.model.isPublished ? OrchardTheme.deepGreen : OrchardTheme.amber
                        }
                        Text { text: tile.model.recipeText; font.pixelSize: 12; color: OrchardTheme.grey }
                        Text { visible: tile.model.adoptionText.length > 0; text: tile.model.adoptionText; font.pixelSize: 12; color: OrchardTheme.grey }
                    }
                }
                AppToolButton {
                    objectName: "deleteBundleButton"
                    anchors.verticalCenter: parent.verticalCenter
                    enabled: !tile.model.isPublished
                    text: "🗑"
                    font.pixelSize: 16
                    opacity: enabled ? 1 : 0.35
                    ToolTip.visible: hovered
                    ToolTip.text: tile.model.isPublished ? "已发布的方案不能删除" : "删除草稿"
                    hoverEnabled: true
                    onClicked: page.askDelete(mine.bundles.get(tile.index))
                }
            }
        }
    }

    Button {
        id: newBundleButton
        objectName: "newBundleButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        text: "+ 新建方案"
        onClicked: Shell.router.push("/orchard/bundle_editor")
        contentItem: Text { text: newBundleButton.text; font.pixelSize: 14; font.weight: Font.DemiBold; color: OrchardTheme.white }
        background: Rectangle { implicitHeight: 48; radius: 24; color: OrchardTheme.green }
        leftPadding: 20
        rightPadding: 20
    }

    AppConfirmDialog {
        id: deleteDialog
        objectName: "deleteBundleDialog"
        property string pending: ""
        title: "删除草稿"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) mine.removeDraft(pending) }
    }
}

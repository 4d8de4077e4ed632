import QtQuick
import QtQuick.Controls
import Tolvane

// One care recipe in the context of a tree: its head, author line, the kind's body, the
// community's ratings and the actions that tie it to the tree (select, unselect, rate, and for
// the user's own draft edit and delete).
PageFrame {
    id: page
    objectName: "recipeDetailPage"
    property string kind: ""
    property string recipeId: ""
    property string treeId: ""
    title: detail.pageTitle

    RecipeDetailModel {
        id: detail
        context: OrchardContext
        kind: page.kind
        recipeId: page.recipeId
        treeId: page.treeId
        onCloseRequested: Shell.router.back()
        onOpenRequested: location => Shell.router.push(location)
    }

    BusyIndicator { anchors.centerIn: parent; running: detail.state === "loading"; visible: running }
    TextEdit {
        anchors.centerIn: parent
        visible: detail.state === "error"
        readOnly: true
        selectByMouse: true
        text: "加载失败: " + detail.errorText
        color: OrchardTheme.red
    }
    Text { objectName: "recipeMissing"; anchors.centerIn: parent; visible: detail.state === "missing"; text: "方案不存在"; color: Theme.secondaryText }

    function toneColor(tone) {
        if (tone === "amber") return OrchardTheme.amber
        if (tone === "blue") return OrchardTheme.blue
        if (tone === "green") return OrchardTheme.deepGreen
        return OrchardTheme.slate
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        visible: detail.state === "ready"
        contentHeight: body.implicitHeight + 16 + 96
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: body
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 16

            Row {
                objectName: "recipeHero"
                width: parent.width
                spacing: 14
                Text { textFormat: Text.PlainText; text: detail.hero.emoji || ""; font.pixelSize: 40 }
                Column {
                    width: parent.width - 70
                    spacing: 4
                    Text { textFormat: Text.PlainText; objectName: "recipeTitle"; width: parent.width; text: detail.hero.title || ""; font.pixelSize: 20; font.bold: true; wrapMode: Text.Wrap; color: Theme.text }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "recipeDescription"
                        visible: (detail.hero.description || "").length > 0
                        width: parent.width
                        text: detail.hero.description || ""
                        font.pixelSize: 13
                        lineHeight: 1.4
                        wrapMode: Text.Wrap
                        color: OrchardTheme.grey
                    }
                    Item { width: 1; height: 4 }
                    Flow {
                        width: parent.width
                        spacing: 6
                        Repeater {
                            model: detail.hero.chips || []
                            RecipeTag { objectName: "heroChip"; text: modelData.text; tone: page.toneColor(modelData.tone); radiusSize: height / 2 }
                        }
                    }
                }
            }

            Rectangle {
                objectName: "authorLine"
                width: parent.width
                height: 36
                radius: 10
                color: OrchardTheme.strip
                Text { textFormat: Text.PlainText; x: 12; anchors.verticalCenter: parent.verticalCenter; text: "👤 " + (detail.hero.author || ""); font.pixelSize: 13; color: Theme.text }
                Text { textFormat: Text.PlainText; anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: detail.hero.date || ""; font.pixelSize: 11; color: OrchardTheme.lightGrey }
            }

            OrchardCard {
                objectName: "recipeBody"
                title: detail.bodyTitle
                Repeater {
                    model: detail.bodyRows
                    Loader {
                        width: parent.width
                        property var rowData: modelData
                        sourceComponent: modelData.type === "kv" ? kvRow : modelData.type === "inline" ? inlineRow
                            : modelData.type === "divider" ? dividerRow : modelData.type === "phase" ? phaseRow
                            : modelData.type === "season" ? seasonRow : modelData.type === "heading" ? headingRow
                            : modelData.type === "line" ? lineRow : modelData.type === "step" ? stepRow : spaceRow
                    }
                }
            }

            Column {
                objectName: "ratingsBlock"
                width: parent.width
                spacing: 8
                Text { text: "评价"; font.pixelSize: 16; font.bold: true; color: Theme.text }
                BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; visible: detail.ratingsState === "loading"; running: visible; height: 32 }
                Text { textFormat: Text.PlainText; visible: detail.ratingsState === "error"; text: detail.ratingsError; font.pixelSize: 12; color: OrchardTheme.red; width: parent.width; wrapMode: Text.Wrap }
                Text {
                    objectName: "noRatings"
                    visible: detail.ratingsState === "ready" && detail.ratings.count === 0
                    text: "暂无评价，先用一段时间再打分吧 🌱"
                    font.pixelSize: 13
                    color: OrchardTheme.grey
                }
                Repeater {
                    model: detail.ratings
                    Column {
                        id: ratingRow
                        objectName: "ratingRow"
                        required property var model
                        width: parent.width
                        topPadding: 6
                        bottomPadding: 6
                        spacing: 4
                        Item {
                            width: parent.width
                            height: 18
                            Row {
                                spacing: 8
                                RatingStars { value: ratingRow.model.stars; size: 14 }
                                Text { text: "用户"; font.pixelSize: 12; color: OrchardTheme.grey }
                            }
                            Text { textFormat: Text.PlainText; anchors.right: parent.right; text: ratingRow.model.date; font.pixelSize: 11; color: OrchardTheme.lightGrey }
                        }
                        Text { textFormat: Text.PlainText; visible: ratingRow.model.review.length > 0; width: parent.width; text: ratingRow.model.review; font.pixelSize: 13; lineHeight: 1.4; wrapMode: Text.Wrap; color: Theme.text }
                    }
                }
                Text { objectName: "ratingsTruncated"; visible: detail.ratingsTruncated; text: "仅显示最新 10 条"; font.pixelSize: 11; color: OrchardTheme.lightGrey }
            }

            Column {
                objectName: "recipeActions"
                width: parent.width
                spacing: 8
                Row {
                    width: parent.width
                    spacing: 8
                    visible: detail.selected
                    Button {
                        objectName: "rateButton"
                        width: parent.width - 48
                        enabled: detail.canRate
                        text: "☆ " + detail.rateLabel
                        contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: parent.enabled ? OrchardTheme.amber : OrchardTheme.lightGrey; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; font.pixelSize: 14 }
                        background: Rectangle { radius: 10; color: "transparent"; border.width: 1; border.color: parent.enabled ? OrchardTheme.amber : OrchardTheme.lightGrey }
                        onClicked: ratingSheet.show(detail.kind, detail.recipeId, detail.treeId)
                    }
                    AppToolButton {
                        objectName: "unselectButton"
                        // An icon of the icon font: the emoji font has no bookmark with a cross.
                        contentItem: MaterialIcon { name: "bookmark_remove"; size: 22; color: OrchardTheme.grey }
                        ToolTip.visible: hovered
                        ToolTip.text: "取消选用"
                        onClicked: detail.unselect()
                    }
                }
                Button {
                    objectName: "selectButton"
                    visible: !detail.selected
                    enabled: !detail.busy
                    width: parent.width
                    text: "🌿 " + detail.selectLabel
                    contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.white; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; font.pixelSize: 14 }
                    background: Rectangle { radius: 10; color: parent.enabled ? OrchardTheme.green : OrchardTheme.lightGrey }
                    onClicked: detail.select()
                }
                Item { width: 1; height: 8; visible: detail.ownDraft }
                Button {
                    objectName: "editDraftButton"
                    visible: detail.ownDraft
                    width: parent.width
                    text: "✎ 修改草稿"
                    contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.deepGreen; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; font.pixelSize: 14 }
                    background: Rectangle { radius: 10; color: "transparent"; border.width: 1; border.color: OrchardTheme.green }
                    onClicked: detail.editDraft()
                }
                Button {
                    objectName: "deleteDraftButton"
                    visible: detail.ownDraft
                    enabled: !detail.busy
                    width: parent.width
                    text: "🗑 删除我的草稿"
                    contentItem: Text { textFormat: Text.PlainText; text: parent.text; color: OrchardTheme.red; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; font.pixelSize: 14 }
                    background: Rectangle { radius: 10; color: "transparent"; border.width: 1; border.color: OrchardTheme.red }
                    onClicked: deleteDialog.show("删除", "确定要删除这份私有草稿吗？\n\n此操作不可撤销。任何已选用过它的植物会自动取消选用，已收藏的用户记录会随之清除。", { destructive: true })
                }
            }
        }
    }

    Component {
        id: kvRow
        Item {
            readonly property var row: parent ? parent.rowData : ({})
            width: parent ? parent.width : 0
            height: kvValue.implicitHeight + (kvNotes.visible ? kvNotes.implicitHeight : 0) + 8
            Text { textFormat: Text.PlainText; y: 4; width: 88; text: row.label; font.pixelSize: 13; color: OrchardTheme.grey; elide: Text.ElideRight }
            Text { textFormat: Text.PlainText; id: kvValue; x: 88; y: 4; text: row.value; font.pixelSize: 13; color: Theme.text }
            Text { textFormat: Text.PlainText; id: kvNotes; x: 88; anchors.top: kvValue.bottom; visible: row.notes.length > 0; text: row.notes; font.pixelSize: 11; color: OrchardTheme.grey }
        }
    }
    Component {
        id: inlineRow
        Row {
            readonly property var row: parent ? parent.rowData : ({})
            spacing: 8
            topPadding: 3
            bottomPadding: 3
            Text { textFormat: Text.PlainText; text: row.label; font.pixelSize: 12; color: OrchardTheme.grey; anchors.verticalCenter: parent.verticalCenter }
            Text { textFormat: Text.PlainText; objectName: "inlineValue_" + row.label; text: row.value; font.pixelSize: 13; color: Theme.text }
        }
    }
    Component { id: dividerRow; Item { height: 9; Rectangle { y: 4; width: parent ? parent.parent.width : 0; height: 1; color: OrchardTheme.line } } }
    Component { id: spaceRow; Item { height: 8 } }
    Component { id: headingRow; Text { textFormat: Text.PlainText; readonly property var row: parent ? parent.rowData : ({}); text: row.text; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.text } }
    Component { id: lineRow; Text { textFormat: Text.PlainText; readonly property var row: parent ? parent.rowData : ({}); topPadding: 2; text: row.text; font.pixelSize: 13; color: Theme.text; wrapMode: Text.Wrap } }
    Component {
        id: stepRow
        Row {
            readonly property var row: parent ? parent.rowData : ({})
            Text { textFormat: Text.PlainText; width: 22; text: row.order; font.pixelSize: 13; color: Theme.text }
            Text { textFormat: Text.PlainText; text: row.text; font.pixelSize: 13; color: Theme.text; wrapMode: Text.Wrap }
        }
    }
    Component {
        id: phaseRow
        Column {
            readonly property var row: parent ? parent.rowData : ({})
            topPadding: 6
            bottomPadding: 6
            spacing: 4
            Text { textFormat: Text.PlainText; text: row.name; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.text }
            Flow {
                spacing: 8
                Repeater { model: row.chips; RecipeTag { text: modelData.text; tone: page.toneColor(modelData.tone); radiusSize: height / 2 } }
            }
            Text { textFormat: Text.PlainText; visible: row.notes.length > 0; text: row.notes; font.pixelSize: 12; color: OrchardTheme.grey }
        }
    }
    Component {
        id: seasonRow
        Column {
            readonly property var row: parent ? parent.rowData : ({})
            topPadding: 6
            bottomPadding: 6
            spacing: 2
            Item {
                width: parent ? parent.parent.width : 0
                height: 22
                Row {
                    spacing: 8
                    Text { textFormat: Text.PlainText; text: row.name; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.text }
                    Text { textFormat: Text.PlainText; visible: row.months.length > 0; text: row.months; font.pixelSize: 12; color: OrchardTheme.grey; anchors.verticalCenter: parent.verticalCenter }
                }
                RecipeTag { anchors.right: parent.right; visible: row.intensity.length > 0; text: row.intensity; tone: OrchardTheme.amber; radiusSize: height / 2 }
            }
            Text { textFormat: Text.PlainText; visible: row.goals.length > 0; text: row.goals; font.pixelSize: 12; color: OrchardTheme.grey }
            Text { textFormat: Text.PlainText; visible: row.techniques.length > 0; text: row.techniques; font.pixelSize: 12; color: OrchardTheme.grey }
        }
    }

    AppConfirmDialog {
        id: deleteDialog
        showTitle: true
        title: "删除草稿"
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) detail.deleteDraft() }
    }
    RatingSubmitSheet {
        id: ratingSheet
        onRated: detail.rated()
    }
}

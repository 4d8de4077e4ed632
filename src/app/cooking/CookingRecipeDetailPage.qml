import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// One recipe of the collection: picture and name, ingredients, steps, tips, the teaching video
// and the album. In edit mode every part has its editor (each save writes the recipe at once)
// and the recipe can be deleted.
PageFrame {
    id: page
    objectName: "cookingDetailPage"
    property string recipeId: ""
    property bool editMode: false
    // Read again whenever the recipe list changes (the condition keeps that dependency).
    readonly property var recipe: Cooking.recipesLoading !== undefined ? Cooking.recipe(recipeId) : ({})
    readonly property bool found: recipe && recipe.id !== undefined
    readonly property var photoSet: Cooking.photos[recipeId] || ({ avatar: [], album: [] })
    title: "菜谱详情"

    Component.onCompleted: Cooking.loadPhotos(recipeId)
    Connections {
        target: Cooking
        function onRecipeDeleted(id) { if (id === page.recipeId) Shell.router.back() }
    }

    // The bar's action: an edit icon, or "完成" in edit mode.
    AppToolButton {
        objectName: "editModeButton"
        parent: page
        anchors.right: parent.right
        anchors.rightMargin: Theme.gap
        y: (Theme.topBarHeight - height) / 2
        visible: page.found
        text: page.editMode ? "✓ 完成" : ""
        palette.buttonText: page.editMode ? Theme.cookingEasy : Theme.text
        contentItem: Row {
            spacing: Theme.unit
            MaterialIcon { name: page.editMode ? "check" : "edit"; color: page.editMode ? Theme.cookingEasy : Theme.secondaryText }
            Text { visible: page.editMode; text: "完成"; color: Theme.cookingEasy; anchors.verticalCenter: parent.verticalCenter }
        }
        ToolTip.visible: hovered && !page.editMode
        ToolTip.text: "编辑"
        onClicked: page.editMode = !page.editMode
    }

    BusyIndicator { anchors.centerIn: parent; running: visible; visible: Cooking.recipesLoading }
    Text {
        anchors.centerIn: parent
        visible: Cooking.recipesError !== ""
        text: "加载失败: " + Cooking.recipesError
        color: Theme.error
    }
    Text {
        objectName: "recipeMissing"
        anchors.centerIn: parent
        visible: !Cooking.recipesLoading && Cooking.recipesError === "" && !page.found
        text: "菜谱不存在或已被删除"
        color: Theme.secondaryText
    }

    component Card: Rectangle {
        id: cardRoot
        property string heading: ""
        property string editName: ""  // the edit button's object name
        property var editAction: null
        default property alias body: cardBody.data
        width: parent ? parent.width : 0
        height: cardColumn.implicitHeight + Theme.padding * 2
        radius: Theme.radius
        color: Theme.card
        Column {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: Theme.gap
            Item {
                visible: cardRoot.heading !== ""
                width: parent.width
                height: 28
                Text { text: cardRoot.heading; font.pixelSize: Theme.titleSize; font.bold: true; color: Theme.text; anchors.verticalCenter: parent.verticalCenter }
                AppToolButton {
                    objectName: cardRoot.editName
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: page.editMode && cardRoot.editAction !== null
                    contentItem: MaterialIcon { name: "edit"; size: 18 }
                    ToolTip.visible: hovered
                    ToolTip.text: "编辑"
                    onClicked: cardRoot.editAction()
                }
            }
            Column { id: cardBody; width: parent.width; spacing: Theme.unit }
        }
    }

    component ExpandableCard: Rectangle {
        id: expRoot
        property string heading: ""
        property string editName: ""
        property int count: 0
        property bool expanded: false
        property var editAction: null
        default property alias body: expBody.data
        width: parent ? parent.width : 0
        height: expColumn.implicitHeight + Theme.padding * 2
        radius: Theme.radius
        color: Theme.card
        Column {
            id: expColumn
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: Theme.gap
            Item {
                width: parent.width
                height: 28
                MouseArea { anchors.fill: parent; onClicked: expRoot.expanded = !expRoot.expanded }
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Theme.gap
                    Text { text: expRoot.heading; font.pixelSize: Theme.titleSize; font.bold: true; color: Theme.text }
                    Rectangle {
                        width: countText.implicitWidth + Theme.gap * 2
                        height: countText.implicitHeight + 2
                        radius: height / 2
                        color: Theme.cookingChip
                        anchors.verticalCenter: parent.verticalCenter
                        Text { id: countText; anchors.centerIn: parent; text: expRoot.count; font.pixelSize: Theme.cardLabelSize; color: Theme.secondaryText }
                    }
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    AppToolButton {
                        objectName: expRoot.editName
                        visible: page.editMode
                        contentItem: MaterialIcon { name: "edit"; size: 18 }
                        ToolTip.visible: hovered
                        ToolTip.text: "编辑"
                        onClicked: expRoot.editAction()
                    }
                    MaterialIcon { name: expRoot.expanded ? "expand_less" : "expand_more"; anchors.verticalCenter: parent.verticalCenter }
                }
            }
            Column { id: expBody; width: parent.width; spacing: Theme.unit; visible: expRoot.expanded }
        }
    }

    Flickable {
        anchors.fill: parent
        visible: page.found
        contentHeight: content.implicitHeight + Theme.padding * 2
        clip: true
        Column {
            id: content
            x: Theme.padding
            y: Theme.padding
            width: parent.width - Theme.padding * 2
            spacing: Theme.padding

            Card {
                Row {
                    spacing: Theme.padding
                    OwnerEditableAvatar {
                        ownerType: "recipe_avatar"
                        ownerId: page.recipeId
                        photos: page.photoSet.avatar
                        size: 86
                        cornerRadius: 12
                        editable: page.editMode
                        fallback: Component {
                            Rectangle {
                                radius: 12
                                color: Theme.cookingChip
                                Text { anchors.centerIn: parent; text: "菜谱图片"; color: Theme.mutedText; font.pixelSize: Theme.smallSize }
                            }
                        }
                    }
                    Column {
                        spacing: Theme.unit
                        anchors.verticalCenter: parent.verticalCenter
                        Text { objectName: "detailName"; text: page.found ? page.recipe.name : ""; font.pixelSize: Theme.headlineSize; font.bold: true; color: Theme.text }
                        AppToolButton {
                            objectName: "editNameButton"
                            visible: page.editMode
                            contentItem: Row {
                                spacing: Theme.unit
                                MaterialIcon { name: "edit"; size: 16 }
                                Text { text: "编辑菜名"; color: Theme.secondaryText; font.pixelSize: Theme.smallSize }
                            }
                            onClicked: editor.openSingle("name", "编辑菜名", "输入菜名", 1, page.recipe.name)
                        }
                    }
                }
            }

            Card {
                heading: "食材清单"
                editName: "editIngredients"
                editAction: function () { editor.openIngredients(page.recipe.mainLines, page.recipe.extraLines) }
                Text { text: "主料"; color: Theme.mutedText; font.pixelSize: Theme.smallSize }
                Repeater {
                    model: page.found ? page.recipe.main : []
                    Text { required property var modelData; text: "• " + modelData; color: Theme.text }
                }
                Text { objectName: "extraLabel"; visible: page.found && page.recipe.extra.length > 0; text: "配料"; color: Theme.mutedText; font.pixelSize: Theme.smallSize }
                Repeater {
                    model: page.found ? page.recipe.extra : []
                    Text { required property var modelData; text: "• " + modelData; color: Theme.text }
                }
            }

            ExpandableCard {
                heading: "烹饪步骤"
                editName: "editSteps"
                count: page.found ? page.recipe.steps.length : 0
                expanded: true
                editAction: function () { editor.openSingle("steps", "编辑烹饪步骤", "每行一个步骤", 16, page.recipe.steps.join("\n")) }
                Text { visible: page.found && page.recipe.steps.length === 0; text: "暂无步骤"; color: Theme.mutedText }
                Repeater {
                    model: page.found ? page.recipe.steps : []
                    Text {
                        required property var modelData
                        required property int index
                        width: parent ? parent.width : 0
                        wrapMode: Text.Wrap
                        text: (index + 1) + ". " + modelData
                        color: Theme.text
                    }
                }
            }

            ExpandableCard {
                objectName: "tipsCard"
                heading: "烹饪技巧"
                editName: "editTips"
                count: page.found && page.recipe.tips !== "" ? 1 : 0
                editAction: function () { editor.openSingle("tips", "编辑烹饪技巧", "输入烹饪技巧", 10, page.recipe.tipsText) }
                Text {
                    width: parent ? parent.width : 0
                    wrapMode: Text.Wrap
                    text: page.found && page.recipe.tips !== "" ? page.recipe.tips : "暂无技巧"
                    color: page.found && page.recipe.tips !== "" ? Theme.text : Theme.mutedText
                }
            }

            ExpandableCard {
                objectName: "videoCard"
                heading: "教学视频"
                editName: "editVideo"
                count: page.found && page.recipe.video !== "" ? 1 : 0
                editAction: function () { editor.openSingle("video", "编辑教学视频", "输入视频链接或描述", 4, page.recipe.video) }
                Text {
                    objectName: "videoText"
                    width: parent ? parent.width : 0
                    wrapMode: Text.Wrap
                    text: page.found && page.recipe.video !== "" ? page.recipe.video : "暂无视频链接"
                    color: page.found && page.recipe.video !== "" ? Theme.text : Theme.mutedText
                }
            }

            // The recipe's album is edited only in the edit mode, and takes no drops.
            OwnerPhotoAlbumSection {
                ownerType: "recipe"
                ownerId: page.recipeId
                editable: page.editMode
                allowViewerDelete: page.editMode
                allowLongPressDelete: page.editMode
                tileSize: 96
            }

            Rectangle {
                objectName: "dangerZone"
                visible: page.editMode
                width: parent.width
                height: dangerColumn.implicitHeight + Theme.padding * 2
                radius: Theme.radius
                color: Theme.card
                border.color: Theme.cookingHard
                Column {
                    id: dangerColumn
                    anchors.fill: parent
                    anchors.margins: Theme.padding
                    spacing: Theme.gap
                    Text { text: "危险操作"; color: Theme.cookingHard; font.bold: true }
                    Text { text: "删除后不可恢复，请谨慎操作。"; color: Theme.secondaryText }
                    Button {
                        objectName: "deleteRecipeButton"
                        contentItem: Row {
                            spacing: Theme.unit
                            MaterialIcon { name: "delete"; color: Theme.cookingHard; size: 18 }
                            Text { text: "删除菜谱"; color: Theme.cookingHard }
                        }
                        background: Rectangle { radius: Theme.radius; border.color: Theme.cookingHard; color: Theme.card }
                        onClicked: deleteDialog.open()
                    }
                }
            }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteRecipeDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "删除菜谱"
        Label { text: "确定要删除这道菜谱吗？此操作无法撤销。" }
        footer: DialogButtonBox {
            Button { text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "confirmDeleteButton"
                text: "删除"
                palette.buttonText: Theme.cookingHard
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: Cooking.deleteRecipe(page.recipeId)
    }

    // The editors: one field (name, steps, tips, video) or the two ingredient fields.
    Dialog {
        id: editor
        objectName: "recipeEditor"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        property string kind: ""
        property int lines: 1
        function openSingle(what, heading, hint, lineCount, text) {
            kind = what
            title = heading
            lines = lineCount
            singleField.placeholderText = hint
            singleField.text = text || ""
            open()
        }
        function openIngredients(mainText, extraText) {
            kind = "ingredients"
            title = "编辑食材"
            mainField.text = mainText || ""
            extraField.text = extraText || ""
            open()
        }
        contentItem: Column {
            spacing: Theme.gap
            ScrollView {
                visible: editor.kind !== "ingredients"
                width: 520
                height: Math.max(36, editor.lines * 20 + 16)
                TextArea { id: singleField; objectName: "editorField"; wrapMode: TextArea.Wrap }
            }
            Column {
                visible: editor.kind === "ingredients"
                width: 560
                spacing: Theme.unit
                Text { text: "主料（每行：食材名|用量）"; color: Theme.secondaryText }
                ScrollView {
                    width: parent.width
                    height: 6 * 20 + 16
                    TextArea { id: mainField; objectName: "mainIngredientsField"; placeholderText: "例如：鸡蛋|2个" }
                }
                Text { text: "配料（每行：食材名|用量）"; color: Theme.secondaryText }
                ScrollView {
                    width: parent.width
                    height: 6 * 20 + 16
                    TextArea { id: extraField; objectName: "extraIngredientsField"; placeholderText: "例如：盐|少许" }
                }
            }
        }
        footer: DialogButtonBox {
            Button { objectName: "editorCancel"; text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { objectName: "editorSave"; text: "保存"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: {
            const id = page.recipeId
            if (kind === "name") Cooking.saveName(id, singleField.text)
            else if (kind === "steps") Cooking.saveSteps(id, singleField.text)
            else if (kind === "tips") Cooking.saveTips(id, singleField.text)
            else if (kind === "video") Cooking.saveVideo(id, singleField.text)
            else if (kind === "ingredients") Cooking.saveIngredients(id, mainField.text, extraField.text)
        }
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// Composes a bundle of one's own or edits one: its name, cover and description and at most one
// recipe of each kind, picked with the recipe picker. Saving needs a name and a recipe; a saved
// bundle closes the page.
PageFrame {
    id: page
    objectName: "bundleEditorPage"
    property string bundleId: ""
    title: bundleId === "" ? "新建方案" : "编辑方案"

    ProtocolBundleEditorModel {
        id: editor
        context: OrchardContext
        bundleId: page.bundleId
        onSaved: Shell.router.pop()
    }

    Item {
        y: -Theme.topBarHeight
        width: parent.width
        height: Theme.topBarHeight
        Button {
            objectName: "saveBundleButton"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            flat: true
            enabled: editor.canSave
            text: editor.saving ? "保存中…" : "保存"
            onClicked: editor.save()
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: editor.state === "loading"; visible: running }
    Text {
        anchors.centerIn: parent
        visible: editor.state === "error" || editor.state === "missing"
        text: editor.state === "missing" ? "未找到方案" : "加载失败: " + editor.errorText
        color: editor.state === "missing" ? Theme.secondaryText : OrchardTheme.red
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        visible: editor.state === "ready"
        contentHeight: cards.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: cards
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 16

            OrchardCard {
                objectName: "bundleIdentity"
                Row {
                    width: parent.width
                    spacing: 12
                    Rectangle {
                        objectName: "coverEmojiButton"
                        width: 56
                        height: 56
                        radius: 12
                        color: OrchardTheme.chipFill
                        Text { anchors.centerIn: parent; text: editor.coverEmoji; font.pixelSize: 30 }
                        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: emojiSheet.open() }
                    }
                    Column {
                        width: parent.width - 68
                        spacing: 4
                        Text { text: "方案名称"; font.pixelSize: 12; color: OrchardTheme.grey }
                        TextField {
                            objectName: "bundleNameField"
                            width: parent.width
                            placeholderText: "例：蓝莓酸性土 · 春季版"
                            text: editor.title
                            onTextEdited: editor.title = text
                        }
                    }
                }
                Item { width: 1; height: 12 }
                Text { text: "简介（可选）"; font.pixelSize: 12; color: OrchardTheme.grey }
                TextArea {
                    objectName: "bundleDescriptionField"
                    width: parent.width
                    height: Math.max(implicitHeight, 56)
                    wrapMode: TextArea.Wrap
                    placeholderText: "一两句话描述这套方案的特点 / 适用场景"
                    text: editor.description
                    onTextChanged: if (text !== editor.description) editor.description = text
                    background: Rectangle { radius: 6; color: OrchardTheme.card; border.width: 1; border.color: OrchardTheme.line }
                }
            }

            OrchardCard {
                objectName: "bundleRecipes"
                title: "组合配方（至少 1 份）"
                Repeater {
                    model: editor.recipeSlots
                    Column {
                        id: slot
                        required property var model
                        required property int index
                        width: parent.width
                        Rectangle { visible: slot.index > 0; width: parent.width; height: 1; color: OrchardTheme.line }
                        Item {
                            objectName: "editorSlot_" + slot.model.kind
                            width: parent.width
                            height: 48
                            Text { id: slotEmoji; anchors.verticalCenter: parent.verticalCenter; text: slot.model.emoji; font.pixelSize: 20 }
                            Text {
                                objectName: "editorSlotTitle"
                                anchors.left: slotEmoji.right
                                anchors.leftMargin: 10
                                anchors.right: slotButtons.left
                                anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                elide: Text.ElideRight
                                font.pixelSize: 14
                                text: slot.model.state === "empty" ? slot.model.label + "：未选"
                                    : slot.model.state === "loading" ? "加载中…"
                                    : slot.model.state === "error" ? "(加载失败)"
                                    : slot.model.label + "：" + slot.model.title
                                font.weight: slot.model.state === "ready" ? Font.DemiBold : Font.Normal
                                color: slot.model.state === "error" ? OrchardTheme.red
                                     : slot.model.state === "ready" ? Theme.text : OrchardTheme.lightGrey
                            }
                            Row {
                                id: slotButtons
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 2
                                AppToolButton {
                                    objectName: "removeSlot_" + slot.model.kind
                                    visible: slot.model.state !== "empty"
                                    text: "✕"
                                    font.pixelSize: 12
                                    palette.buttonText: OrchardTheme.red
                                    ToolTip.visible: hovered
                                    ToolTip.text: "移除"
                                    onClicked: editor.clearRecipe(slot.model.kind)
                                }
                                Button {
                                    objectName: "pickSlot_" + slot.model.kind
                                    flat: true
                                    text: slot.model.state === "empty" ? "选择" : "替换"
                                    palette.buttonText: OrchardTheme.green
                                    onClicked: picker.show(slot.model.kind)
                                }
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "needRecipeNotice"
                visible: !editor.hasRecipe
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "⚠️ 至少需要选择一份配方才能保存"
                font.pixelSize: 13
                color: OrchardTheme.amber
            }
        }
    }

    RecipePickerSheet {
        id: picker
        onPicked: (kind, recipeId) => editor.setRecipe(kind, recipeId)
    }

    PlantSheet {
        id: emojiSheet
        objectName: "emojiSheet"
        Item {
            implicitHeight: emojiGrid.implicitHeight
            width: parent.width
            Flow {
                id: emojiGrid
                width: parent.width
                spacing: 12
                padding: 8
                Repeater {
                    model: editor.emojiChoices
                    Rectangle {
                        objectName: "emojiChoice"
                        readonly property bool current: modelData === editor.coverEmoji
                        width: 48
                        height: 48
                        radius: 10
                        color: current ? OrchardTheme.greenSelected : OrchardTheme.chipFill
                        border.width: current ? 2 : 0
                        border.color: OrchardTheme.green
                        Text { anchors.centerIn: parent; text: modelData; font.pixelSize: 24 }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: {
                                editor.coverEmoji = modelData
                                emojiSheet.close()
                            }
                        }
                    }
                }
            }
        }
    }
}

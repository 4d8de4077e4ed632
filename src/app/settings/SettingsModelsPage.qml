import QtQuick
import QtQuick.Controls
import Tolvane

// The models page: credits, the built-in and custom models with their switches, adding,
// editing and deleting custom models, the auxiliary model and the generation override.
SettingsScaffold {
    id: page
    objectName: "settingsModelsPage"
    title: "AI 模型"
    maxWidth: 720
    fallbackRoute: "/settings"
    actions: [
        AppHelpIcon {
            objectName: "modelsHelpButton"
            size: 18
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            message: models.helpText
        }
    ]

    SettingsModelsPageModel { id: models; context: SettingsContext }

    function openCustomEditor(modelId) {
        const dialog = editorComponent.createObject(page)
        models.prepareEditor(dialog.editor, modelId)
        dialog.resultAction = function(ok) {
            if (ok === true) models.reload()
            dialog.destroy()
        }
        dialog.open()
    }
    function confirmDelete(modelId, name) {
        const dialog = deleteComponent.createObject(page, { "modelId": modelId, "modelName": name })
        dialog.open()
    }

    Component {
        id: editorComponent
        CustomModelEditor {}
    }
    Component {
        id: deleteComponent
        Dialog {
            id: confirm
            objectName: "deleteModelDialog"
            property string modelId: ""
            property string modelName: ""
            modal: true
            parent: Overlay.overlay
            anchors.centerIn: parent
            title: "删除自定义模型"
            onClosed: destroy()
            contentItem: Text {
                text: "确认从自定义模型中删除“" + confirm.modelName + "”？"
                color: Theme.text
                wrapMode: Text.Wrap
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "deleteCancelButton"
                    text: "取消"
                    onClicked: confirm.close()
                    DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                }
                Button {
                    objectName: "deleteConfirmButton"
                    text: "删除"
                    palette.button: Theme.error
                    palette.buttonText: Theme.onAccent
                    onClicked: {
                        models.deleteCustomModel(confirm.modelId)
                        confirm.close()
                    }
                    DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                }
            }
        }
    }

    CreditsCard {}

    // ---- the models ----
    Item {
        objectName: "modelsLoading"
        visible: models.catalogueState === "loading"
        width: parent.width
        height: visible ? 32 + 32 + 32 : 0
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
    }
    Column {
        objectName: "modelsError"
        visible: models.catalogueState === "error"
        width: parent.width
        height: visible ? implicitHeight : 0
        topPadding: 24
        bottomPadding: 24
        spacing: 12
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: SettingsContext.glyph("error"); font.pixelSize: 28; color: Theme.error }
        TextEdit {
            width: parent.width
            readOnly: true
            selectByMouse: true
            horizontalAlignment: TextEdit.AlignHCenter
            wrapMode: TextEdit.Wrap
            text: "加载模型失败：\n" + models.catalogueError
            color: Theme.mutedText
            font.pixelSize: 12
        }
        FilledButton {
            objectName: "modelsRetryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: SettingsContext.glyph("refresh") + " 重试"
            onClicked: models.reload()
        }
    }
    Column {
        objectName: "modelList"
        visible: models.catalogueState === "loaded"
        width: parent.width
        height: visible ? implicitHeight : 0
        SettingsSectionLabel { text: "内置模型" }
        Repeater {
            model: models.builtinModels
            ModelTile {
                required property var model
                modelId: model.id
                name: model.name
                subtitle: model.subtitle
                custom: false
                enabledModel: model.enabled
                locked: model.locked
                onToggled: (value) => models.toggle(model.id, value)
            }
        }
        EmptyHint {
            visible: models.builtinModels.count === 0
            text: "暂无可用的内置模型，可联系管理员开启。"
        }
        SettingsSectionLabel { text: "自定义模型" }
        Repeater {
            model: models.customModels
            ModelTile {
                required property var model
                modelId: model.id
                name: model.name
                subtitle: model.subtitle
                custom: true
                enabledModel: model.enabled
                locked: model.locked
                onToggled: (value) => models.toggle(model.id, value)
                onEditRequested: page.openCustomEditor(model.id)
                onDeleteRequested: page.confirmDelete(model.id, model.name)
            }
        }
        EmptyHint {
            visible: models.customModels.count === 0
            text: "你还没有添加自定义模型，点击下方“添加自定义模型”即可配置。"
        }
        Item { width: 1; height: 8 }
        Button {
            objectName: "addCustomModelButton"
            x: 16
            width: parent.width - 32
            text: SettingsContext.glyph("add") + " 添加自定义模型"
            flat: true
            background: Rectangle { radius: 20; color: Theme.page; border.color: Theme.primary; border.width: 1; implicitHeight: 40 }
            onClicked: page.openCustomEditor("")
        }
        Item { width: 1; height: 16 }
    }

    Rectangle { width: parent.width; height: 1; color: Theme.border }
    SettingsSectionLabel { text: "高级" }

    // ---- the auxiliary model ----
    Column {
        objectName: "auxiliaryModelSelect"
        visible: models.auxiliaryOptions.length > 0
        width: parent.width
        height: visible ? implicitHeight : 0
        spacing: 4
        Item {
            width: parent.width
            height: 44
            Text { anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter; text: "辅助模型"; color: Theme.text; font.pixelSize: Theme.bodySize }
            ComboBox {
                id: auxiliary
                objectName: "auxiliaryCombo"
                anchors.right: parent.right
                width: 200
                height: 44
                textRole: "label"
                valueRole: "value"
                model: models.auxiliaryOptions
                function shownIndex() {
                    const options = models.auxiliaryOptions
                    for (let i = 0; i < options.length; ++i)
                        if (options[i].value === models.auxiliaryModelId) return i
                    return -1
                }
                currentIndex: shownIndex()
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    objectName: "auxiliaryOption_" + index
                    width: auxiliary.width
                    text: modelData.label
                    highlighted: auxiliary.highlightedIndex === index
                }
                onActivated: (index) => {
                    models.selectAuxiliaryModel(models.auxiliaryOptions[index].value)
                    // The shown value follows the stored choice again (a failed choice reverts).
                    currentIndex = Qt.binding(shownIndex)
                }
            }
        }
        Text { text: "请选择可用的小模型"; font.pixelSize: 12; color: Theme.mutedText }
        Item { width: 1; height: 12 }
    }

    GenerationParamsCard {}
    Item { width: 1; height: 40 }
}

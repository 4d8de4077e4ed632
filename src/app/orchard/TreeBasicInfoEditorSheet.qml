import QtQuick
import QtQuick.Controls
import Tolvane

// Edits one basic field of the tree the page shows: the field's editor, then Clear (when the
// stored tree has a value), Cancel and Save. `show(detail, field)` opens it.
PlantSheet {
    id: sheet
    objectName: "treeBasicInfoSheet"
    // TreeBasicField values
    readonly property int fCultivarName: 0
    readonly property int fPlantDate: 1
    readonly property int fPurchaseDate: 2
    readonly property int fNurseryAge: 3
    readonly property int fGrafting: 4
    readonly property int fMode: 5
    readonly property int fStage: 6
    readonly property int fDescription: 7
    readonly property int fLocation: 8
    readonly property int field: editor.field

    TreeBasicInfoSheetModel {
        id: editor
        context: OrchardContext
        onCloseRequested: sheet.close()
    }
    onClosed: editor.markClosed()

    function show(detail, field) {
        if (!editor.open(detail, field)) return
        textField.text = editor.text
        locationView.text = editor.text
        textArea.text = editor.text
        ageField.text = editor.ageText
        open()
    }

    Column {
        width: parent.width
        spacing: 14
        Row {
            width: parent.width
            Text {
                objectName: "sheetTitle"
                width: parent.width - closeButton.width
                anchors.verticalCenter: parent.verticalCenter
                text: editor.title
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: Theme.text
            }
            AppToolButton { id: closeButton; objectName: "sheetClose"; text: "✕"; onClicked: sheet.close() }
        }

        TextField {
            id: textField
            objectName: "basicTextField"
            visible: sheet.field === sheet.fCultivarName
            width: parent.width
            placeholderText: "如 富士 / 红颜 / 阳光玫瑰（种属名不要重复填此处）"
            onTextEdited: editor.text = text
        }
        TreeLocationEditorView {
            id: locationView
            visible: sheet.field === sheet.fLocation
            width: parent.width
            sheetModel: editor
        }
        TextArea {
            id: textArea
            objectName: "basicTextArea"
            visible: sheet.field === sheet.fGrafting || sheet.field === sheet.fDescription
            width: parent.width
            height: sheet.field === sheet.fDescription ? Math.max(140, implicitHeight) : Math.min(implicitHeight, 64)
            wrapMode: TextEdit.Wrap
            verticalAlignment: TextEdit.AlignTop
            placeholderText: sheet.field === sheet.fGrafting ? "实生 / 嫁接品系 / 未知"
                : "记下这棵植物的状态 / 历史 / 注意事项，例如：\n· 三棵实生苗里最弱的一棵，叶片偏窄\n· 容易日灼，夏天移到东向阳台避开下午直射\n· 2024 年遭遇过红蜘蛛，新叶要重点观察"
            background: Rectangle { border.width: 1; border.color: OrchardTheme.line; radius: 8 }
            onTextChanged: if (visible) editor.text = text
        }
        Rectangle {
            objectName: "dateBox"
            visible: sheet.field === sheet.fPlantDate || sheet.field === sheet.fPurchaseDate
            width: parent.width
            height: 44
            radius: 8
            border.width: 1
            border.color: OrchardTheme.line
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 12
                spacing: 10
                Text { text: "📅"; font.pixelSize: 16 }
                Text {
                    objectName: "dateText"
                    text: editor.dateText.length > 0 ? editor.dateText : "请选择日期"
                    color: editor.dateText.length > 0 ? Theme.text : OrchardTheme.lightGrey
                    font.pixelSize: 15
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    const parts = editor.dateText.split("-")
                    const initial = parts.length === 3 ? new Date(+parts[0], +parts[1] - 1, +parts[2]) : new Date()
                    datePicker.show(initial, new Date(2000, 0, 1), new Date(Date.now() + 24 * 3600 * 1000))
                }
            }
        }
        TextField {
            id: ageField
            objectName: "ageField"
            visible: sheet.field === sheet.fNurseryAge
            width: parent.width
            placeholderText: "例如 1 / 1.5 / 2"
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            onTextEdited: editor.setAgeText(text)
            Text { anchors.right: parent.right; anchors.rightMargin: 10; anchors.verticalCenter: parent.verticalCenter; text: "年"; color: OrchardTheme.grey }
        }
        Flow {
            visible: sheet.field === sheet.fMode
            width: parent.width
            spacing: 8
            Repeater {
                model: [{ value: "pot", label: "🪴 盆栽" }, { value: "ground", label: "🌍 地栽" }]
                OrchardChoiceChip {
                    objectName: "modeChip_" + modelData.value
                    text: modelData.label
                    selected: editor.mode === modelData.value
                    onClicked: editor.mode = modelData.value
                }
            }
        }
        Flow {
            visible: sheet.field === sheet.fStage
            width: parent.width
            spacing: 8
            OrchardChoiceChip {
                objectName: "stageChip_auto"
                text: "自动（按苗龄判断）"
                selected: editor.stage === ""
                onClicked: editor.stage = ""
            }
            Repeater {
                model: editor.stages
                OrchardChoiceChip {
                    objectName: "stageChip_" + modelData.value
                    text: modelData.label
                    selected: editor.stage === modelData.value
                    onClicked: editor.stage = modelData.value
                }
            }
        }

        Item {
            width: parent.width
            height: saveButton.implicitHeight
            DialogButton {
                objectName: "sheetClear"
                visible: editor.canClear
                enabled: !editor.saving
                destructive: true
                text: "清除"
                onClicked: editor.clear()
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                DialogButton { objectName: "sheetCancel"; text: "取消"; enabled: !editor.saving; onClicked: sheet.close() }
                DialogButton {
                    id: saveButton
                    objectName: "sheetSave"
                    text: editor.saving ? "保存中…" : "保存"
                    filled: true
                    enabled: !editor.saving
                    onClicked: editor.save()
                }
            }
        }
    }

    ZhDatePicker {
        id: datePicker
        onPicked: date => editor.setDateText(date.getFullYear() + "-" + String(date.getMonth() + 1).padStart(2, "0") + "-" + String(date.getDate()).padStart(2, "0"))
    }
}

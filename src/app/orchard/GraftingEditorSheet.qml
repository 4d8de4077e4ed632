import QtQuick
import QtQuick.Controls
import Tolvane

// How the tree was propagated: a kind chip, and for a grafted tree its rootstock and scion.
PlantSheet {
    id: sheet
    objectName: "graftingSheet"
    GraftingSheetModel {
        id: editor
        context: OrchardContext
        onCloseRequested: sheet.close()
    }
    onClosed: editor.markClosed()

    function show(detail) {
        if (!editor.open(detail)) return
        rootstockField.text = editor.rootstock
        scionField.text = editor.scion
        open()
    }

    Column {
        width: parent.width
        spacing: 12
        Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 36; height: 4; radius: 2; color: OrchardTheme.line }
        Text { text: "编辑 嫁接情况"; font.pixelSize: 17; font.weight: Font.DemiBold; color: Theme.text }
        Rectangle {
            objectName: "legacyBox"
            visible: editor.legacyText.length > 0
            width: parent.width
            height: legacy.implicitHeight + 16
            radius: 8
            color: OrchardTheme.chipFill
            Text { id: legacy; x: 8; y: 8; width: parent.width - 16; wrapMode: Text.Wrap; text: "原记录：" + editor.legacyText; color: OrchardTheme.grey; font.pixelSize: 12 }
        }
        Flow {
            width: parent.width
            spacing: 8
            Repeater {
                model: editor.kinds
                OrchardChoiceChip {
                    objectName: "kindChip" + modelData.value
                    text: modelData.emoji + " " + modelData.label
                    selected: editor.kind === modelData.value
                    onClicked: editor.kind = modelData.value
                }
            }
        }
        Column {
            objectName: "graftedDetails"
            width: parent.width
            spacing: 8
            visible: editor.kind === 1
            clip: true
            Text { text: "砧木（可选）"; font.pixelSize: 12; color: OrchardTheme.grey }
            TextField { id: rootstockField; objectName: "rootstockField"; width: parent.width; placeholderText: "如：八棱海棠 / 酸橙 / 毛叶枣"; onTextEdited: editor.rootstock = text }
            Text { text: "接穗品种（可选）"; font.pixelSize: 12; color: OrchardTheme.grey }
            TextField { id: scionField; objectName: "scionField"; width: parent.width; placeholderText: "如：富士 / 奥尼尔 / 阳光玫瑰"; onTextEdited: editor.scion = text }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: "砧木决定根系性状（耐寒/耐涝/矮化）；接穗决定果实品种。\n两栏都不填也可保存，仅记录\"这是嫁接苗\"。"
                font.pixelSize: 12
                color: OrchardTheme.grey
            }
        }
        Item {
            width: parent.width
            height: saveButton.implicitHeight
            DialogButton { objectName: "graftingClear"; text: "清除"; destructive: true; enabled: !editor.saving; onClicked: editor.clear() }
            Row {
                anchors.right: parent.right
                spacing: 8
                DialogButton { objectName: "graftingCancel"; text: "取消"; enabled: !editor.saving; onClicked: sheet.close() }
                DialogButton { id: saveButton; objectName: "graftingSave"; text: "保存"; filled: true; enabled: !editor.saving; onClicked: editor.save() }
            }
        }
    }
}

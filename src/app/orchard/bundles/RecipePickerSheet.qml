import QtQuick
import QtQuick.Controls
import Tolvane

// Chooses one recipe of a kind among the community's published ones and the user's drafts,
// newest first. `show(kind)` opens it; `picked` brings the chosen id; closing it otherwise
// leaves the caller's choice as it was.
PlantSheet {
    id: sheet
    objectName: "recipePickerSheet"
    heightFraction: 0.8
    property var picker: null
    signal picked(string kind, string recipeId)

    function show(kind) {
        // Every opening loads afresh.
        if (picker) picker.destroy()
        picker = pickerComponent.createObject(sheet, { kind: kind })
        open()
    }
    Component { id: pickerComponent; RecipePickerModel { context: OrchardContext } }

    Item {
        implicitHeight: 400
        width: parent.width
        height: parent.height
        Row {
            id: header
            x: 8
            width: parent.width - 16
            height: 40
            spacing: 8
            Text { anchors.verticalCenter: parent.verticalCenter; text: sheet.picker ? sheet.picker.kindEmoji : ""; font.pixelSize: 20 }
            Text {
                objectName: "pickerTitle"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 80
                text: "选择" + (sheet.picker ? sheet.picker.kindLabel : "") + "配方"
                font.pixelSize: 16
                font.bold: true
                color: Theme.text
            }
            AppToolButton { anchors.verticalCenter: parent.verticalCenter; text: "✕"; onClicked: sheet.close() }
        }
        Item {
            anchors.top: header.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            readonly property string state_: sheet.picker ? sheet.picker.state : "loading"
            BusyIndicator { anchors.centerIn: parent; running: parent.state_ === "loading"; visible: running }
            TextEdit {
                anchors.centerIn: parent
                width: parent.width - 48
                visible: parent.state_ === "error"
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignHCenter
                text: "加载失败: " + (sheet.picker ? sheet.picker.errorText : "")
                color: OrchardTheme.red
            }
            Column {
                objectName: "pickerEmpty"
                anchors.centerIn: parent
                spacing: 4
                visible: parent.state_ === "ready" && sheet.picker.items.count === 0
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📭"; font.pixelSize: 36 }
                Item { width: 1; height: 4 }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "还没有" + (sheet.picker ? sheet.picker.kindLabel : "") + "配方"
                    font.pixelSize: 14
                    color: OrchardTheme.grey
                }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "可以去配方编辑器创建，或者 AI 起草"; font.pixelSize: 12; color: OrchardTheme.lightGrey }
            }
            ListView {
                id: list
                objectName: "pickerList"
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                anchors.topMargin: 4
                visible: parent.state_ === "ready" && sheet.picker.items.count > 0
                clip: true
                spacing: 8
                model: sheet.picker ? sheet.picker.items : null
                ScrollBar.vertical: ScrollBar {}
                delegate: BundleRecipeRow {
                    id: recipeRow
                    required property var model
                    objectName: "pickerRow"
                    width: list.width
                    item: recipeRow.model
                    onTapped: {
                        const kind = sheet.picker.kind
                        const id = recipeRow.model.id
                        sheet.close()
                        sheet.picked(kind, id)
                    }
                }
            }
        }
    }
}

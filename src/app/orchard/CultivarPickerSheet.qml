import QtQuick
import QtQuick.Controls
import Tolvane

// Chooses the tree's cultivar from its species' dictionary (searchable), adds a missing one to
// the shared dictionary, keeps a private name on this tree only, or clears it. `show(species,
// currentName)` opens it; `picked(kind, cultivar, name)` tells the choice ("dictionary",
// "private", "clear"); dismissing it tells nothing.
PlantSheet {
    id: sheet
    objectName: "cultivarPickerSheet"
    heightFraction: 0.85
    property var species: ({})
    property string currentName: ""
    signal picked(string kind, var cultivar, string name)

    CultivarPickerModel {
        id: picker
        context: OrchardContext
        onAdded: cultivar => {
            addDialog.finish()
            sheet.choose("dictionary", cultivar, "")
        }
    }

    function show(speciesValue, name) {
        species = speciesValue
        currentName = name || ""
        picker.speciesId = speciesValue.id || ""
        search.text = ""
        picker.query = ""
        open()
    }
    function choose(kind, cultivar, name) {
        close()
        picked(kind, cultivar, name)
    }

    Column {
        id: column
        anchors.fill: parent
        spacing: 8
        Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 36; height: 4; radius: 2; color: OrchardTheme.line }
        Row {
            spacing: 8
            Text { text: sheet.species.emoji || "🌿"; font.pixelSize: 20 }
            Text { anchors.verticalCenter: parent.verticalCenter; text: sheet.species.name || ""; font.pixelSize: 18; font.weight: Font.DemiBold; color: Theme.text }
            Text { anchors.verticalCenter: parent.verticalCenter; text: "· 选择栽培品种"; font.pixelSize: 14; color: OrchardTheme.grey }
        }
        TextField {
            id: search
            objectName: "cultivarSearch"
            width: parent.width
            placeholderText: "搜索栽培品种…"
            leftPadding: 30
            onTextEdited: picker.query = text
            background: Rectangle { radius: 28; color: OrchardTheme.strip }
            Text { x: 10; anchors.verticalCenter: parent.verticalCenter; text: "🔍"; font.pixelSize: 12 }
        }
        Rectangle { width: parent.width; height: 1; color: OrchardTheme.line }
        Item {
            width: parent.width
            height: column.height - y
            BusyIndicator { anchors.centerIn: parent; running: picker.state === "loading"; visible: running }
            Text {
                anchors.centerIn: parent
                visible: picker.state === "error"
                text: "加载失败: " + picker.errorText
                color: OrchardTheme.red
            }
            ListView {
                id: list
                objectName: "cultivarList"
                anchors.fill: parent
                visible: picker.state === "ready"
                clip: true
                model: picker.items
                delegate: Rectangle {
                    id: tile
                    objectName: "cultivarTile"
                    required property var model
                    required property int index
                    property string title: model.displayNameZh
                    width: ListView.view.width
                    height: 52
                    color: tileMouse.containsMouse ? OrchardTheme.strip : OrchardTheme.white
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 16
                        spacing: 12
                        Text { text: tile.model.isUnspecified ? "❔" : "🍃"; font.pixelSize: 16; anchors.verticalCenter: parent.verticalCenter }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            Text { text: tile.model.displayNameZh; font.pixelSize: 14; font.weight: Font.Medium; color: tile.model.isUnspecified ? OrchardTheme.grey : Theme.text }
                            Text { visible: tile.model.subtitle.length > 0; text: tile.model.subtitle; font.pixelSize: 12; color: OrchardTheme.grey }
                        }
                    }
                    Text { visible: !tile.model.verified; anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "待审核"; font.pixelSize: 10; color: OrchardTheme.lightGrey }
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: OrchardTheme.line }
                    MouseArea { id: tileMouse; anchors.fill: parent; hoverEnabled: true; onClicked: sheet.choose("dictionary", picker.items.get(tile.index), "") }
                }
                footer: Column {
                    width: list.width
                    bottomPadding: 24
                    CultivarExtraEntry {
                        objectName: "privateEntry"
                        icon: "📝"
                        title: "仅给这棵树填写"
                        subtitle: "手动输入一个名字，只保存在这棵树上，不加入公共栽培品种库"
                        onClicked: privateDialog.show(sheet.currentName)
                    }
                    CultivarExtraEntry {
                        objectName: "addEntry"
                        icon: "➕"
                        title: "添加到公共栽培品种库"
                        titleColor: OrchardTheme.green
                        subtitle: "确实是一个真实的栽培品种但列表里没有？加一条，其他人也能用"
                        onClicked: addDialog.show()
                    }
                    CultivarExtraEntry {
                        objectName: "clearEntry"
                        visible: sheet.currentName.length > 0
                        icon: "✖"
                        title: "清除当前栽培品种「" + sheet.currentName + "」"
                        titleColor: OrchardTheme.red
                        onClicked: sheet.choose("clear", ({}), "")
                    }
                }
            }
        }
    }

    PrivateCultivarDialog {
        id: privateDialog
        accept: text => picker.acceptPrivateName(text)
        onSaved: name => sheet.choose("private", ({}), name)
    }
    AddCultivarDialog {
        id: addDialog
        speciesName: sheet.species.name || ""
        submitting: picker.submitting
        onSubmit: (zh, en, notes) => picker.addCultivar(zh, en, notes)
        onOpened: picker.markDialogOpen()
        onClosed: picker.markDialogClosed()
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// One model of the models page: a card, tinted green while the model is enabled, with its
// switch; custom models also get a "more" menu with edit and delete.
Item {
    id: tile
    objectName: "modelTile_" + tile.modelId
    property string modelId: ""
    property string name: ""
    property string subtitle: ""
    property bool custom: false
    property bool enabledModel: false
    property bool locked: false
    signal toggled(bool value)
    signal editRequested()
    signal deleteRequested()
    width: parent ? parent.width : implicitWidth
    height: box.height + 12

    Rectangle {
        id: box
        y: 6
        width: parent.width
        height: Math.max(56, textColumn.implicitHeight + 24)
        radius: 10
        color: tile.enabledModel ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08) : Theme.page
        border.width: 1
        border.color: tile.enabledModel ? Theme.primary : Theme.border
        MouseArea {
            anchors.fill: parent
            enabled: !tile.locked
            onClicked: tile.toggled(!tile.enabledModel)
        }
        Text {
            id: leadingIcon
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: SettingsContext.glyph(tile.custom ? "edit_note" : "lock")
            font.pixelSize: 18
            color: Theme.secondaryText
        }
        Column {
            id: textColumn
            anchors.left: leadingIcon.right
            anchors.leftMargin: 14
            anchors.right: trailing.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text { width: parent.width; text: tile.name; color: Theme.text; font.pixelSize: Theme.bodySize; elide: Text.ElideRight }
            Text {
                width: parent.width
                visible: text !== ""
                text: tile.subtitle
                color: Theme.mutedText
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
        Row {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            AppToolButton {
                objectName: "modelMore_" + tile.modelId
                visible: tile.custom
                text: SettingsContext.glyph("more")
                onClicked: moreMenu.open()
                AppMenu {
                    id: moreMenu
                    y: parent.height
                    MenuItem { objectName: "modelEdit_" + tile.modelId; text: "编辑"; onTriggered: tile.editRequested() }
                    MenuItem { objectName: "modelDelete_" + tile.modelId; text: "删除"; onTriggered: tile.deleteRequested() }
                }
            }
            Switch {
                objectName: "modelSwitch_" + tile.modelId
                checked: tile.enabledModel || tile.locked
                enabled: !tile.locked
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(function() { return tile.enabledModel || tile.locked })
                    tile.toggled(wanted)
                }
            }
        }
    }
}

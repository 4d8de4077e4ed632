import QtQuick
import QtQuick.Controls
import QtQml.Models
import Tolvane

// One installed plugin installation: name, version and scope (grey while the plugin is off),
// its description, the switch and the "more" menu (options, channel options, update, uninstall).
Item {
    id: tile
    objectName: "pluginTile_" + tile.pluginId + "_" + tile.scope
    property string pluginId: ""
    property string scope: ""
    property string title: ""
    property string description: ""
    property bool enabledPlugin: false
    /// Entries {label, value, destructive}.
    property var menu: []
    signal toggled(bool value)
    signal chosen(string value)
    width: parent ? parent.width : implicitWidth
    height: box.height + 8

    Rectangle {
        id: box
        y: 4
        width: parent.width
        height: Math.max(56, textColumn.implicitHeight + 24)
        radius: 10
        color: Theme.card
        border.width: 1
        border.color: Theme.border
        Column {
            id: textColumn
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: trailing.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "pluginTileTitle"
                textFormat: Text.PlainText
                width: parent.width
                text: tile.title
                font.pixelSize: Theme.bodySize
                font.weight: Font.Bold
                color: tile.enabledPlugin ? Theme.text : Theme.mutedText
                elide: Text.ElideRight
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                visible: tile.description.length > 0
                text: tile.description
                font.pixelSize: 12
                color: Theme.mutedText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Row {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            Switch {
                objectName: "pluginSwitch_" + tile.pluginId + "_" + tile.scope
                checked: tile.enabledPlugin
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(function() { return tile.enabledPlugin })
                    tile.toggled(wanted)
                }
            }
            AppToolButton {
                objectName: "pluginMore_" + tile.pluginId + "_" + tile.scope
                text: SettingsContext.glyph("more")
                onClicked: moreMenu.open()
                AppMenu {
                    id: moreMenu
                    y: parent.height
                    Instantiator {
                        model: tile.menu
                        delegate: ContextMenuItem {
                            required property var modelData
                            objectName: "pluginMenu_" + modelData.value
                            text: modelData.label
                            textColor: modelData.destructive ? Theme.error : Theme.text
                            onTriggered: tile.chosen(modelData.value)
                        }
                        onObjectAdded: (index, object) => moreMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => moreMenu.removeItem(object)
                    }
                }
            }
        }
    }
}

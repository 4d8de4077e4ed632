import QtQuick
import Tolvane

// The problems of the MCP servers that enabled plugins contribute, one line each.
Item {
    id: tile
    objectName: "mcpPluginErrorsTile"
    property var errors: []
    width: parent ? parent.width : implicitWidth
    height: visible ? box.height + 8 : 0

    Rectangle {
        id: box
        width: parent.width
        height: column.implicitHeight + 24
        radius: 12
        color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.06)
        Column {
            id: column
            x: 12
            y: 12
            width: parent.width - 24
            spacing: 6
            Row {
                spacing: 8
                Text { text: SettingsContext.glyph("error"); font.pixelSize: 18; color: Theme.error }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "插件 MCP 服务器问题"
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
            }
            Repeater {
                model: tile.errors
                Text {
                    textFormat: Text.PlainText
                    required property string modelData
                    objectName: "mcpPluginError"
                    width: column.width
                    bottomPadding: 2
                    wrapMode: Text.Wrap
                    text: "· " + modelData
                    font.pixelSize: 12
                    color: Theme.error
                }
            }
        }
    }
}

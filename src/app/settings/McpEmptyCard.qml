import QtQuick
import Tolvane

// Stands in for the server cards when no MCP server is configured.
Rectangle {
    objectName: "mcpEmptyCard"
    width: parent ? parent.width : implicitWidth
    height: visible ? column.implicitHeight + 48 : 0
    radius: 12
    color: Theme.surface
    border.width: 1
    border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.6)
    Column {
        id: column
        x: 24
        y: 24
        width: parent.width - 48
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: SettingsContext.glyph("hub")
            font.pixelSize: 28
            color: Theme.mutedText
        }
        Text {
            objectName: "mcpEmptyText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "还没有 MCP 服务器。点右上角「添加服务器」，或让 AI 帮你配。"
            font.pixelSize: Theme.bodySize
            color: Theme.text
        }
    }
}

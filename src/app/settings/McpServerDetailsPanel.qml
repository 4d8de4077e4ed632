import QtQuick
import QtQuick.Controls
import Tolvane

// What a connected MCP server offers: its tools, resources and prompts.
Column {
    id: panel
    objectName: "mcpDetails_" + serverName
    property var page: null
    property string serverName: ""
    property bool connected: false
    width: parent ? parent.width : implicitWidth

    McpServerDetailsModel {
        id: details
        page: panel.page
        serverName: panel.serverName
        connected: panel.connected
    }

    Text {
        objectName: "mcpDetailsHint"
        visible: !panel.connected
        leftPadding: 18
        text: "连接后可查看 tools / resources / prompts"
        font.pixelSize: 12
        color: Theme.secondaryText
    }
    Column {
        visible: panel.connected
        x: 18
        width: parent.width - 18
        topPadding: 4
        spacing: 8
        ProgressBar {
            visible: details.catalogState === "loading"
            indeterminate: true
            width: parent.width
            height: 2
        }
        Text {
            objectName: "mcpDetailsError"
            visible: details.catalogState === "error"
            width: parent.width
            wrapMode: Text.Wrap
            text: "加载失败：" + details.catalogError
            font.pixelSize: 12
            color: Theme.error
        }
        McpNamedListSection {
            visible: details.catalogState === "loaded"
            title: "Tools"
            icon: "⚒"
            list: details.tools
        }
        McpNamedListSection {
            visible: details.catalogState === "loaded"
            title: "Resources"
            icon: "▤"
            list: details.resources
        }
        McpNamedListSection {
            visible: details.catalogState === "loaded"
            title: "Prompts"
            icon: "✦"
            list: details.prompts
        }
    }
}

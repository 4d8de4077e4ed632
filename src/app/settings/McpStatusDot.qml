import QtQuick
import QtQuick.Controls
import Tolvane

// The 8 by 8 status dot of an MCP server; hovering it shows the status in words.
Rectangle {
    id: dot
    property string status: "pending"
    property string label: ""
    width: 8
    height: 8
    radius: 4
    color: Theme.mcpStatusColors[status] || Theme.mutedText
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: dot.label
}

import QtQuick
import Tolvane

// Stand-in until the sub-agent card lands: the agent call's description.
Item {
    id: root
    // The "Agent" tool call block as stored (tool_call_id, tool_name, arguments, is_running).
    property var block: ({})
    // The decoded result data of the call, or null.
    property var agentResult: null
    signal moveToBackground(string toolCallId)
    signal cancelTool(string toolCallId)
    implicitHeight: label.implicitHeight + 8
    Text {
        id: label
        y: 4
        width: root.width
        elide: Text.ElideRight
        text: "Agent" + (root.block && root.block.arguments && root.block.arguments.description
                         ? " · " + root.block.arguments.description : "") + (root.block && root.block.is_running ? " …" : "")
        color: Theme.secondaryText
        font.pixelSize: 13
    }
}

import QtQuick
import Tolvane

// Stand-in until the tool cards land: the tool's name and whether it is still running.
Item {
    id: root
    // The tool call block as stored: tool_call_id, tool_name, arguments, is_running.
    property var block: ({})
    // The message that carries the call's result (its stored form), or null while none has arrived.
    property var toolResult: null
    property bool verbose: false
    signal moveToBackground(string toolCallId)
    signal cancelTool(string toolCallId)

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    Text {
        id: label
        text: (root.block.tool_name || "") + (root.block.is_running ? " …" : "")
        color: Theme.secondaryText
    }
}

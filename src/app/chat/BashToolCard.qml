import QtQuick
import Tolvane

// A Bash call of the agent as a terminal card: its description as title, the command, the
// output segments of its result; stop and move-to-background while it runs.
TerminalCard {
    id: bash
    property var block: ({})
    property var result: null
    property bool hasCancel: false
    property bool hasBackground: false
    signal cancelTool(string toolCallId)
    signal moveToBackground(string toolCallId)

    readonly property var args: block.arguments || ({})
    title: typeof args.description === "string" ? args.description : ""
    showTitleBar: true
    command: typeof args.command === "string" ? args.command : ""
    segments: result && result.segments ? result.segments : []
    cwd: result && result.cwd ? result.cwd : ""
    running: !!block.is_running
    canStop: running && hasCancel
    canBackground: running && hasBackground
    resultRow: result
    onStopRequested: cancelTool(block.tool_call_id)
    onBackgroundRequested: moveToBackground(block.tool_call_id)
}

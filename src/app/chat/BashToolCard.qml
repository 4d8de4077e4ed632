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
    // A call whose permission ask is on show has not run yet: it is still in progress. A call
    // the user refused never ran: its status says so instead of "done".
    readonly property bool awaitingAnswer: !result && !!ChatSession.pendingAsk
                                           && ChatSession.pendingAsk.toolUseId === block.tool_call_id
    running: !!block.is_running || awaitingAnswer
    doneText: result && result.isRejected ? result.summary : "done"
    canStop: !!block.is_running && hasCancel
    canBackground: !!block.is_running && hasBackground
    resultRow: result
    onStopRequested: cancelTool(block.tool_call_id)
    onBackgroundRequested: moveToBackground(block.tool_call_id)
}

import QtQuick
import Tolvane

// A "!" command typed by the user, or a local command's output, as a terminal card; a note
// for the model ("<local-command-caveat>") draws nothing.
Item {
    id: root
    // The terminal message ("<bash-input>…", "<local-command-stdout>…"), its paired output and working directory.
    property string content: ""
    property var pairedOutput: null
    property string cwd: ""

    readonly property var parsed: ToolCards.terminalMessage(content, pairedOutput === "" ? null : pairedOutput)
    width: parent ? parent.width : implicitWidth
    implicitHeight: parsed.hidden ? 0 : card.implicitHeight
    visible: !parsed.hidden

    TerminalCard {
        id: card
        width: root.width
        showTitleBar: root.parsed.titleBar
        bangIcon: root.parsed.titleBar
        command: root.parsed.command
        cwd: root.parsed.titleBar ? root.cwd : ""
        segments: root.parsed.segments
        running: false
        initiallyExpanded: true
    }
}

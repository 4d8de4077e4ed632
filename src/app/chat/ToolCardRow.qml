import QtQuick
import Tolvane

// The transcript row of one tool call: resolves the call's header and result and picks the card
// that draws it (bash, MCP, write/edit, read, search, or the generic foldable card).
Item {
    id: root
    // The tool call block as stored: tool_call_id, tool_name, arguments, is_running.
    property var block: ({})
    // The message that carries the call's result (its stored form), or null while none has arrived.
    property var toolResult: null
    property bool verbose: false
    // The header is resolved without the verbose flag inside an iteration group's details.
    property bool headerVerbose: verbose
    // The conversation's ToolRegistryHandle, or null for the open conversation's registry.
    property var toolRegistry: null
    // Whether the host offers the two actions of a running Bash call.
    property bool canMoveToBackground: true
    property bool canCancel: true
    // MCP progress entries by tool-call id ({startedAt, progress, total, message, cancelRequested}).
    property var mcpProgress: ({})
    signal moveToBackground(string toolCallId)
    signal cancelTool(string toolCallId)
    signal cancelMcpCall(string toolCallId)

    readonly property var resolved: ToolCards.resolve(block || {}, toolResult, verbose, toolRegistry)
    readonly property var header: {
        if (headerVerbose === verbose) return resolved.header
        return ToolCards.resolve(block || {}, null, headerVerbose, toolRegistry).header
    }
    readonly property var result: resolved.result
    readonly property string toolName: block && block.tool_name ? block.tool_name : ""
    readonly property bool running: !!(block && block.is_running)
    // The progress line of a running call ("" when the tool gives none).
    readonly property string activity: running && resolved.activity ? resolved.activity : ""

    width: parent ? parent.width : implicitWidth
    implicitHeight: loader.item && loader.item.visible ? loader.item.implicitHeight : 0

    Loader {
        id: loader
        width: root.width
        sourceComponent: {
            if (!root.header) return (root.running || !root.result) ? null : resultOnly
            if (root.toolName === "Bash") return bashCard
            if (root.toolName.startsWith("mcp__")) return mcpCard
            if (root.toolName === "Write" || root.toolName === "Edit") return writeCard
            if (root.toolName === "Read") return readCard
            if (root.toolName === "Grep" || root.toolName === "Glob") return searchCard
            return genericCard
        }
    }
    Component { id: resultOnly; ToolCardResultRow { result: root.result } }
    Component {
        id: bashCard
        BashToolCard {
            block: root.block
            result: root.result
            initiallyExpanded: root.verbose
            hasCancel: root.canCancel
            hasBackground: root.canMoveToBackground
            onCancelTool: id => root.cancelTool(id)
            onMoveToBackground: id => root.moveToBackground(id)
        }
    }
    Component {
        id: mcpCard
        McpToolCard {
            block: root.block
            header: root.header
            result: root.result
            verbose: root.verbose
            progress: root.mcpProgress ? (root.mcpProgress[root.block.tool_call_id] || null) : null
            onCancelRequested: id => root.cancelMcpCall(id)
        }
    }
    Component {
        id: writeCard
        WriteEditToolCard { block: root.block; label: root.header.subtitle || ""; result: root.result; verbose: root.verbose }
    }
    Component {
        id: readCard
        ReadToolCard { block: root.block; label: root.header.subtitle || ""; result: root.result; progressLine: root.activity }
    }
    Component {
        id: searchCard
        SearchToolCard { block: root.block; header: root.header; result: root.result; verbose: root.verbose; progressLine: root.activity }
    }
    Component {
        id: genericCard
        GenericToolCard { block: root.block; header: root.header; result: root.result; verbose: root.verbose; progressLine: root.activity }
    }
}

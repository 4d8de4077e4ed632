import QtQuick
import Tolvane

// One transcript row: the view its kind calls for (decided by the row model), kept clear of the
// right edge unless it is a user bubble, with the turn-end bar under the last row of a turn.
Item {
    id: renderer
    objectName: "chatRow_" + key
    required property int index
    required property string key
    required property string kind
    required property bool inset
    required property var text
    required property var block
    required property var toolResult
    required property var agentResult
    required property string personaId
    required property bool frozen
    required property bool turnEnd
    required property var turnText
    required property var turnDurationMs
    required property var budgetTokens
    required property var budgetLimit
    required property var budgetNudges
    required property string groupSummary
    required property bool groupRunning
    required property var groupChildren
    required property bool expanded
    required property var bubble
    required property string bashOutput
    required property string bashCwd
    required property var contextUsage
    required property bool interrupted
    required property bool failed

    // What the chat area hands every row.
    property var area: null
    readonly property bool verbose: area ? area.displayMode === "verbose" : false

    width: ListView.view ? ListView.view.width : implicitWidth
    HoverHandler { id: rowHover }
    implicitHeight: body.height + (endBar.visible ? endBar.implicitHeight : 0)

    Loader {
        id: body
        width: renderer.width - (renderer.inset ? 64 : 0)
        height: item ? item.implicitHeight : 0
        sourceComponent: {
            switch (renderer.kind) {
            case "turnAvatar": return avatarRow
            case "waiting": return waitRow
            case "group": return groupRow
            case "thinking": return thinkingRow
            case "text": return textRow
            case "subagent": return subagentRow
            case "toolCall": return toolRow
            case "fileDelivery": return deliveryRow
            case "contextUsage": return usageRow
            case "localCommandMarkdown": return localCommandRow
            case "bashTerminal": return terminalRow
            case "userBubble": return bubbleRow
            case "compactBoundary": return compactRow
            case "memorySaved": return memoryRow
            case "awaySummary": return awayRow
            default: return emptyRow
            }
        }
    }
    TurnEndActions {
        id: endBar
        visible: renderer.turnEnd && renderer.turnText !== null && renderer.turnText !== undefined
        y: body.height
        width: body.width
        turnText: renderer.turnText || ""
        rowKey: renderer.key
        hovered: rowHover.hovered
        durationMs: renderer.turnDurationMs === undefined ? null : renderer.turnDurationMs
        budgetTokens: renderer.budgetTokens === undefined ? null : renderer.budgetTokens
        budgetLimit: renderer.budgetLimit === undefined ? null : renderer.budgetLimit
        budgetNudges: renderer.budgetNudges === undefined ? null : renderer.budgetNudges
    }

    Component { id: emptyRow; Item { implicitHeight: 0 } }
    Component {
        id: avatarRow
        TurnAvatarRow {
            personaId: renderer.personaId || (renderer.area ? renderer.area.personaId : "")
            personas: renderer.area ? renderer.area.personas : []
        }
    }
    Component { id: waitRow; WaitRow {} }
    Component {
        id: groupRow
        IterationGroupRow {
            summary: renderer.groupSummary
            children_: renderer.groupChildren || []
            running: renderer.groupRunning
            expanded: renderer.expanded
            onToggled: if (renderer.area) renderer.area.toggleGroup(renderer.key, !renderer.expanded)
            onMoveToBackground: id => { if (renderer.area) renderer.area.moveToBackground(id) }
            onCancelTool: id => { if (renderer.area) renderer.area.cancelTool(id) }
        }
    }
    Component { id: thinkingRow; ThinkingBlockRow { text: renderer.text || ""; live: !renderer.frozen; verbose: renderer.verbose } }
    Component {
        id: textRow
        TextBlockRow {
            text: renderer.text || ""
            interrupted: renderer.interrupted
            failed: renderer.failed
            retryable: renderer.area && renderer.area.canRetry ? renderer.area.canRetry(renderer.key) : false
            onRetry: if (renderer.area) renderer.area.retryAnswer(renderer.key)
        }
    }
    Component {
        id: subagentRow
        SubagentSummaryCard {
            block: renderer.block
            agentResult: renderer.agentResult === undefined ? null : renderer.agentResult
            onMoveToBackground: id => { if (renderer.area) renderer.area.moveToBackground(id) }
            onCancelTool: id => { if (renderer.area) renderer.area.cancelTool(id) }
        }
    }
    Component {
        id: toolRow
        ToolCardRow {
            block: renderer.block
            toolResult: renderer.toolResult === undefined ? null : renderer.toolResult
            verbose: renderer.verbose
            mcpProgress: McpProgress.entries
            onCancelMcpCall: id => McpProgress.cancel(id)
            onMoveToBackground: id => { if (renderer.area) renderer.area.moveToBackground(id) }
            onCancelTool: id => { if (renderer.area) renderer.area.cancelTool(id) }
        }
    }
    Component {
        id: deliveryRow
        FileDeliveryCard {
            content: renderer.text || ""
            photoRefs: renderer.bubble && renderer.bubble.photoRefs ? renderer.bubble.photoRefs : []
            fileRefs: renderer.bubble && renderer.bubble.fileRefs ? renderer.bubble.fileRefs : []
            onPhotoTapped: ref => { if (renderer.area) renderer.area.photoTapped(ref) }
        }
    }
    Component { id: usageRow; ContextUsageCard { usage: renderer.contextUsage || ({}) } }
    Component { id: localCommandRow; LocalCommandMarkdownCard { content: renderer.text || "" } }
    Component {
        id: terminalRow
        BashTerminalMessage { content: renderer.text || ""; pairedOutput: renderer.bashOutput; cwd: renderer.bashCwd }
    }
    Component {
        id: bubbleRow
        Column {
            MessageBubble {
                width: renderer.width
                bubble: renderer.bubble || ({})
                onPhotoTapped: ref => { if (renderer.area) renderer.area.photoTapped(ref) }
            }
            UserMessageActions {
                width: renderer.width
                content: renderer.text || ""
                rowKey: renderer.key
                rewindable: !!(renderer.bubble && renderer.bubble.rewindable)
                hovered: rowHover.hovered
            }
        }
    }
    Component { id: compactRow; CompactBoundaryDivider {} }
    Component { id: memoryRow; MemorySavedLine { text: renderer.text || "" } }
    Component { id: awayRow; AwaySummaryLine { text: renderer.text || "" } }
}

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
    required property string answerMark

    // What the chat area hands every row.
    property var area: null
    readonly property bool verbose: area ? area.displayMode === "verbose" : false

    width: ListView.view ? ListView.view.width : implicitWidth
    HoverHandler { id: rowHover }
    implicitHeight: body.height + (endBar.visible ? endBar.implicitHeight : 0)

    // Each kind's view is compiled when a row of that kind first shows, not with the chat area:
    // the transcript knows many card files and a conversation shows a few of them. The card is
    // made with its bindings in place, so its first height is already its real one.
    Loader {
        id: body
        width: renderer.width - (renderer.inset ? 64 : 0)
        height: item ? item.implicitHeight : 0
        onLoaded: renderer.connectCard(item)
    }
    onKindChanged: loadCard()
    Component.onCompleted: loadCard()
    TurnEndActions {
        id: endBar
        visible: renderer.turnEnd && renderer.turnText !== null && renderer.turnText !== undefined && hasContent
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

    // The card file of each kind and its properties, bound to the row's.
    function cardOf(kind) {
        const r = renderer
        const bind = f => Qt.binding(f)
        switch (kind) {
        case "turnAvatar": return ["TurnAvatarRow.qml", {
            personaId: bind(() => r.personaId || (r.area ? r.area.personaId : "")),
            personas: bind(() => r.area ? r.area.personas : [])
        }]
        case "waiting": return ["WaitRow.qml", {}]
        case "group": return ["IterationGroupRow.qml", {
            summary: bind(() => r.groupSummary),
            children_: bind(() => r.groupChildren || []),
            running: bind(() => r.groupRunning),
            expanded: bind(() => r.expanded)
        }]
        case "thinking": return ["ThinkingBlockRow.qml", {
            text: bind(() => r.text || ""),
            live: bind(() => !r.frozen),
            verbose: bind(() => r.verbose)
        }]
        case "text": return ["TextBlockRow.qml", {
            text: bind(() => r.text || ""),
            mark: bind(() => r.answerMark),
            retryable: bind(() => r.area && r.area.canRetry ? r.area.canRetry(r.key) : false)
        }]
        case "subagent": return ["SubagentSummaryCard.qml", {
            block: bind(() => r.block),
            agentResult: bind(() => r.agentResult === undefined ? null : r.agentResult)
        }]
        case "toolCall": return ["ToolCardRow.qml", {
            block: bind(() => r.block),
            toolResult: bind(() => r.toolResult === undefined ? null : r.toolResult),
            verbose: bind(() => r.verbose),
            mcpProgress: bind(() => McpProgress.entries)
        }]
        case "fileDelivery": return ["FileDeliveryCard.qml", {
            content: bind(() => r.text || ""),
            photoRefs: bind(() => r.bubble && r.bubble.photoRefs ? r.bubble.photoRefs : []),
            fileRefs: bind(() => r.bubble && r.bubble.fileRefs ? r.bubble.fileRefs : [])
        }]
        case "contextUsage": return ["ContextUsageCard.qml", { usage: bind(() => r.contextUsage || ({})) }]
        case "localCommandMarkdown": return ["LocalCommandMarkdownCard.qml", { content: bind(() => r.text || "") }]
        case "bashTerminal": return ["BashTerminalMessage.qml", {
            content: bind(() => r.text || ""),
            pairedOutput: bind(() => r.bashOutput),
            cwd: bind(() => r.bashCwd)
        }]
        case "userBubble": return ["UserBubbleRow.qml", {
            bubble: bind(() => r.bubble || ({})),
            content: bind(() => r.text || ""),
            rowKey: bind(() => r.key),
            rewindable: bind(() => !!(r.bubble && r.bubble.rewindable)),
            hovered: bind(() => rowHover.hovered)
        }]
        case "compactBoundary": return ["CompactBoundaryDivider.qml", {}]
        case "memorySaved": return ["MemorySavedLine.qml", { text: bind(() => r.text || "") }]
        case "awaySummary":
        case "notice": return ["AwaySummaryLine.qml", { text: bind(() => r.text || "") }]
        default: return null  // nothing to show: no card, no height
        }
    }
    function loadCard() {
        const card = cardOf(kind)
        const url = card === null ? "" : String(Qt.resolvedUrl(card[0]))
        // A second load of the same file would drop the card made for it.
        if (String(body.source) === url) return
        if (card === null) body.source = ""
        else body.setSource(url, card[1])
    }
    // What the cards ask of the chat area: each card raises the ones it has.
    function connectCard(card) {
        const toArea = (name, f) => { if (card[name]) card[name].connect(f) }
        const area = () => renderer.area
        toArea("moveToBackground", id => { if (area()) area().moveToBackground(id) })
        toArea("cancelTool", id => { if (area()) area().cancelTool(id) })
        toArea("toggled", () => { if (area()) area().toggleGroup(renderer.key, !renderer.expanded) })
        toArea("retry", () => { if (area()) area().retryAnswer(renderer.key) })
        toArea("photoTapped", ref => { if (area()) area().photoTapped(ref) })
        toArea("cancelMcpCall", id => McpProgress.cancel(id))
    }
}

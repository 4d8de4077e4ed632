import QtQuick
import Tolvane

// An Agent call in the transcript: the sub-agent's type and task, its status (with a spinner
// while it runs) and, once done, its tool uses, tokens and duration; hovering shows a button
// that opens the sub-agent's own transcript. A call that only launched the sub-agent in the
// background is one line that opens the background tasks panel, with a stop button on hover
// while the sub-agent can still be stopped.
Item {
    id: root
    objectName: "subagentSummaryCard"
    // The "Agent" tool call block as stored (tool_call_id, tool_name, arguments, is_running).
    property var block: ({})
    // The decoded result data of the call, or null.
    property var agentResult: null
    signal moveToBackground(string toolCallId)
    signal cancelTool(string toolCallId)

    readonly property var args: block && block.arguments ? block.arguments : ({})
    readonly property string toolCallId: block && block.tool_call_id ? block.tool_call_id : ""
    readonly property string description: typeof args.description === "string" ? args.description : "Subagent"
    readonly property string agentType: typeof args.subagent_type === "string" ? args.subagent_type : "general-purpose"
    readonly property var cardState: TaskViews.subagentCardState(agentResult)
    readonly property string status: cardState.status
    readonly property bool backgrounded: status === "async_launched"
    readonly property string stoppableTaskId: backgrounded ? TaskViews.stoppableTaskId(toolCallId, TaskViews.taskRevision) : ""
    readonly property bool hovered: hover.hovered

    implicitHeight: backgrounded ? bgRow.height + 8 : card.height + 8
    HoverHandler { id: hover }

    // ---- the full card ----
    Rectangle {
        id: card
        visible: !root.backgrounded
        y: 4
        width: root.width
        height: cardColumn.implicitHeight + 16
        radius: 6
        color: Theme.transparent
        border.width: 1
        border.color: Theme.border
        Column {
            id: cardColumn
            x: 8
            y: 8
            width: card.width - 16
            spacing: 4
            Item {
                width: parent.width
                height: Math.max(titleText.implicitHeight, 20)
                Text {
                    id: titleText
                    objectName: "subagentTitle"
                    textFormat: Text.PlainText
                    width: parent.width - 8 - 24
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.agentType + ": " + root.description
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 12
                    color: Theme.mutedText
                }
                CardGlyphButton {
                    objectName: "openTranscriptButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.hovered
                    glyph: "↗"
                    tooltip: "查看记录"
                    onTapped: TaskViews.openTranscript(root.toolCallId, root.agentResult, root.agentType, root.description)
                }
            }
            Row {
                width: parent.width
                spacing: 8
                SpinnerGlyph {
                    visible: root.cardState.label === "Running"
                    size: 12
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "subagentStatus"
                    textFormat: Text.PlainText
                    width: parent.width - (root.cardState.label === "Running" ? 20 : 0)
                    text: root.cardState.label + (root.cardState.stats !== "" ? " (" + root.cardState.stats + ")" : "")
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
        }
    }

    // ---- the backgrounded row ----
    Rectangle {
        id: bgRow
        objectName: "backgroundedAgentRow"
        visible: root.backgrounded
        y: 4
        width: Math.min(root.width, bgContent.implicitWidth + 8)
        height: bgContent.implicitHeight + 4
        radius: 4
        color: root.hovered ? Theme.highestContainer : Theme.transparent
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        TapHandler {
            objectName: "backgroundedAgentTap"
            onTapped: TaskViews.panelView = "background"
        }
        Row {
            id: bgContent
            x: 4
            y: 2
            spacing: 8
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Backgrounded agent · view"
                font.pixelSize: 12
                color: Theme.mutedText
            }
            CardGlyphButton {
                objectName: "stopAgentButton"
                visible: root.hovered && root.stoppableTaskId !== ""
                anchors.verticalCenter: parent.verticalCenter
                glyph: "⏹"
                tooltip: "停止"
                onTapped: TaskViews.stopTask(root.stoppableTaskId, "")
            }
        }
    }
}

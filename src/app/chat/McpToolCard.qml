import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// A call of an MCP server's tool: progress (or elapsed time), the server's message and a
// cancel button while it runs; unfolded after it ends, the result with a warning when it is
// large enough to fill the context quickly.
Item {
    id: card
    property var block: ({})
    property var header: null
    property var result: null
    property bool verbose: false
    // This call's progress entry ({startedAt (ms), progress, total, message, cancelRequested}) or null.
    property var progress: null
    signal cancelRequested(string toolCallId)

    property bool expanded: false
    property var startedAt: null  // ms since the epoch; set by the first running build
    property real now: Date.now()
    Component.onCompleted: expanded = verbose

    readonly property bool running: !!block.is_running
    readonly property var r: result || ({})
    readonly property bool cancelling: !!(progress && progress.cancelRequested)
    readonly property var ratio: progress ? ToolCards.mcpRatio(progress.progress, progress.total) : undefined
    readonly property bool ratioKnown: ratio !== undefined && ratio !== null

    function syncStart() {
        if (running && startedAt === null)
            startedAt = progress && progress.startedAt ? progress.startedAt : Date.now()
    }
    onRunningChanged: syncStart()
    onProgressChanged: syncStart()
    Component.onDestruction: ticker.stop()
    Timer {
        id: ticker
        interval: 1000
        repeat: true
        running: card.running
        onTriggered: card.now = Date.now()
    }

    readonly property string label: ToolCards.mcpLabel(cancelling, progress !== null && progress !== undefined,
        progress ? progress.progress : undefined, progress ? progress.total : undefined,
        startedAt === null ? undefined : Math.max(0, Math.floor((now - startedAt) / 1000)))

    width: parent ? parent.width : implicitWidth
    implicitHeight: frame.implicitHeight + 8

    Rectangle {
        id: frame
        y: 4
        width: card.width
        implicitHeight: column.implicitHeight + 2
        radius: 6
        color: Theme.page
        border.width: 1
        border.color: Theme.border
        clip: true
        Column {
            id: column
            x: 1; y: 1
            width: frame.width - 2
            Rectangle {
                width: parent.width
                implicitHeight: headerRow.implicitHeight + 16
                color: Theme.transparent
                HoverHandler { id: headerHover }
                TapHandler {
                    onTapped: {
                        card.expanded = !card.expanded
                        if (card.expanded) ToolCards.revealInView(card)
                    }
                }
                Rectangle {
                    visible: card.running || (card.expanded && !!card.result)
                    anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border
                }
                RowLayout {
                    id: headerRow
                    x: 12; y: 8
                    width: parent.width - 24
                    spacing: 0
                    Item {
                        implicitWidth: 18; implicitHeight: 14
                        CardSpinner { visible: card.running; size: 12; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            visible: !card.running
                            anchors.verticalCenter: parent.verticalCenter
                            text: "\u2B21"
                            color: Theme.mutedText
                            font.pixelSize: 14
                        }
                    }
                    ToolCardHeaderRow { header: card.header; Layout.fillWidth: true }
                    Item { implicitWidth: 20 }
                    CardChevron { expanded: card.expanded; shown: headerHover.hovered || card.expanded }
                }
            }
            // Progress while running.
            Column {
                visible: card.running
                width: parent.width
                leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
                spacing: 2
                RowLayout {
                    width: parent.width - 24
                    spacing: 0
                    ProgressBar {
                        Layout.fillWidth: true
                        implicitHeight: 3
                        indeterminate: !card.ratioKnown || card.cancelling
                        value: card.ratioKnown ? card.ratio : 0
                        background: Rectangle { implicitHeight: 3; color: Theme.border; opacity: 0.5 }
                    }
                    Item { implicitWidth: 8 }
                    CardText { text: card.label; color: Theme.secondaryText; wrapMode: Text.NoWrap; lineHeight: 1.0 }
                    Item { implicitWidth: 4 }
                    Rectangle {
                        implicitWidth: 18; implicitHeight: 18
                        radius: 14
                        color: cancelHover.hovered && !card.cancelling ? Theme.highestContainer : Theme.transparent
                        Text {
                            anchors.centerIn: parent
                            text: "\u2715"
                            font.pixelSize: 14
                            color: card.cancelling ? Theme.mutedText : Theme.error
                        }
                        HoverHandler { id: cancelHover }
                        TapHandler { onTapped: if (!card.cancelling) card.cancelRequested(card.block.tool_call_id) }
                    }
                }
                CardText {
                    visible: !!(card.progress && card.progress.message)
                    width: parent.width - 24
                    text: card.progress && card.progress.message ? card.progress.message : ""
                    color: Theme.secondaryText
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
            }
            // The result once finished and unfolded.
            Column {
                visible: !card.running && card.expanded && !!card.result
                width: parent.width
                RowLayout {
                    visible: card.r.estimatedTokens > 10000
                    x: 12
                    width: parent.width - 24
                    spacing: 4
                    Text { text: "\u26A0"; color: Theme.warning; font.pixelSize: 14; Layout.alignment: Qt.AlignTop }
                    CardText {
                        Layout.fillWidth: true
                        bottomPadding: 4
                        color: Theme.warning
                        text: "MCP 返回结果较大（约 " + card.r.estimatedTokens + " tokens），可能快速占满上下文"
                    }
                }
                CardText {
                    visible: !!card.r.summary
                    x: 12; topPadding: 4
                    width: parent.width - 24
                    text: card.r.summary || ""
                    textFormat: Text.PlainText
                }
                Item { visible: !!card.r.summary && !!card.r.detail; width: 1; height: 2 }
                ScrollableResultBody {
                    visible: !!card.r.detail
                    bordered: false
                    maxHeight: card.r.maxBodyHeight !== undefined && card.r.maxBodyHeight !== null ? card.r.maxBodyHeight : 200
                    CardText { width: parent.width; text: card.r.detail || ""; textFormat: Text.PlainText }
                }
            }
        }
    }
}

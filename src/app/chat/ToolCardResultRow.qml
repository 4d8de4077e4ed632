import QtQuick
import Tolvane

// The generic drawing of a tool's result: its lines; else its terminal segments in a bordered
// body; else the "⎿ " summary line with the diff or the detail below it.
Item {
    id: root
    property var result: null
    readonly property var r: result || ({})
    readonly property bool hasLines: (r.lines || []).length > 0
    readonly property bool hasSegments: !hasLines && (r.segments || []).length > 0
    width: parent ? parent.width : implicitWidth
    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    Loader {
        id: loader
        width: root.width
        sourceComponent: root.hasLines ? linesView : root.hasSegments ? segmentsView : summaryView
    }
    Component {
        id: linesView
        ToolResultLines { lines: root.r.lines }
    }
    Component {
        id: segmentsView
        Item {
            implicitHeight: body.implicitHeight + 4
            ScrollableResultBody {
                id: body
                y: 2
                maxHeight: 200
                bordered: true
                Repeater {
                    model: root.r.segments
                    SegmentLine { segment: modelData }
                }
            }
        }
    }
    Component {
        id: summaryView
        Column {
            leftPadding: 12
            rightPadding: 12
            topPadding: 2
            bottomPadding: 2
            spacing: 2
            readonly property real innerWidth: root.width - 24
            ResultSummaryLine {
                width: parent.innerWidth
                visible: !!root.r.summary
                summary: root.r.summary || ""
                isError: !!root.r.isError
            }
            DiffPreview {
                visible: (root.r.diffLines || []).length > 0
                width: parent.innerWidth
                lines: root.r.diffLines || []
                maxHeight: root.r.maxBodyHeight !== undefined && root.r.maxBodyHeight !== null ? root.r.maxBodyHeight : 600
            }
            ScrollableResultBody {
                visible: (root.r.diffLines || []).length === 0 && !!root.r.detail
                width: parent.innerWidth
                maxHeight: root.r.maxBodyHeight !== undefined && root.r.maxBodyHeight !== null ? root.r.maxBodyHeight : 200
                CardText { width: parent.width; text: root.r.detail || ""; textFormat: Text.PlainText }
            }
        }
    }
}

import QtQuick
import Tolvane

// A folded run of thinking steps and read-only tool calls: one summary line ("Thought for 3s,
// Read 2 files"), a spinner while a call in it runs, and its steps when expanded.
Item {
    id: group
    objectName: "iterationGroup"
    property string summary: ""
    property var children_: []
    property bool running: false
    property bool expanded: false
    signal toggled()
    signal moveToBackground(string toolCallId)
    signal cancelTool(string toolCallId)
    implicitHeight: column.implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: tap.pressed ? Theme.chip : Theme.transparent
    }
    TapHandler { id: tap; onTapped: group.toggled() }

    Column {
        id: column
        width: group.width
        Row {
            objectName: "groupHeader"
            spacing: 8
            width: parent.width
            SpinnerGlyph { visible: group.running; size: 12; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "groupSummary"
                textFormat: Text.PlainText
                text: group.summary
                font.pixelSize: 13
                font.italic: true
                color: Theme.mutedText
                elide: Text.ElideRight
                width: parent.width - (group.running ? 20 : 0)
            }
        }
        Item { visible: group.expanded; width: 1; height: 4 }
        Repeater {
            model: group.expanded ? group.children_ : []
            delegate: Item {
                id: detail
                required property var modelData
                x: 16
                width: column.width - 16
                implicitHeight: loader.implicitHeight + 8
                height: implicitHeight
                Loader {
                    id: loader
                    y: 4
                    width: parent.width
                    sourceComponent: detail.modelData.kind === "thinking" ? thinkingDetail
                                   : detail.modelData.kind === "memoryLine" ? memoryDetail : toolDetail
                }
                Component {
                    id: thinkingDetail
                    ThinkingBlockRow { text: detail.modelData.text; live: false; verbose: true }
                }
                Component {
                    id: memoryDetail
                    Text { textFormat: Text.PlainText; text: detail.modelData.text; font.pixelSize: 13; font.italic: true; color: Theme.mutedText }
                }
                Component {
                    id: toolDetail
                    ToolCardRow {
                        block: detail.modelData.block
                        toolResult: detail.modelData.toolResult === undefined ? null : detail.modelData.toolResult
                        verbose: true
                        onMoveToBackground: id => group.moveToBackground(id)
                        onCancelTool: id => group.cancelTool(id)
                    }
                }
            }
        }
    }
}

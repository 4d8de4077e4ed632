import QtQuick
import Tolvane

// A Grep or Glob call: the summary line and, unfolded, the files found (or the detail).
ToolCardFrame {
    id: card
    property var block: ({})
    property var header: null
    property var result: null
    property bool verbose: false
    property bool expanded: false
    Component.onCompleted: expanded = verbose

    readonly property bool running: !!block.is_running
    readonly property var files: result && result.searchFiles ? result.searchFiles : []
    readonly property bool foldable: files.length > 0 || !!(result && result.detail)

    FoldableCardHeader {
        header: card.header
        running: card.running
        foldable: card.foldable
        expanded: card.expanded
        onToggled: {
            card.expanded = !card.expanded
            if (card.expanded) ToolCards.revealInView(card)
        }
    }
    Column {
        visible: !card.running && !!card.result && (!!card.result.summary || card.foldable)
        width: parent.width
        leftPadding: 12; rightPadding: 12; topPadding: 2; bottomPadding: 2
        spacing: 2
        ResultSummaryLine {
            width: parent.width - 24
            visible: !!(card.result && card.result.summary)
            summary: card.result ? card.result.summary || "" : ""
            isError: !!(card.result && card.result.isError)
        }
        DetailBox {
            visible: card.expanded && card.foldable
            width: parent.width - 24
            Repeater {
                model: card.files
                Item {
                    width: parent.width
                    implicitHeight: fileLink.implicitHeight + 4
                    FilePathLink { id: fileLink; y: 2; width: parent.width; path: modelData.abs; label: modelData.rel }
                }
            }
            CardText {
                visible: card.files.length === 0
                width: parent.width
                text: card.result ? card.result.detail || "" : ""
                textFormat: Text.PlainText
            }
        }
    }
}

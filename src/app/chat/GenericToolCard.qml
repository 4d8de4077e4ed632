import QtQuick
import Tolvane

// A tool without a card of its own: header, the summary line, and the detail folded away.
ToolCardFrame {
    id: card
    property var block: ({})
    property var header: null
    property var result: null
    property bool verbose: false
    // Set from the verbose flag once, when the card is built; only taps change it afterwards.
    property bool expanded: false
    Component.onCompleted: expanded = verbose

    readonly property bool running: !!block.is_running
    readonly property bool foldable: !!(result && result.detail)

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
    Loader {
        width: parent.width
        active: !card.running && !!card.result
        sourceComponent: card.foldable ? foldedBody : plainBody
    }
    Component {
        id: plainBody
        ToolCardResultRow { result: card.result }
    }
    Component {
        id: foldedBody
        Column {
            leftPadding: 12; rightPadding: 12; topPadding: 2; bottomPadding: 2
            spacing: 2
            ResultSummaryLine {
                width: parent.width - 24
                visible: !!card.result.summary
                summary: card.result.summary || ""
                isError: !!card.result.isError
            }
            DetailBox {
                visible: card.expanded
                width: parent.width - 24
                CardText { width: parent.width; text: card.result.detail || ""; textFormat: Text.PlainText }
            }
        }
    }
}

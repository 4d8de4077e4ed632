import QtQuick
import QtQuick.Controls
import Tolvane

// A Read call: "Read (" file link and line range ")" and the summary line; never the detail.
ToolCardFrame {
    id: card
    property var block: ({})
    property string label: ""
    property var result: null

    readonly property bool running: !!block.is_running
    readonly property string suffix: ToolCards.readSuffix(block.arguments || {})

    Row {
        id: headerRow
        width: parent.width
        clip: true
        Item {
            id: spinnerBox
            visible: card.running
            width: 14; height: readText.height
            CardSpinner { anchors.verticalCenter: parent.verticalCenter; size: 12 }
        }
        CardText { id: readText; text: card.label === "" ? "Read" : "Read ("; wrapMode: Text.NoWrap }
        FilePathLink {
            objectName: "readFileLink"
            visible: card.label !== ""
            // The name gives way to the line range, with an ellipsis.
            width: Math.min(implicitWidth, Math.max(0, headerRow.width - (spinnerBox.visible ? spinnerBox.width : 0)
                                                    - readText.implicitWidth - closing.implicitWidth))
            path: ToolCards.resolveFileArg(card.block.arguments || {})
            label: card.label
            showTooltip: true
            baseNameOnly: true
            maximumLineCount: 1
            elide: Text.ElideRight
        }
        CardText {
            id: closing
            objectName: "readSuffix"
            visible: card.label !== ""
            text: card.suffix === "" ? ")" : ") " + card.suffix
            wrapMode: Text.NoWrap
        }
    }
    Column {
        visible: !card.running && !!card.result && !!(card.result.summary || card.result.detail)
        width: parent.width
        leftPadding: 12; rightPadding: 12; topPadding: 2; bottomPadding: 2
        ResultSummaryLine {
            width: parent.width - 24
            visible: !!(card.result && card.result.summary)
            summary: card.result ? card.result.summary || "" : ""
            isError: !!(card.result && card.result.isError)
        }
    }
}

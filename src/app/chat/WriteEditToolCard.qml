import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// A Write or Edit call: a framed card naming the file, whether it was created or updated, the
// lines added and removed, and a note on what became of the write when it has one; unfolded, the
// change as a diff (or the error, or for a rejected call the content that would have been
// written and then its diff against the file).
Item {
    id: card
    property var block: ({})
    property string label: ""
    property var result: null
    property bool verbose: false
    property bool expanded: false
    Component.onCompleted: expanded = verbose

    readonly property bool running: !!block.is_running
    readonly property var r: result || ({})
    readonly property bool isError: !!r.isError
    readonly property bool isRejected: !isError && !!r.isRejected
    readonly property bool hasRemoved: r.removedLines !== undefined && r.removedLines !== null
    readonly property real previewHeight: (r.maxBodyHeight !== undefined && r.maxBodyHeight !== null) ? 250 : 150
    readonly property var pendingDiff: r.rejectionDiff || null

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
        border.color: card.isError ? Theme.error : Theme.border
        clip: true
        Column {
            id: column
            x: 1; y: 1
            width: frame.width - 2
            // Header
            Rectangle {
                width: parent.width
                implicitHeight: headerRow.implicitHeight + 16
                color: Theme.transparent
                HoverHandler { id: headerHover }
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border }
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
                            text: card.isError ? "\u2297" : "\u25A4"
                            color: card.isError ? Theme.error : Theme.defaultFileGlyph
                            font.pixelSize: 14
                        }
                    }
                    // The name, then the outcome and counts beside it. Where both do not fit, the
                    // name gives way with an ellipsis as long as it keeps half the width; in a
                    // narrower card the outcome goes under the name instead, so that a short name
                    // shows whole rather than as a lone ellipsis.
                    Item {
                        id: nameRow
                        readonly property bool outcomeBeside: fileLink.implicitWidth + outcome.implicitWidth <= width
                                                              || width - outcome.implicitWidth >= width / 2
                        Layout.fillWidth: true
                        implicitHeight: outcomeBeside ? Math.max(fileLink.height, outcome.height) : fileLink.height + outcome.height
                        clip: true
                        FilePathLink {
                            id: fileLink
                            objectName: "writeEditFileLink"
                            width: Math.min(implicitWidth, Math.max(0, nameRow.width - (nameRow.outcomeBeside ? outcome.implicitWidth : 0)))
                            path: ToolCards.resolveFileArg(card.block.arguments || {})
                            label: card.label
                            color: Theme.text
                            font.weight: Font.DemiBold
                            showTooltip: true
                            baseNameOnly: true
                            maximumLineCount: 1
                            elide: Text.ElideRight
                        }
                        CardText {
                            id: outcome
                            objectName: "writeEditOutcome"
                            x: nameRow.outcomeBeside ? fileLink.width : 0
                            y: nameRow.outcomeBeside ? 0 : fileLink.height
                            wrapMode: Text.NoWrap
                            textFormat: Text.StyledText
                            text: card.isError ? "<font color='" + Theme.error + "'>&nbsp;&nbsp;· Failed</font>"
                                : card.isRejected ? "&nbsp;&nbsp;· Rejected"
                                : !card.result ? ""
                                : (card.hasRemoved ? "&nbsp;&nbsp;(Update)" : "&nbsp;&nbsp;(Create)")
                                  + (card.r.addedLines > 0 ? "<font color='" + Theme.strongGreen + "'>&nbsp;&nbsp;+" + card.r.addedLines + "</font>" : "")
                                  + (card.r.removedLines > 0 ? "<font color='" + Theme.diffDeletionMark + "'>&nbsp;&nbsp;-" + card.r.removedLines + "</font>" : "")
                        }
                    }
                    Item { implicitWidth: 8 }
                    Item {
                        objectName: "writeEditToggle"
                        implicitWidth: 18; implicitHeight: 18
                        CardChevron {
                            anchors.centerIn: parent
                            expanded: card.expanded
                            shown: headerHover.hovered || card.expanded
                        }
                        TapHandler {
                            onTapped: {
                                card.expanded = !card.expanded
                                if (card.expanded) ToolCards.revealInView(card)
                            }
                        }
                    }
                }
            }
            // What became of the write beyond the file (the edit kept as a conflict copy when
            // another device changed the file first): shown folded too.
            InsetNote {
                objectName: "writeEditNote"
                visible: !!card.result && !card.isError && !card.isRejected && !!card.r.detail
                text: card.r.detail || ""
            }
            // Body
            Loader {
                width: parent.width
                active: card.expanded
                sourceComponent: !card.result ? (card.running ? null : noResult)
                    : card.isError ? errorBody
                    : card.isRejected ? rejectedBody
                    : (card.r.diffLines || []).length > 0 ? diffBody
                    : !card.r.summary ? noContent
                    : summaryBody
            }
        }
    }

    component InsetNote: CardText {
        x: 12
        topPadding: 8
        bottomPadding: 8
        width: card.width - 26
        textFormat: Text.PlainText
    }
    component MonoPreview: Rectangle {
        id: preview
        property string text: ""
        property color textColor: Theme.mutedText
        width: card.width - 2
        implicitHeight: card.previewHeight
        radius: 4
        clip: true
        color: Theme.transparent
        Flickable {
            id: previewFlick
            anchors.fill: parent
            anchors.margins: 8
            contentHeight: previewText.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            Text {
                id: previewText
                width: previewFlick.width
                text: preview.text
                color: preview.textColor
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.family: Theme.monoFont
                font.pixelSize: Theme.monoSize
                lineHeight: 1.5
            }
        }
    }
    Component { id: noResult; InsetNote { text: "No result" } }
    Component { id: noContent; InsetNote { text: "(No content)" } }
    Component { id: summaryBody; InsetNote { text: card.r.summary } }
    Component { id: diffBody; DiffPreview { objectName: "writeEditDiff"; width: card.width - 2; lines: card.r.diffLines; maxHeight: card.previewHeight } }
    Component {
        id: errorBody
        Column {
            CardText {
                visible: !!card.r.summary
                x: 12; topPadding: 8; bottomPadding: 4
                width: card.width - 26
                text: card.r.summary || ""
                color: Theme.error
                textFormat: Text.PlainText
            }
            MonoPreview { visible: !!card.r.detail; text: card.r.detail || ""; textColor: Theme.error }
        }
    }
    Component {
        id: rejectedBody
        Column {
            CardText {
                visible: !!card.r.summary
                x: 12; topPadding: 8; bottomPadding: 4
                width: card.width - 26
                text: card.r.summary || ""
                textFormat: Text.PlainText
            }
            Loader {
                active: !!card.pendingDiff
                width: card.width - 2
                sourceComponent: !card.pendingDiff ? null
                    : !card.pendingDiff.done || card.pendingDiff.kind === "create" ? proposed
                    : card.pendingDiff.kind === "update" ? rejectedDiff
                    : noChanges
            }
        }
    }
    Component {
        id: proposed
        Loader { sourceComponent: card.r.detail ? proposedText : proposedEmpty }
    }
    Component { id: proposedText; MonoPreview { text: card.r.detail } }
    Component { id: proposedEmpty; InsetNote { text: "(No content)" } }
    Component { id: noChanges; InsetNote { text: "(No changes)" } }
    Component { id: rejectedDiff; DiffPreview { width: card.width - 2; lines: card.pendingDiff.lines; maxHeight: card.previewHeight } }
}

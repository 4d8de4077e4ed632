import QtQuick
import QtQuick.Layouts
import Tolvane

// A shell command as a terminal: a title bar (spinner, glyph, "running" or "done", the
// description, actions, chevron) over the prompt, command and output.
Item {
    id: card
    property string title: ""
    property bool showTitleBar: true
    property bool bangIcon: false          // a command the user typed
    property bool canStop: false
    property bool canBackground: false
    property string cwd: ""
    property string command: ""
    property var segments: []
    property bool running: false
    property bool initiallyExpanded: false
    property bool followOutput: false
    property string footer: ""
    property var resultRow: null           // a tool result drawn under an empty body
    property string doneText: "done"       // the status word once it no longer runs
    signal stopRequested()
    signal backgroundRequested()

    // Read once from the initial flag; afterwards only a tap on the title bar changes it.
    property bool expanded: false
    Component.onCompleted: expanded = initiallyExpanded

    readonly property string trimmedTitle: title.trim()
    readonly property bool titleBar: showTitleBar || trimmedTitle !== ""
    readonly property bool bodyShown: !titleBar || expanded

    width: parent ? parent.width : implicitWidth
    implicitHeight: frame.implicitHeight + 8
    HoverHandler { id: cardHover }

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
                visible: card.titleBar
                width: parent.width
                implicitHeight: 32
                color: Theme.transparent
                TapHandler {
                    onTapped: {
                        card.expanded = !card.expanded
                        if (card.expanded) ToolCards.revealInView(card)
                    }
                }
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    spacing: 6
                    CardSpinner { visible: card.running; size: 12 }
                    Loader {
                        sourceComponent: card.bangIcon ? bang : glyph
                        Component { id: bang; TerminalBangIcon {} }
                        Component { id: glyph; Text { text: ">_"; color: Theme.mutedText; font.family: Theme.monoFont; font.pixelSize: 12 } }
                    }
                    Text {
                        objectName: "terminalStatus"
                        text: card.running ? "running" : card.doneText
                        color: card.running ? Theme.strongGreen : Theme.mutedText
                        font.pixelSize: Theme.cardLabelSize
                        font.weight: Font.DemiBold
                    }
                    Text { visible: card.trimmedTitle !== ""; text: "·"; color: Theme.mutedText; font.pixelSize: Theme.cardTextSize }
                    Text {
                        Layout.fillWidth: true
                        text: card.trimmedTitle
                        color: Theme.mutedText
                        font.pixelSize: Theme.cardTextSize
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        textFormat: Text.PlainText
                    }
                    Item { implicitWidth: 20 - 6 }
                    CardGlyphButton {
                        objectName: "terminalBackgroundButton"
                        visible: cardHover.hovered && card.canBackground
                        glyph: "\u2193"
                        tooltip: "转入后台"
                        onTapped: card.backgroundRequested()
                    }
                    CardGlyphButton {
                        visible: cardHover.hovered && card.canStop
                        glyph: "\u25FC"
                        tooltip: "停止"
                        onTapped: card.stopRequested()
                    }
                    CardChevron { expanded: card.expanded; shown: card.expanded || cardHover.hovered }
                }
            }
            Column {
                visible: card.bodyShown
                width: parent.width
                TerminalOutputBody {
                    width: parent.width
                    segments: card.segments
                    command: card.command
                    promptPrefix: card.cwd !== "" ? ToolCards.shellPromptPrefix(card.cwd) : ""
                    followOutput: card.followOutput
                }
                ToolCardResultRow {
                    visible: (card.segments || []).length === 0 && !!card.resultRow
                    width: parent.width
                    result: card.resultRow
                }
                Text {
                    visible: card.footer !== ""
                    x: 12
                    topPadding: 2; bottomPadding: 4
                    text: card.footer
                    color: Theme.mutedText
                    font.pixelSize: Theme.cardLabelSize
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Tolvane

// A tool's result lines: the title lines, then the body lines after "⎿ ".
Column {
    id: root
    property var lines: []
    readonly property var titles: (lines || []).filter(l => l.kind === "title")
    readonly property var bodies: (lines || []).filter(l => l.kind !== "title")
    width: parent ? parent.width : implicitWidth
    topPadding: 2
    bottomPadding: 2
    Repeater {
        model: root.titles
        CardText { width: root.width; color: Theme.text; text: modelData.text; textFormat: Text.PlainText }
    }
    RowLayout {
        visible: root.bodies.length > 0
        width: root.width
        spacing: 0
        CardText { text: "⎿ "; Layout.alignment: Qt.AlignTop }
        Column {
            Layout.fillWidth: true
            Repeater {
                model: root.bodies
                Loader {
                    width: parent.width
                    property var line: modelData
                    sourceComponent: line.markdown ? markdownLine : line.filePath ? fileLine : plainLine
                }
            }
        }
    }
    Component {
        id: plainLine
        CardText { color: Theme.text; text: line.text; textFormat: Text.PlainText }
    }
    // Markdown lines (a plan) render as the transcript's prose does: the toolkit's own Markdown
    // would show the writer's HTML and fetch its images the moment the card is shown.
    Component {
        id: markdownLine
        MarkdownProse { source: line.text; linkPaths: false }
    }
    Component {
        id: fileLine
        Row {
            CardText { color: Theme.text; text: line.text; textFormat: Text.PlainText; wrapMode: Text.NoWrap }
            FilePathLink { path: line.filePath; label: line.filePath; color: Theme.text; showTooltip: true; baseNameOnly: true }
        }
    }
}

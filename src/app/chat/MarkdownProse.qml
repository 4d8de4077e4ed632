import QtQuick
import Tolvane

// The assistant's prose as selectable Markdown, styled by one of the theme's Markdown sheets:
// file paths become open-file links, and every link goes through the application's link
// handling (nothing opens on its own). A fenced code block stands in a frame of its own, its
// language above the code and a copy button beside it; the prose between blocks is rich text.
Column {
    id: prose
    property string source: ""
    property bool linkPaths: true
    property bool handleLinks: true
    property var sheet: Shell.markdown.compact
    property color color: Theme[sheet.body.color] !== undefined ? Theme[sheet.body.color] : Theme.text
    readonly property var pieces: ChatViews.markdownBlocks(source, sheet.name, linkPaths)
    // The rendered pieces in order, as one text.
    readonly property string text: pieces.map(p => p.kind === "code" ? p.code : p.html).join("\n")
    spacing: sheet.blockSpacing

    Repeater {
        model: prose.pieces
        delegate: Loader {
            id: piece
            required property var modelData
            width: prose.width
            sourceComponent: piece.modelData.kind === "code" ? codeBlock : richText
            Component {
                id: richText
                TextEdit {
                    objectName: "markdownText"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.RichText
                    text: piece.modelData.html
                    font.family: Theme.bodyFont
                    font.pixelSize: prose.sheet.body.size
                    color: prose.color
                    onLinkActivated: link => { if (prose.handleLinks) ChatViews.openLink(link) }
                    HoverHandler {
                        cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.IBeamCursor
                    }
                }
            }
            Component {
                id: codeBlock
                MarkdownCodeBlock {
                    code: piece.modelData.code
                    html: piece.modelData.html
                    language: piece.modelData.language
                }
            }
        }
    }
}

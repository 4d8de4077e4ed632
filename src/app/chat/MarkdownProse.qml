import QtQuick
import Tolvane

// The assistant's prose as selectable Markdown, styled by one of the theme's Markdown sheets:
// file paths become open-file links, and every link goes through the application's link
// handling (nothing opens on its own).
TextEdit {
    id: prose
    property string source: ""
    property bool linkPaths: true
    property bool handleLinks: true
    property var sheet: Shell.markdown.compact
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.RichText
    text: ChatViews.markdownHtml(linkPaths ? ChatViews.linkify(source) : source, sheet.name)
    font.family: Theme.bodyFont
    font.pixelSize: sheet.body.size
    color: Theme[sheet.body.color] !== undefined ? Theme[sheet.body.color] : Theme.text
    onLinkActivated: link => { if (prose.handleLinks) ChatViews.openLink(link) }
    HoverHandler {
        cursorShape: prose.hoveredLink ? Qt.PointingHandCursor : Qt.IBeamCursor
    }
}

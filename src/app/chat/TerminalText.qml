import QtQuick
import QtQuick.Controls
import Tolvane

// Raw terminal output as one selectable, wrapping rich-text paragraph: ANSI colours and
// attributes applied, other escape sequences swallowed, web addresses as links.
TextEdit {
    id: root
    // The output text, and whether compact JSON lines are pretty-printed first.
    property string rawText: ""
    property bool formatJson: true

    readOnly: true
    selectByMouse: true
    textFormat: TextEdit.RichText
    wrapMode: TextEdit.Wrap
    color: Theme.mutedText
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.text
    font.family: Theme.monoFont
    font.pixelSize: Theme.monoSize
    // Rebuilt only when the text changes; the base style comes from this item's own font and colour.
    text: ToolCards.terminalHtml(rawText, formatJson)
    onLinkActivated: link => ToolCards.openUrl(link)

    HoverHandler { cursorShape: root.linkAt(point.position.x, point.position.y) !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: {
            const menu = menuComponent.createObject(root)
            menu.closed.connect(menu.destroy)
            menu.popup()
        }
    }
    // Made when it opens, gone once it closes: a transcript shows many outputs.
    Component {
        id: menuComponent
        AppMenu {
            MenuItem { text: "复制"; enabled: root.selectedText !== ""; onTriggered: root.copy() }
            MenuItem { text: "全选"; onTriggered: root.selectAll() }
        }
    }
}

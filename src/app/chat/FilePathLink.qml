import QtQuick
import QtQuick.Controls
import Tolvane

// A file path that opens the file in the coding workspace.
CardText {
    id: link
    property string path: ""
    property string label: ""
    property bool showTooltip: false
    property bool baseNameOnly: false
    property bool hovered: hover.hovered

    text: baseNameOnly ? ToolCards.fileBaseName(label) : label
    textFormat: Text.PlainText
    font.underline: hovered
    wrapMode: maximumLineCount === 1 ? Text.NoWrap : Text.Wrap

    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    TapHandler { onTapped: if (link.path !== "") ToolCards.openFile(link.path) }
    ToolTip.visible: showTooltip && hovered
    ToolTip.delay: 600
    ToolTip.text: ToolCards.filePathTooltip(path, label)
}

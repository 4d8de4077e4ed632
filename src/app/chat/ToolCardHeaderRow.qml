import QtQuick
import Tolvane

// The title of a tool card and, when present, " (" subtitle ")": at most two lines.
CardText {
    property var header: null
    text: !header ? "" : header.title + (header.subtitle ? " (" + header.subtitle + ")" : "")
    maximumLineCount: 2
    elide: Text.ElideRight
    textFormat: Text.PlainText
}

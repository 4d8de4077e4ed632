import QtQuick
import Tolvane

// "Label: value", the label grey at 12 px, the value in the body style unless given another.
Text {
    id: line
    property string label: ""
    property string value: ""
    property color valueColor: Theme.secondaryText
    property bool mono: false
    function esc(t) { return t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\n/g, "<br>") }
    // Styled text takes no font face: a monospaced value needs the rich-text form.
    textFormat: mono ? Text.RichText : Text.StyledText
    wrapMode: Text.Wrap
    font.pixelSize: 11
    lineHeightMode: Text.ProportionalHeight
    lineHeight: mono ? 1.5 : 1.6
    text: "<font color=\"" + Theme.mutedText + "\">" + esc(label) + ": </font>"
          + (mono ? "<font face=\"" + Theme.monoFont + "\" color=\"" + valueColor + "\">" : "<font color=\"" + valueColor + "\">")
          + esc(value) + "</font>"
}

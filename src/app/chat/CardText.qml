import QtQuick
import Tolvane

// The cards' muted text style (13 px, line height 2.0); set `color` for the body or error styles.
// The extra line height is split above and below each line, as the design draws it, rather than
// all below it.
Text {
    readonly property real halfLeading: lineHeightMode === Text.ProportionalHeight
        ? Math.round(font.pixelSize * (lineHeight - 1) / 2) : 0
    color: Theme.mutedText
    font.family: Theme.bodyFont
    font.pixelSize: Theme.cardTextSize
    lineHeight: 2.0
    lineHeightMode: Text.ProportionalHeight
    wrapMode: Text.Wrap
    topPadding: halfLeading
    bottomPadding: -halfLeading
}

import QtQuick
import Tolvane

// The cards' muted text style (13 px, line height 2.0); set `color` for the body or error styles.
Text {
    color: Theme.mutedText
    font.family: Theme.bodyFont
    font.pixelSize: Theme.cardTextSize
    lineHeight: 2.0
    lineHeightMode: Text.ProportionalHeight
    wrapMode: Text.Wrap
}

import QtQuick
import Tolvane

// The terminal glyph with a bold "!": a command the user typed, not the agent.
Row {
    spacing: 0
    Text { text: ">_"; color: Theme.mutedText; font.family: Theme.monoFont; font.pixelSize: 12; anchors.verticalCenter: parent.verticalCenter }
    Text { text: "!"; color: Theme.mutedText; font.pixelSize: 14; font.weight: Font.ExtraBold; lineHeight: 1.0; anchors.verticalCenter: parent.verticalCenter }
}

import QtQuick
import Tolvane

// One block of terminal output in the style of its kind: stdout and stderr monospace (stderr
// red), warnings amber and info lines muted, both in the card text style.
TerminalText {
    property var segment: ({ text: "", kind: "stdout" })
    readonly property string kind: segment ? segment.kind : "stdout"
    rawText: segment ? segment.text : ""
    width: parent ? parent.width : implicitWidth
    color: kind === "stderr" ? Theme.error : kind === "warning" ? Theme.warning : Theme.mutedText
    font.family: (kind === "stdout" || kind === "stderr") ? Theme.monoFont : Theme.bodyFont
    font.pixelSize: (kind === "stdout" || kind === "stderr") ? Theme.monoSize : Theme.cardTextSize
}

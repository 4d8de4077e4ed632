import QtQuick
import Tolvane

// A preview's centred, dimmed message ("File not found: …", a failure's text).
Text {
    anchors.centerIn: parent
    width: Math.min(parent.width - 40, 520)
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    font.pixelSize: 13
    color: Theme.mutedText
}

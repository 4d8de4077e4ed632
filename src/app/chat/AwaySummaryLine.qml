import QtQuick
import Tolvane

// A line of the app's own in the conversation, centred in grey: the recap written while the user
// was away, or a notice (an edit that lost its race with another device, for one).
Item {
    id: line
    property string text: ""
    implicitHeight: label.implicitHeight + 24
    Text {
        id: label
        objectName: "systemLineText"
        textFormat: Text.PlainText
        x: 32
        y: 12
        width: line.width - 64
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        text: line.text
        font.pixelSize: 12
        color: Theme.mutedText
    }
}

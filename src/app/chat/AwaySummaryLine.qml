import QtQuick
import Tolvane

// The recap written while the user was away, centred in grey.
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

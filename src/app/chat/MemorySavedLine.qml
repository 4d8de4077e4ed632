import QtQuick
import Tolvane

// "Saved 2 memories": what a turn wrote to long-term memory, centred.
Item {
    property string text: ""
    implicitHeight: label.implicitHeight + 16
    Text {
        id: label
        objectName: "systemLineText"
        textFormat: Text.PlainText
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        text: parent.text
        font.pixelSize: 12
        color: Theme.mutedText
    }
}

import QtQuick
import Tolvane

// Shown while a turn has produced nothing yet.
Item {
    objectName: "waitRow"
    implicitHeight: label.implicitHeight + 4
    Text {
        id: label
        y: 2
        text: "Waiting..."
        font.pixelSize: 13
        font.italic: true
        color: Theme.mutedText
    }
}

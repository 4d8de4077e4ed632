import QtQuick
import Tolvane

// The plain cards' wrapper: a column with 2 px above and below that takes every tap on it, and
// under the card the progress line of a call that still runs.
Item {
    id: root
    default property alias content: column.data
    property string progressLine: ""
    width: parent ? parent.width : implicitWidth
    implicitHeight: outer.implicitHeight + 4
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: false }
    Column {
        id: outer
        y: 2
        width: root.width
        Column {
            id: column
            width: root.width
        }
        Text {
            objectName: "toolProgressLine"
            visible: root.progressLine !== ""
            x: 12
            width: root.width - 24
            topPadding: 2
            text: root.progressLine + "…"
            color: Theme.mutedText
            font.pixelSize: Theme.cardLabelSize
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
    }
}

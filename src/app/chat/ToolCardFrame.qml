import QtQuick
import Tolvane

// The plain cards' wrapper: a column with 2 px above and below that takes every tap on it.
Item {
    id: root
    default property alias content: column.data
    width: parent ? parent.width : implicitWidth
    implicitHeight: column.implicitHeight + 4
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: false }
    Column {
        id: column
        y: 2
        width: root.width
    }
}

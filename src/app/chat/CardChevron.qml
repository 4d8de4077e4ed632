import QtQuick
import Tolvane

// The fold toggle's chevron (up when expanded); an empty box of the same size when hidden.
Item {
    property bool expanded: false
    property bool shown: true
    implicitWidth: 14
    implicitHeight: 14
    Text {
        anchors.centerIn: parent
        visible: parent.shown
        text: parent.expanded ? "\u25B4" : "\u25BE"
        color: Theme.mutedText
        font.pixelSize: 14
    }
}

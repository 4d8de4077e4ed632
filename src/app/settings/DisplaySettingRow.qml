import QtQuick
import QtQuick.Controls
import Tolvane

// A row of the display settings: an icon, the label, free space, the control at the right end.
Item {
    id: row
    property string icon: ""  // the name of a Material Design icon
    property string label: ""
    default property alias control: slot.data
    width: parent ? parent.width : implicitWidth
    height: Math.max(24, slot.childrenRect.height) + 16
    MaterialIcon {
        id: glyph
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        name: row.icon
        size: 18
        color: Theme.settingsHint
    }
    Text {
        anchors.left: glyph.right
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        font.pixelSize: Theme.bodySize
        color: Theme.text
    }
    Item {
        id: slot
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}

import QtQuick
import QtQuick.Controls
import Tolvane

// A card row: an icon, a label taking the width, and a value or control at the right end.
Item {
    id: row
    property string icon: ""
    property string label: ""
    default property alias trailing: trailingRow.data
    width: parent ? parent.width : implicitWidth
    height: Math.max(24, trailingRow.implicitHeight)
    Text {
        id: glyph
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        text: row.icon
        font.pixelSize: 18
        color: Theme.settingsHint
    }
    Text {
        anchors.left: glyph.right
        anchors.leftMargin: 8
        anchors.right: trailingRow.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        font.pixelSize: Theme.bodySize
        color: Theme.text
        elide: Text.ElideRight
    }
    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
    }
}

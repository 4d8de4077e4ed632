import QtQuick
import Tolvane

// One row of a tree or list: indent, a 16 px leading slot, a label, an optional trailing
// control; selected and hovered backgrounds; a secondary click reports its screen position.
Rectangle {
    id: tile
    property bool selected: false
    property real indent: 0
    property Component leading: null
    property string label: ""
    property Component labelView: null
    property Component trailing: null
    property real tileHeight: -1
    // Inner spacing; its left side is always the indent.
    property real paddingTop: 2
    property real paddingRight: 8
    property real paddingBottom: 2
    property real gap: 0
    property bool hovered: hover.hovered
    signal tapped()
    signal secondaryTapped(point screenPosition)

    implicitHeight: tileHeight >= 0 ? tileHeight : row.implicitHeight + paddingTop + paddingBottom
    color: selected ? Theme.tileSelected : hovered ? Theme.tileHovered : Theme.transparent

    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    TapHandler { acceptedButtons: Qt.LeftButton; onTapped: tile.tapped() }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onPressedChanged: if (pressed) tile.secondaryTapped(tile.mapToGlobal(point.position.x, point.position.y))
    }

    Row {
        id: row
        objectName: "tileRow"
        x: tile.indent
        y: tile.paddingTop
        width: tile.width - tile.indent - tile.paddingRight
        height: tile.height - tile.paddingTop - tile.paddingBottom
        spacing: 0
        Loader { width: 16; height: parent.height; sourceComponent: tile.leading }
        Item { width: tile.gap; height: 1 }
        Loader {
            id: labelLoader
            width: row.width - 16 - tile.gap - (trailingLoader.item ? trailingLoader.width : 0)
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: tile.labelView ? tile.labelView : labelText
        }
        Loader { id: trailingLoader; anchors.verticalCenter: parent.verticalCenter; sourceComponent: tile.trailing }
    }
    Component {
        id: labelText
        Text { textFormat: Text.PlainText; text: tile.label; font.pixelSize: 12; color: Theme.text; elide: Text.ElideRight; maximumLineCount: 1 }
    }
}

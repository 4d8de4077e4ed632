import QtQuick
import QtQuick.Controls
import Tolvane

// The compact popup-menu entry: 26 high, blue when hovered, grey and semibold when selected.
MenuItem {
    id: item
    property bool selected: false
    /// An optional IconGlyph name shown before the text, and its colour.
    property string glyph: ""
    property color glyphTint: Theme.secondaryText
    property color textColor: Theme.text
    readonly property bool highlighted_: hovered && enabled
    height: 26
    padding: 0
    hoverEnabled: true
    font.pixelSize: 12
    contentItem: Row {
        leftPadding: 12
        rightPadding: 12
        spacing: 8
        IconGlyph {
            visible: item.glyph.length > 0
            name: item.glyph
            size: 14
            tint: item.highlighted_ ? Theme.onAccent : item.glyphTint
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: item.text
            font.pixelSize: 12
            font.weight: !item.highlighted_ && item.selected ? Font.DemiBold : Font.Normal
            color: item.highlighted_ ? Theme.onAccent : item.enabled ? item.textColor : Theme.mutedText
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
        }
    }
    background: Rectangle {
        objectName: "contextMenuItemBackground"
        implicitHeight: 26
        color: item.highlighted_ ? Theme.menuHighlight : item.selected ? Theme.highestContainer : Theme.transparent
    }
    HoverHandler { cursorShape: item.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}

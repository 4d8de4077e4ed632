import QtQuick
import QtQuick.Controls
import Tolvane

// The compact popup-menu entry: 26 high, blue when hovered, grey and semibold when selected.
MenuItem {
    id: item
    property bool selected: false
    /// An optional IconGlyph name shown before the text, and its colour.
    property string glyph: ""
    property color glyphTint: "#475569"
    property color textColor: "#4E5067"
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
            tint: item.highlighted_ ? "white" : item.glyphTint
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: item.text
            font.pixelSize: 12
            font.weight: !item.highlighted_ && item.selected ? Font.DemiBold : Font.Normal
            color: item.highlighted_ ? "white" : item.enabled ? item.textColor : "#94A3B8"
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
        }
    }
    background: Rectangle {
        objectName: "contextMenuItemBackground"
        implicitHeight: 26
        color: item.highlighted_ ? "#6597F7" : item.selected ? "#F1F5F9" : "transparent"
    }
    HoverHandler { cursorShape: item.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
